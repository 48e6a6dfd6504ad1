#pragma once

#include <filesystem>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kAppIdentifier = "com.nordvane.velmora";
inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kAppVersion = "1.0.5";

// $XDG_DATA_HOME (or ~/.local/share) / identifier: store files and the web view's data.
std::filesystem::path app_data_dir();
// $XDG_CACHE_HOME (or ~/.cache) / identifier.
std::filesystem::path app_cache_dir();
// $XDG_RUNTIME_DIR / identifier, or a per-user folder under the temp dir when unset.
std::filesystem::path app_runtime_dir();

}  // namespace velmora
