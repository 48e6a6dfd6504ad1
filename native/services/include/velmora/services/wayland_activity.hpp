#pragma once

#include <memory>
#include <string>

#include "velmora/services/foreground_window.hpp"
#include "velmora/services/idle_time.hpp"

namespace velmora {

// What a Wayland connection of our own offers the activity services: idle time from an idle
// notification protocol and the foreground window from wlroots' foreign-toplevel list. Each
// is empty where the compositor does not offer it; `idle_mechanism`/`window_mechanism` name
// the protocol used.
struct WaylandActivity {
  std::shared_ptr<IdleClock> idle;
  std::string idle_mechanism;  // "ext-idle-notify-v1", "org_kde_kwin_idle" or empty
  std::shared_ptr<ForegroundWindow> foreground;
  std::string window_mechanism;  // "zwlr-foreign-toplevel-management-v1" or empty
};

// The notification protocols tell "idle" a fixed time after the last input and "resumed" at
// the next; the idle time is derived from that moment, so a short timeout keeps it close to
// what the X server reports. Runs its own connection on a thread of its own.
inline constexpr unsigned kWaylandIdleTimeoutMs = 1000;

// Connects to $WAYLAND_DISPLAY (or `display_name`) and binds what it finds; both members empty
// when no compositor answers.
WaylandActivity start_wayland_activity(const std::string& display_name = {});

}  // namespace velmora
