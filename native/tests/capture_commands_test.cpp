#include "capture_commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "png_codec.hpp"
#include "screen_capture_fake.hpp"
#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

const CaptureClock kClock = [] {
  return SysNanos(std::chrono::seconds(1741079702) + std::chrono::nanoseconds(123456700));
};

FakeScreenCapture::Screen screen(const std::string& name, int x, int w, int h, bool primary,
                                 std::uint8_t shade) {
  return {{name, x, 0, w, h, primary},
          [=]() -> Result<RgbaImage> { return FakeScreenCapture::solid(w, h, shade, 20, 30); }};
}

std::vector<std::uint8_t> png_of(const Json& record) {
  return base64::decode(record["image_data"].get<std::string>()).value();
}

TEST(CaptureCommands, RecordCarriesPngUuidAndCaptureTime) {
  FakeScreenCapture fake;
  fake.screens = {screen("A", 0, 8, 6, true, 200)};
  auto first = capture_primary_screen(fake, kClock);
  auto second = capture_primary_screen(fake, kClock);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok());
  const Json& r = *first;
  EXPECT_EQ(r["mime_type"], "image/png");
  EXPECT_EQ(r["width"], 8);
  EXPECT_EQ(r["height"], 6);
  EXPECT_EQ(r["screen_index"], 0);
  EXPECT_EQ(r["captured_at"], "2025-03-04T09:15:02.123456700+00:00");
  EXPECT_TRUE(std::regex_match(r["client_uid"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_NE(r["client_uid"], (*second)["client_uid"]);
  const auto bytes = png_of(r);
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), bytes.begin()));
  auto decoded = png::decode_rgba(bytes, 1u << 26);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->pixels, FakeScreenCapture::solid(8, 6, 200, 20, 30).pixels);
}

TEST(CaptureCommands, PrimaryIsTheMarkedScreenEvenWhenListedSecond) {
  FakeScreenCapture fake;
  fake.screens = {screen("left", 0, 10, 4, false, 10), screen("right", 10, 6, 3, true, 90)};
  auto r = capture_primary_screen(fake, kClock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["width"], 6);
  EXPECT_EQ((*r)["height"], 3);
  EXPECT_EQ((*r)["screen_index"], 0);
}

TEST(CaptureCommands, AllScreensSkipsTheOnesThatFailAndSaysWhy) {
  FakeScreenCapture fake;
  fake.screens = {
      screen("a", 0, 4, 4, true, 1),
      {{"b", 4, 0, 4, 4, false}, []() -> Result<RgbaImage> { return make_error("gone"); }},
      {{"c", 8, 0, 4, 4, false}, []() -> Result<RgbaImage> { throw std::runtime_error("boom"); }},
      {{"d", 12, 0, 4, 4, false}, []() -> Result<RgbaImage> {
         return RgbaImage{4, 4, {1, 2, 3}};
       }}};
  ::testing::internal::CaptureStderr();
  auto r = capture_all_screens(fake, kClock);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["screen_index"], 0);
  EXPECT_NE(err.find("Failed to capture screen 1: gone\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Panic during screen capture on screen 2\n"), std::string::npos);
  EXPECT_NE(err.find("Failed to encode screenshot for screen 3: "), std::string::npos);
}

TEST(CaptureCommands, ErrorTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeScreenCapture&)> setup;
    bool primary;
    const char* text;
  };
  const auto failing = [](FakeScreenCapture& f) {
    f.screens = {{{"a", 0, 0, 2, 2, true}, []() -> Result<RgbaImage> { return make_error("x"); }}};
  };
  const std::vector<Case> cases = {
      {"listing error", [](auto& f) { f.list_error = "no RandR"; }, true,
       "Failed to get screens: no RandR"},
      {"listing fault", [](auto& f) { f.list_throws = true; }, false,
       "Screenshot backend unavailable"},
      {"empty list", [](auto&) {}, true, "No screens found"},
      {"empty list (all)", [](auto&) {}, false, "No screens found"},
      {"all fail", failing, false, "Failed to capture any screenshots"},
      {"primary fails", failing, true, "Failed to capture primary screen"},
      {"primary faults",
       [](auto& f) {
         f.screens = {{{"a", 0, 0, 2, 2, true},
                       []() -> Result<RgbaImage> { throw std::runtime_error("x"); }}};
       },
       true, "Failed to capture primary screen"},
      {"black frame",
       [](auto& f) {
         f.screens = {{{"a", 0, 0, 2, 2, true},
                       [] { return Result<RgbaImage>(FakeScreenCapture::solid(2, 2, 0, 0, 0)); }}};
       },
       true, "Failed to capture primary screen"},
      {"bad buffer",
       [](auto& f) {
         f.screens = {{{"a", 0, 0, 2, 2, true}, [] {
                         return Result<RgbaImage>(RgbaImage{2, 2, {9, 9, 9, 255}});
                       }}};
       },
       true, "Failed to encode: pixel buffer holds 4 bytes, expected 16"},
  };
  for (const auto& c : cases) {
    FakeScreenCapture fake;
    c.setup(fake);
    ::testing::internal::CaptureStderr();
    auto r = c.primary ? capture_primary_screen(fake, kClock) : capture_all_screens(fake, kClock);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.text) << c.what;
  }
}

}  // namespace
}  // namespace velmora
