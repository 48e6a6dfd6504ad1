#include "velmora/services/activity_commands.hpp"

#include <cstdlib>
#include <string_view>

namespace velmora {

InputAvailability input_availability(const InputWatchStatus& status, bool wayland_session) {
  if (!status.mouse && !status.keyboard)
    return {"unavailable",
            "Keyboard and mouse activity cannot be counted: " + status.problem + "."};
  if (wayland_session)
    return {"limited", "Wayland shows keyboard and mouse activity only from X11 programs."};
  if (!status.mouse || !status.keyboard || !status.key_repeats)
    return {"limited", "Some keyboard and mouse activity is not counted: " + status.problem + "."};
  return {"available", "Activity tracking is available."};
}

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (display && *display);
}

ActivityServices desktop_activity_services(InputCounters& counters) {
  return {counters, is_wayland_session() ? make_unknown_idle_clock() : make_x11_idle_clock(),
          make_desktop_workstation_lock(), make_x11_foreground_window()};
}

std::shared_ptr<ForegroundWindowWatch> register_activity_commands(
    CommandRegistry& registry, ActivityServices services,
    ForegroundWindowWatch::Sink on_window_change) {
  registry.add("get_and_reset_activity",
               [&counters = services.counters](const CommandArgs&) -> Result<Json> {
                 const ActivityCounts counts = counters.take();
                 return Json{{"mouse", counts.mouse}, {"keyboard", counts.keyboard}};
               });
  registry.add("get_idle_ms", [idle = services.idle](const CommandArgs&) -> Result<Json> {
    return Json(idle->idle_ms());
  });
  registry.add("is_workstation_locked", [lock = services.lock](const CommandArgs&) -> Result<Json> {
    return Json(lock->locked());
  });
  registry.add("get_current_window_info",
               [foreground = services.foreground](const CommandArgs&) -> Result<Json> {
                 auto info = foreground->current();
                 if (!info) return info.error();
                 return foreground_window_answer(info);
               });
  // The idle poll asks both every five seconds; each call wakes both processes.
  registry.add_facility(
      {"activity:idle_state", CommandMode::Sync},
      [idle = services.idle, lock = services.lock](const CommandArgs&) {
        return Result<Json>(Json{{"idle_ms", idle->idle_ms()}, {"locked", lock->locked()}});
      });
  std::shared_ptr<ForegroundWindowWatch> watch;
  if (on_window_change) {
    watch =
        std::make_shared<ForegroundWindowWatch>(services.foreground, std::move(on_window_change));
    registry.add_facility(
        {"activity:watch_foreground_window", CommandMode::Sync, {{"enabled", ArgType::Boolean}}},
        [watch](const CommandArgs& args) -> Result<Json> {
          if (args.boolean("enabled")) return watch->start();
          watch->stop();
          return Json(nullptr);
        });
  }
  // Input counting runs for the whole process on every platform here; these three only
  // give the fixed answers the UI layer expects from a platform with switchable tracking.
  registry.add("start_input_tracking", [](const CommandArgs&) -> Result<Json> {
    return Json{{"active", false}, {"last_error", "Input tracking is only available on macOS"}};
  });
  registry.add("stop_input_tracking",
               [](const CommandArgs&) -> Result<Json> { return Json(nullptr); });
  registry.add("get_input_tracking_status", [](const CommandArgs&) -> Result<Json> {
    return Json{{"active", false}, {"last_error", nullptr}};
  });
  return watch;
}

}  // namespace velmora
