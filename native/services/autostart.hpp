#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/core/result.hpp"

namespace velmora {

// Start at login through an XDG autostart entry, "<config>/autostart/<id>.desktop".
// The entry starts the program with "--minimized".
class XdgAutostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::string id, std::string name,
               std::filesystem::path executable);

  const std::filesystem::path& entry_file() const { return entry_; }

  // An entry that the user or the desktop marked Hidden or disabled counts as off.
  bool is_enabled() const;
  Result<Unit> enable() const;   // "Failed to enable autostart: <error>"
  Result<Unit> disable() const;  // "Failed to disable autostart: <error>"

  // $XDG_CONFIG_HOME, else ~/.config.
  static std::filesystem::path default_config_home();
  // The running program's own file.
  static std::filesystem::path current_executable();

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path executable_;
};

// The Exec value for `program` and `args`, quoted and escaped as desktop entries require.
std::string desktop_exec_value(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

}  // namespace velmora
