/*
 * Holds the overlay's shared data behind one mutex and converts it to and from JSON for the page.
 * merge folds a batch of captured items into the state, keeps screenshots first, and mirrors the
 * first item's image and client uid into the top-level fields. set_countdown, reset, copy and
 * item_count are the other locked entry points. overlay_item_from_json validates one item sent by
 * the page, and fit_overlay sizes and places the overlay window from the item count and the
 * monitor geometry.
 */
#include "velmora/core/overlay_state.hpp"

#include <algorithm>

namespace velmora {

Json to_json(const OverlayData& data) {
  Json items = Json::array();
  for (const auto& item : data.items) {
    items.push_back(Json{{"capture_type", item.capture_type},
                         {"image_data", item.image_data},
                         {"client_uid", item.client_uid},
                         {"title", item.title}});
  }
  // nlohmann's default object sorts keys; the page reads them by name, so order is cosmetic.
  return Json{{"items", std::move(items)},
              {"image_data", data.image_data},
              {"countdown", data.countdown},
              {"client_uid", data.client_uid},
              {"is_ready", data.is_ready}};
}

Result<OverlayItem> overlay_item_from_json(const Json& item) {
  if (!item.is_object()) return make_error("Invalid overlay item: expected an object");
  OverlayItem out;
  // Each of the four keys must be present and a string; the first one that fails names itself in
  // the error, and no partly filled item is returned.
  const std::pair<const char*, std::string*> fields[] = {{"capture_type", &out.capture_type},
                                                         {"image_data", &out.image_data},
                                                         {"client_uid", &out.client_uid},
                                                         {"title", &out.title}};
  for (const auto& [key, target] : fields) {
    const auto it = item.find(key);
    if (it == item.end())
      return make_error(std::string("Invalid overlay item: missing key \"") + key + "\"");
    if (!it->is_string())
      return make_error(std::string("Invalid overlay item: key \"") + key + "\" must be a string");
    *target = it->get<std::string>();
  }
  return out;
}

void OverlayState::merge(std::vector<OverlayItem> items, std::uint32_t countdown) {
  std::lock_guard lock(mutex_);
  // A running countdown survives later merges: the new value is taken only before the first merge
  // or when the current countdown is 0.
  if (!(data_.is_ready && data_.countdown != 0)) data_.countdown = countdown;
  // Once ready with items, an incoming item replaces the existing item with the same capture_type
  // or is appended. Otherwise the batch replaces the list outright, so duplicates within that
  // first batch are kept.
  if (data_.is_ready && !data_.items.empty()) {
    for (auto& item : items) {
      auto same = std::find_if(data_.items.begin(), data_.items.end(), [&](const OverlayItem& old) {
        return old.capture_type == item.capture_type;
      });
      if (same != data_.items.end()) {
        *same = std::move(item);
      } else {
        data_.items.push_back(std::move(item));
      }
    }
  } else {
    data_.items = std::move(items);
  }
  // Screenshots move to the front with order kept within each group, so the top-level image_data
  // comes from a screenshot whenever one is present.
  std::stable_partition(data_.items.begin(), data_.items.end(),
                        [](const OverlayItem& i) { return i.capture_type == "screenshot"; });
  if (!data_.items.empty()) {
    data_.image_data = data_.items.front().image_data;
    data_.client_uid = data_.items.front().client_uid;
  }
  data_.is_ready = true;
}

void OverlayState::set_countdown(std::uint32_t countdown) {
  std::lock_guard lock(mutex_);
  data_.countdown = countdown;
}

void OverlayState::reset() {
  std::lock_guard lock(mutex_);
  data_ = OverlayData{};
}

OverlayData OverlayState::copy() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::size_t OverlayState::item_count() const {
  std::lock_guard lock(mutex_);
  return data_.items.size();
}

OverlayPlacement fit_overlay(std::size_t items, const std::optional<MonitorRect>& window_monitor,
                             const std::optional<MonitorRect>& first_screen) {
  constexpr int kMargin = kOverlayMargin;
  OverlayPlacement p;
  // One item (or none) gets a 320x240 window, two or more get 600x260.
  p.width = items <= 1 ? 320 : 600;
  p.height = items <= 1 ? 240 : 260;
  // With a known monitor the position is in physical pixels: for width 1920 at scale 2 with one
  // item, left = x + 1920 − int(2·kMargin) − 640. Otherwise it is computed unscaled against the
  // first screen, or left at the placement's defaults.
  if (window_monitor) {
    const double s = window_monitor->scale;
    p.left = window_monitor->x + window_monitor->width - static_cast<int>(kMargin * s) -
             static_cast<int>(p.width * s);
    p.top = window_monitor->y + static_cast<int>(kMargin * s);
    p.physical = true;
  } else if (first_screen) {
    p.left = first_screen->width - p.width - kMargin;
    p.top = kMargin;
  }
  return p;
}

}  // namespace velmora
