#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

namespace velmora {

// Counts events in a sliding time window, so that a loop (a page whose process dies at
// every load, a page asking for a restart at every load) stops after a few rounds instead
// of spinning for ever. Wall-clock seconds, so the count can cross an exec (encode/decode).
class BurstLimit {
 public:
  using Clock = std::chrono::system_clock;

  BurstLimit(std::size_t most, std::chrono::seconds window) : most_(most), window_(window) {}

  // Records an event at `now` unless `most` events already fall within the window before it.
  bool allow(Clock::time_point now) {
    while (!times_.empty() && now - times_.front() >= window_) times_.pop_front();
    if (times_.size() >= most_) return false;
    times_.push_back(now);
    return true;
  }

  // "<unix seconds>,<unix seconds>,…", oldest first.
  std::string encode() const {
    std::string out;
    for (const auto& t : times_) {
      if (!out.empty()) out += ',';
      out += std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }
    return out;
  }
  // Takes what encode() wrote; anything unreadable is skipped.
  void decode(std::string_view text) {
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string item(text.substr(0, comma));
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      char* end = nullptr;
      const long long seconds = std::strtoll(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0') continue;
      times_.push_back(Clock::time_point(std::chrono::seconds(seconds)));
    }
  }

 private:
  std::size_t most_;
  std::chrono::seconds window_;
  std::deque<Clock::time_point> times_;
};

}  // namespace velmora
