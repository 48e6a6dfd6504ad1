#pragma once

#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora {

// The script that hands an app event to a page. Texts from the system (window titles, file
// names, D-Bus strings) are not always UTF-8: invalid bytes become U+FFFD, as in command
// answers, so an event never throws inside a GLib callback.
std::string page_event_script(std::string_view event, const Json& payload);

}  // namespace velmora
