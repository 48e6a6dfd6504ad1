#pragma once

#include "velmora/core/command_registry.hpp"
#include "window_registry.hpp"

namespace velmora {

// Shell facilities the UI layer calls besides the native commands: application and
// system information, app events, and window handling (close veto, find by label).
void register_shell_facilities(CommandRegistry& registry, WindowRegistry& windows);

}  // namespace velmora
