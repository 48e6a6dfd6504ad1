/*
 * Tests how OverlayState merges overlay items, its copy and reset, the JSON forms of items and
 * data, and where fit_overlay places the overlay window. merge takes an item list and a countdown.
 * copy returns an OverlayData snapshot whose image_data and client_uid follow its first item.
 */
#include "velmora/core/overlay_state.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Each helper gives its item an image_data prefixed by kind, so the leading item's fields can be
// told apart.
OverlayItem shot(const std::string& uid) {
  return {"screenshot", "img-" + uid, uid, "Screenshot Preview"};
}
OverlayItem cam(const std::string& uid) {
  return {"cam_capture", "cam-" + uid, uid, "Webcam"};
}

// The client_uid values in item order, which is what the merge tests compare.
std::vector<std::string> uids(const OverlayData& d) {
  std::vector<std::string> out;
  for (const auto& i : d.items) out.push_back(i.client_uid);
  return out;
}

TEST(OverlayState, MergesByCaptureTypeWithScreenshotsFirstAndKeepsARunningCountdown) {
  OverlayState state;
  // A webcam photo arrives first, then the screenshot: the screenshot still leads.
  state.merge({cam("c1")}, 10);
  state.merge({shot("s1")}, 7);
  auto d = state.copy();
  EXPECT_EQ(uids(d), (std::vector<std::string>{"s1", "c1"}));
  EXPECT_EQ(d.countdown, 10u) << "a running countdown is not restarted";
  // image_data and client_uid follow the first item after ordering, here the screenshot.
  EXPECT_EQ(d.image_data, "img-s1");
  EXPECT_EQ(d.client_uid, "s1");

  // A second screenshot replaces the first in place.
  state.merge({shot("s2")}, 3);
  d = state.copy();
  EXPECT_EQ(uids(d), (std::vector<std::string>{"s2", "c1"}));
  EXPECT_EQ(d.client_uid, "s2");

  // Once the countdown reached 0 a new preview sets it again.
  state.set_countdown(0);
  // With the countdown at 0 the merge sets it to 10, and the new webcam item takes c1's place
  // rather than being added.
  state.merge({cam("c2")}, 10);
  d = state.copy();
  EXPECT_EQ(d.countdown, 10u);
  EXPECT_EQ(uids(d), (std::vector<std::string>{"s2", "c2"}));
}

TEST(OverlayState, EmptyListMakesReadyContentWithoutItemsAndResetEmptiesEverything) {
  OverlayState state;
  state.merge({}, 10);
  auto d = state.copy();
  EXPECT_TRUE(d.is_ready);
  // An empty list still marks the data ready.
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(d.image_data, "");
  EXPECT_EQ(d.client_uid, "");

  // Ready but empty: the next list replaces it whole.
  state.merge({cam("c1"), shot("s1")}, 5);
  EXPECT_EQ(uids(state.copy()), (std::vector<std::string>{"s1", "c1"}));

  state.reset();
  d = state.copy();
  EXPECT_FALSE(d.is_ready);
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(d.countdown, 0u);
  // to_json writes all five fields, with items as an empty array after reset.
  EXPECT_EQ(to_json(d), (Json{{"items", Json::array()},
                              {"image_data", ""},
                              {"countdown", 0},
                              {"client_uid", ""},
                              {"is_ready", false}}));
}

TEST(OverlayState, ItemsFromThePageNeedAllFourTexts) {
  EXPECT_TRUE(overlay_item_from_json(Json{
      {"capture_type", "screenshot"}, {"image_data", "x"}, {"client_uid", "u"}, {"title", "t"}}));
  const auto missing = overlay_item_from_json(
      Json{{"capture_type", "screenshot"}, {"image_data", "x"}, {"client_uid", "u"}});
  ASSERT_FALSE(missing);
  // The error names the missing key in double quotes.
  EXPECT_EQ(missing.error().message, "Invalid overlay item: missing key \"title\"");
  // A key of the wrong type, here a number for capture_type, is refused as well.
  EXPECT_FALSE(overlay_item_from_json(
      Json{{"capture_type", 1}, {"image_data", "x"}, {"client_uid", "u"}, {"title", "t"}}));
}

TEST(OverlayFit, TopRightCornerOfTheWindowsMonitorOrTheFirstScreen) {
  // 150 % scaled monitor 1920 physical pixels wide at x 0: 1920 − 30 − 480.
  const auto scaled = fit_overlay(1, MonitorRect{0, 0, 1920, 1080, 1.5}, std::nullopt);
  // One item gives 320 by 240 logical pixels; at scale 1.5 that is 480 wide physically, and the 30
  // margin is 20 × 1.5, so left = 1920 − 30 − 480 = 1410.
  EXPECT_EQ(scaled.width, 320);
  EXPECT_EQ(scaled.height, 240);
  EXPECT_EQ(scaled.left, 1410);
  EXPECT_EQ(scaled.top, 30);
  EXPECT_TRUE(scaled.physical);

  // Two items make a 600 by 260 overlay. At scale 1.0 the margin stays 20, measured from the
  // monitor's right edge at 1920 + 2560.
  const auto two = fit_overlay(2, MonitorRect{1920, 0, 2560, 1440, 1.0}, std::nullopt);
  EXPECT_EQ(two.width, 600);
  EXPECT_EQ(two.height, 260);
  EXPECT_EQ(two.left, 1920 + 2560 - 20 - 600);

  // Without the window's monitor, the first screen is used and the result is not marked physical.
  const auto fallback = fit_overlay(1, std::nullopt, MonitorRect{0, 0, 1280, 800, 1.0});
  EXPECT_EQ(fallback.left, 1280 - 320 - 20);
  EXPECT_EQ(fallback.top, 20);
  EXPECT_FALSE(fallback.physical);

  // With neither rectangle, no left position is given.
  EXPECT_FALSE(fit_overlay(1, std::nullopt, std::nullopt).left);
}

}  // namespace
}  // namespace velmora
