#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray.hpp"

namespace velmora {

// The tray menu, top to bottom (an empty id is a separator). It never changes.
const std::vector<TrayMenuEntry>& tray_menu_entries();

// What the tray needs of the main window; the shell adapts the real window, tests a fake.
class MainWindowControl {
 public:
  virtual ~MainWindowControl() = default;
  virtual bool exists() const = 0;
  // Nothing when visibility cannot be told.
  virtual std::optional<bool> visible() const = 0;
  virtual void hide() = 0;
  virtual void show_and_focus() = 0;
  // Emits an app event with a null payload through the main window.
  virtual void emit(const std::string& event) = 0;
};

// Acts on the tray's menu items and clicks. It keeps no state: the timer items only
// tell the UI layer, which decides.
class TrayMenuHandler {
 public:
  TrayMenuHandler(MainWindowControl& window, std::function<void()> request_exit)
      : window_(window), request_exit_(std::move(request_exit)) {}

  void choose(const std::string& id);
  // A left click on the icon.
  void activate() { toggle_main_window(); }

 private:
  void toggle_main_window();

  MainWindowControl& window_;
  std::function<void()> request_exit_;
};

// The tray as the program shows it: its menu, the tooltip "Velmora" and the icon file.
TraySpec tray_spec(const std::filesystem::path& icon_file);
// Routes the tray's menu and clicks to `handler`, which must outlive the tray.
TrayHandlers tray_handlers(TrayMenuHandler& handler);

}  // namespace velmora
