#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct ActivityCounts {
  std::uint32_t mouse = 0;
  std::uint32_t keyboard = 0;
};

// Desktop-wide input counts since the last take(). Written by the input thread, read and
// zeroed by commands; 32-bit counters wrap to 0 like the platform's own.
class InputCounters {
 public:
  void count_mouse() noexcept { mouse_.fetch_add(1, std::memory_order_relaxed); }
  void count_key() noexcept { keyboard_.fetch_add(1, std::memory_order_relaxed); }
  // Two separate exchanges: an event landing between them goes to the next take().
  ActivityCounts take() noexcept {
    ActivityCounts counts;
    counts.mouse = mouse_.exchange(0, std::memory_order_relaxed);
    counts.keyboard = keyboard_.exchange(0, std::memory_order_relaxed);
    return counts;
  }

 private:
  std::atomic<std::uint32_t> mouse_{0};
  std::atomic<std::uint32_t> keyboard_{0};
};

// What the input watcher could set up; fixed once it has started.
struct InputWatchStatus {
  bool mouse = false;
  bool keyboard = false;
  bool key_repeats = false;  // automatic key repeats are counted too
  std::string problem;       // empty when everything is counted
};

// Counts desktop input into the counters on a thread of its own until destroyed.
class InputWatcher {
 public:
  virtual ~InputWatcher() = default;
  virtual InputWatchStatus status() const = 0;
  // The same without waiting: nothing while the watcher is still setting up.
  virtual std::optional<InputWatchStatus> status_now() const { return status(); }
};

// How complete input counting is, as the Linux permission report states it:
// "available", "limited" (part of the input, or a Wayland session where only X11 clients'
// input reaches us) or "unavailable"; with a sentence for people.
struct InputAvailability {
  std::string status;
  std::string message;
};
InputAvailability input_availability(const InputWatchStatus& status, bool wayland_session);

// The login session is a Wayland one (XDG_SESSION_TYPE or WAYLAND_DISPLAY say so).
bool is_wayland_session();

// X11: mouse buttons from XInput2 raw events, keys (with the server's automatic repeats)
// from the RECORD extension, falling back to raw key presses. Never throws; without a
// display the counters simply stay 0 and status() says why.
std::unique_ptr<InputWatcher> start_x11_input_watcher(InputCounters& counters);

}  // namespace velmora
