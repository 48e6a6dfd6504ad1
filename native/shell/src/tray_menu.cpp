#include "tray_menu.hpp"

#include "velmora/core/app_paths.hpp"

namespace velmora {

const std::vector<TrayMenuEntry>& tray_menu_entries() {
  static const std::vector<TrayMenuEntry> entries = {
      {"show_hide", "Show/Hide"},
      {"", ""},
      {"start_timer", "Start Timer"},
      {"stop_timer", "Stop Timer"},
      {"", ""},
      {"preferences", "Preferences"},
      {"", ""},
      {"quit", "Quit"},
  };
  return entries;
}

void TrayMenuHandler::choose(const std::string& id) {
  if (id == "show_hide") {
    toggle_main_window();
  } else if (id == "start_timer" || id == "stop_timer") {
    if (window_.exists())
      window_.emit(id == "start_timer" ? "tray-start-timer" : "tray-stop-timer");
  } else if (id == "preferences") {
    if (!window_.exists()) return;
    // The view switches before the window appears, so it never flashes the tracker.
    window_.emit("tray-open-preferences");
    window_.show_and_focus();
  } else if (id == "quit") {
    if (request_exit_) request_exit_();
  }
}

void TrayMenuHandler::toggle_main_window() {
  if (!window_.exists()) return;
  if (window_.visible().value_or(false)) {
    window_.hide();
  } else {
    window_.show_and_focus();
  }
}

}  // namespace velmora

namespace velmora {

TraySpec tray_spec(const std::filesystem::path& icon_file) {
  return TraySpec{std::string(kAppIdentifier), std::string(kProductName), icon_file,
                  tray_menu_entries()};
}

TrayHandlers tray_handlers(TrayMenuHandler& handler) {
  return TrayHandlers{[&handler](const std::string& id) { handler.choose(id); },
                      [&handler] { handler.activate(); }};
}

}  // namespace velmora
