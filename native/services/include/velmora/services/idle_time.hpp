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

}  // namespace velmora
