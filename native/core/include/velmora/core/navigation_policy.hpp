#pragma once

#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppOrigin = "velmora://app";

enum class Navigation { Allow, OpenExternally, Block };

// Origin ("scheme://host[:port]") of a URL, lower-cased; empty when it has none.
std::string url_origin(std::string_view url);

// Our windows show only the UI layer's own origin (or the development server when the
// build uses one). Web links go to the system browser; anything else is refused.
Navigation classify_navigation(std::string_view url, std::string_view dev_server_url);

// Whether a page at `page_url` is the UI layer itself (for permission requests).
bool is_ui_origin(std::string_view page_url, std::string_view dev_server_url);

}  // namespace velmora
