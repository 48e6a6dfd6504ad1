#pragma once

#include <cstdint>
#include <memory>

namespace velmora {

// Milliseconds since the last keyboard or mouse input of the session; 0 when unknown.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  virtual std::uint64_t idle_ms() = 0;
};

// X11 screen-saver extension; opens its own display connection on first use.
std::unique_ptr<IdleClock> make_x11_idle_clock();

// GNOME's org.gnome.Mutter.IdleMonitor GetIdletime, on the session bus.
std::unique_ptr<IdleClock> make_mutter_idle_clock();
// logind's IdleHint/IdleSinceHint for this session: coarse (the desktop sets the hint after its
// own idle delay), the last resort.
std::unique_ptr<IdleClock> make_logind_idle_clock();

// Always 0: in a Wayland session the X server sees only its own clients' input, so its idle
// time would grow while the user types into Wayland programs.
std::unique_ptr<IdleClock> make_unknown_idle_clock();

}  // namespace velmora
