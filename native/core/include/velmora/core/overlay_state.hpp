#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/core/result.hpp"

namespace velmora {

struct OverlayItem {
  std::string capture_type;
  std::string image_data;
  std::string client_uid;
  std::string title;
};

struct OverlayData {
  std::vector<OverlayItem> items;
  std::string image_data;
  std::uint32_t countdown = 0;
  std::string client_uid;
  bool is_ready = false;
};

Json to_json(const OverlayData& data);
// An item of "set_dual_overlay_data": all four keys, each a text.
Result<OverlayItem> overlay_item_from_json(const Json& item);

// The preview content of the process, behind one lock. Each call holds the lock for one
// merge, copy or reset only; windows and events are the caller's business, after it returns.
class OverlayState {
 public:
  // A new preview never restarts a countdown that is running; items of the same capture type
  // replace each other in place; screenshots come first.
  void merge(std::vector<OverlayItem> items, std::uint32_t countdown);
  void set_countdown(std::uint32_t countdown);
  void reset();
  OverlayData copy() const;
  std::size_t item_count() const;

 private:
  mutable std::mutex mutex_;
  OverlayData data_;
};

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct OverlayPlacement {
  int width = 0, height = 0;  // logical
  std::optional<int> left, top;
  bool physical = false;  // left/top are physical pixels of the window's monitor
};

// Distance of the overlay from the top and right edges of its screen, logical pixels.
inline constexpr int kOverlayMargin = 20;

// Size for `items`, and the top-right corner kOverlayMargin logical pixels in: on the window's own
// monitor when known (physical pixels), else on the first capture screen (logical), else unplaced.
OverlayPlacement fit_overlay(std::size_t items, const std::optional<MonitorRect>& window_monitor,
                             const std::optional<MonitorRect>& first_screen);

}  // namespace velmora
