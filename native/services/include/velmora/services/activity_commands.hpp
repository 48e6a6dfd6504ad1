#pragma once

#include <functional>
#include <memory>

#include "velmora/core/command_registry.hpp"
#include "velmora/services/desktop_capabilities.hpp"
#include "velmora/services/foreground_window.hpp"
#include "velmora/services/foreground_window_watch.hpp"
#include "velmora/services/idle_time.hpp"
#include "velmora/services/input_activity.hpp"
#include "velmora/services/workstation_lock.hpp"

namespace velmora {

// The services behind the activity commands. The counters belong to the process (the input
// thread writes them from its first moment); the rest is held by the registered commands.
struct ActivityServices {
  InputCounters& counters;
  std::shared_ptr<IdleClock> idle;
  std::shared_ptr<WorkstationLock> lock;
  std::shared_ptr<ForegroundWindow> foreground;
  // What each backend is and how complete it is, for the capability report.
  CapabilityState idle_state, lock_state, window_state;
  // How complete the counts are right now ("available", "limited", "unavailable", "unknown"
  // while counting is still being set up), told with every read so zeros that measured
  // nothing are not taken for idleness. Without it the counts are taken as complete.
  std::function<std::string()> counting;
};

// The best backends this session offers (chosen once, from the session probe):
// idle time from XScreenSaver on X11; on Wayland ext-idle-notify-v1, org_kde_kwin_idle,
// GNOME's IdleMonitor, else logind's idle hint. The foreground window from EWMH on X11 and
// wlroots' foreign-toplevel list on Wayland (XWayland's X11 windows only where nothing better
// exists). Lock state from logind, and the screensaver where it is the lock screen.
ActivityServices desktop_activity_services(InputCounters& counters, const SessionKind& session);

// "get_and_reset_activity", "get_idle_ms", "is_workstation_locked",
// "get_current_window_info" and the three fixed input-tracking answers; "activity:idle_state"
// (idle time and lock state in one call) and, given where to tell changes,
// "activity:watch_foreground_window" ({enabled}), whose changes go to `on_window_change`.
// Gives the foreground window watch (none without a sink), which the page's owner stops when
// the page that asked for it is replaced.
std::shared_ptr<ForegroundWindowWatch> register_activity_commands(
    CommandRegistry& registry, ActivityServices services,
    ForegroundWindowWatch::Sink on_window_change = {});

}  // namespace velmora
