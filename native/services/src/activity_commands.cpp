#include "velmora/services/activity_commands.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

#include "velmora/services/pushed_foreground_window.hpp"
#include "velmora/services/wayland_activity.hpp"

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

namespace {

class NoForegroundWindow final : public ForegroundWindow {
 public:
  Result<WindowInfo> current() override { return make_error(std::string(kNoForegroundWindow)); }
};

}  // namespace

ActivityServices desktop_activity_services(InputCounters& counters, const SessionKind& session) {
  ActivityServices services{counters, nullptr, nullptr, nullptr, {}, {}, {}, {}};
  const bool kde_locker = session.screensaver_is_lock();
  services.lock = make_desktop_workstation_lock(kde_locker);
  services.lock_state = {
      "available",
      kde_locker ? "logind LockedHint, org.freedesktop.ScreenSaver" : "logind LockedHint",
      "",
      {}};

  if (session.display == DisplayServer::X11) {
    services.idle = make_x11_idle_clock();
    services.idle_state = {"available", "XScreenSaver", "", {}};
    services.foreground = make_x11_foreground_window();
    services.window_state = {"available", "EWMH active window", "", {}};
    return services;
  }

  WaylandActivity wayland;
  if (session.display == DisplayServer::Wayland) wayland = start_wayland_activity();
  if (wayland.idle) {
    services.idle = wayland.idle;
    services.idle_state = {"available", wayland.idle_mechanism, "", {}};
  } else if (session.has_bus_name(kMutterIdleMonitor)) {
    services.idle = make_mutter_idle_clock();
    services.idle_state = {"available", "org.gnome.Mutter.IdleMonitor", "", {}};
  } else {
    services.idle = make_logind_idle_clock();
    services.idle_state = {"limited",
                           "logind IdleHint",
                           "Idle time is known only once the desktop itself counts the session "
                           "as idle.",
                           {}};
  }

  std::shared_ptr<ForegroundWindow> pushed;
  if (wayland.foreground) {
    services.foreground = wayland.foreground;
    services.window_state = {"available", wayland.window_mechanism, "", {}};
  } else if (session.family == CompositorFamily::Kde && session.has_bus_name(kKwinBusName) &&
             (pushed = start_kwin_foreground_window(
                  std::filesystem::path(g_get_user_runtime_dir()) / "com.nordvane.velmora"))) {
    services.foreground = pushed;
    services.window_state = {"available", "KWin script (org.kde.kwin.Scripting)", "", {}};
  } else if (session.family == CompositorFamily::Gnome &&
             (pushed = start_gnome_extension_foreground_window())) {
    services.foreground = pushed;
    services.window_state = {"available", "Velmora Shell extension", "", {}};
  } else if (session.family == CompositorFamily::Gnome) {
    services.foreground = session.x_display
                              ? std::shared_ptr<ForegroundWindow>(make_x11_foreground_window())
                              : std::make_shared<NoForegroundWindow>();
    services.window_state = {"needs_setup",
                             session.x_display ? "XWayland EWMH" : "",
                             "App usage needs the Velmora Shell extension: install it, then "
                             "enable it in Extensions and restart Velmora.",
                             {}};
  } else if (session.x_display) {
    services.foreground = make_x11_foreground_window();
    services.window_state = {"limited",
                             "XWayland EWMH",
                             "Only X11 programs are seen; Wayland programs count as no window.",
                             {}};
  } else {
    services.foreground = std::make_shared<NoForegroundWindow>();
    services.window_state = {
        "unavailable", "", "This desktop does not tell the active window.", {}};
  }
  return services;
}

std::shared_ptr<ForegroundWindowWatch> register_activity_commands(
    CommandRegistry& registry, ActivityServices services,
    ForegroundWindowWatch::Sink on_window_change) {
  registry.add("get_and_reset_activity",
               [&counters = services.counters,
                counting = services.counting](const CommandArgs&) -> Result<Json> {
                 const ActivityCounts counts = counters.take();
                 return Json{{"mouse", counts.mouse},
                             {"keyboard", counts.keyboard},
                             {"counting", counting ? counting() : std::string("available")}};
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
