/*
 * Works out the app's per-user data, cache and runtime folders from the XDG variables. Each folder
 * ends in kAppIdentifier, with fallbacks when a variable is unset or relative.
 */
#include "velmora/core/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmora {
namespace {

// An empty HOME counts as unset. With no home at all, the folders fall back to the temporary
// folder.
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::temp_directory_path();
}

std::filesystem::path xdg(const char* var, const char* fallback_under_home) {
  // Relative values are invalid per the XDG base directory rules and are ignored.
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path app_data_dir() {
  return xdg("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

std::filesystem::path app_cache_dir() {
  return xdg("XDG_CACHE_HOME", ".cache") / kAppIdentifier;
}

std::filesystem::path app_runtime_dir() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/')
    return std::filesystem::path(v) / kAppIdentifier;
  // The user id in the name keeps users who share the temporary folder apart; uid 1000 gives
  // kAppIdentifier followed by "-1000".
  return std::filesystem::temp_directory_path() /
         (std::string(kAppIdentifier) + "-" + std::to_string(getuid()));
}

}  // namespace velmora
