// Runs inside a headless sway session with the desktop portal (with_sway_portal.sh):
// HEADLESS-2 1280x720 at 0,0 filled #2e8b57, HEADLESS-1 1920x1080 at 1280,0 filled
// #4169e1, and a pattern window of our own at 0,0. Skipped without a Wayland session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "capture_commands.hpp"
#include "pattern_window.hpp"
#include "png_codec.hpp"
#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

constexpr std::array<std::uint8_t, 3> kPrimaryBackground = {0x2e, 0x8b, 0x57};
constexpr std::array<std::uint8_t, 3> kSecondBackground = {0x41, 0x69, 0xe1};

using testing::kQuadH;
using testing::kQuadrants;
using testing::kQuadW;
using testing::run_pattern_window;

std::string self_exe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

class PatternWindow {
 public:
  PatternWindow() {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string exe = self_exe();
      execl(exe.c_str(), exe.c_str(), "--pattern-window", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until sway has placed it (no event to wait for from another process).
    for (int i = 0; i < 50 && !placed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~PatternWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

 private:
  static bool placed() {
    return std::system("swaymsg -t get_tree | grep -q '\"app_id\": \"velmora-pattern\"'") == 0;
  }
  pid_t pid_ = -1;
};

std::array<std::uint8_t, 3> rgb(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

RgbaImage decoded(const Json& record) {
  auto bytes = base64::decode(record.at("image_data").get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  auto img = png::decode_rgba(*bytes, 1u << 26);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error().message);
  return img.ok() ? *img : RgbaImage{};
}

CaptureClock now_clock() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

class WaylandCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session";
  }
};

TEST_F(WaylandCapture, SessionFacilityIsThePortalAndListsOutputsPrimaryFirst) {
  auto desktop = make_desktop_screen_capture();
  // Even with an X display in the environment, never the X11 facility on Wayland.
  EXPECT_TRUE(desktop.capture->may_block());
  auto screens = desktop.capture->list_screens();
  ASSERT_TRUE(screens.ok()) << screens.error().message;
  ASSERT_EQ(screens->size(), 2u);
  // sway lists HEADLESS-1 first; the output at the origin is the primary and comes first.
  EXPECT_EQ((*screens)[0].name, "HEADLESS-2");
  EXPECT_TRUE((*screens)[0].primary);
  EXPECT_EQ((*screens)[0].width, 1280);
  EXPECT_EQ((*screens)[1].name, "HEADLESS-1");
  EXPECT_EQ((*screens)[1].x, 1280);
  EXPECT_FALSE((*screens)[1].primary);
  EXPECT_EQ(desktop.access->access().mechanism, "xdg-desktop-portal Screenshot");
  EXPECT_EQ(desktop.access->access().consent, "not_needed");
}

TEST_F(WaylandCapture, PrimaryScreenHoldsTheWindowPatternAndTheOutputBackground) {
  PatternWindow window;
  auto desktop = make_desktop_screen_capture();
  std::filesystem::remove("/tmp/out.png");
  auto record = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->at("width"), 1280);
  EXPECT_EQ(record->at("height"), 720);
  EXPECT_EQ(record->at("screen_index"), 0);
  const RgbaImage img = decoded(*record);
  ASSERT_EQ(img.width, 1280u);
  EXPECT_EQ(rgb(img, 1279, 719), kPrimaryBackground);
  EXPECT_EQ(rgb(img, 640, 400), kPrimaryBackground);
  for (int i = 0; i < 4; ++i) {
    const auto x = static_cast<std::uint32_t>((i % 2) * kQuadW + kQuadW / 2);
    const auto y = static_cast<std::uint32_t>((i / 2) * kQuadH + kQuadH / 2);
    EXPECT_EQ(rgb(img, x, y), kQuadrants[static_cast<std::size_t>(i)]) << "quadrant " << i;
  }
  // The portal's world-readable file is gone as soon as it is read.
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
}

TEST_F(WaylandCapture, AllScreensAreCutFromOneDesktopCaptureInScreenOrder) {
  auto desktop = make_desktop_screen_capture();
  auto records = capture_all_screens(*desktop.capture, now_clock());
  ASSERT_TRUE(records.ok()) << records.error().message;
  ASSERT_EQ(records->size(), 2u);
  const auto& first = (*records)[0];
  const auto& second = (*records)[1];
  EXPECT_EQ(first.at("screen_index"), 0);
  EXPECT_EQ(second.at("screen_index"), 1);
  EXPECT_EQ(first.at("captured_at"), second.at("captured_at"));
  const RgbaImage a = decoded(first), b = decoded(second);
  ASSERT_EQ(a.width, 1280u);
  ASSERT_EQ(a.height, 720u);
  ASSERT_EQ(b.width, 1920u);
  ASSERT_EQ(b.height, 1080u);
  EXPECT_EQ(rgb(a, 1279, 719), kPrimaryBackground);
  for (auto [x, y] : {std::pair{0u, 0u}, {1919u, 1079u}, {960u, 540u}})
    EXPECT_EQ(rgb(b, x, y), kSecondBackground) << x << "," << y;
  EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
}

// Run with a session bus that has no portal (the script's second pass).
TEST_F(WaylandCapture, WithoutAPortalTheFixedTextsAreAnswered) {
  if (!std::getenv("VELMORA_EXPECT_NO_PORTAL")) GTEST_SKIP() << "the portal is running";
  auto desktop = make_desktop_screen_capture();
  auto primary = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_FALSE(primary.ok());
  EXPECT_EQ(primary.error().message, "Failed to capture primary screen");
  auto all = capture_all_screens(*desktop.capture, now_clock());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message, "Failed to capture any screenshots");
  const CaptureAccess access = desktop.access->access();
  EXPECT_EQ(access.mechanism, "none");
  EXPECT_EQ(access.consent, "unavailable");
}

// Run by with_gnome_portal.sh with the person's answer to GNOME's question pre-set.
TEST(GnomeScreenshotConsent, AnswerDecidesTheCaptureAndTheReportedState) {
  const char* answer = std::getenv("VELMORA_GNOME_CONSENT");
  if (!answer) GTEST_SKIP() << "not in a GNOME session";
  auto desktop = make_desktop_screen_capture();
  const CaptureAccess before = desktop.access->access();
  EXPECT_EQ(before.mechanism, "xdg-desktop-portal Screenshot");
  if (std::string(answer) == "unset") {
    // Not captured here: GNOME would show its question and wait for a person.
    EXPECT_EQ(before.consent, "not_asked");
    EXPECT_NE(before.message.find("Allow Applications to Take Screenshots?"), std::string::npos);
    return;
  }
  auto record = capture_primary_screen(*desktop.capture, now_clock());
  if (std::string(answer) == "yes") {
    EXPECT_EQ(before.consent, "granted");
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->at("width"), 1280);
    EXPECT_EQ(record->at("height"), 720);
  } else {
    // A refusal is a state of its own with the way back, never a black frame.
    EXPECT_EQ(before.consent, "refused");
    EXPECT_FALSE(before.fix_command.empty());
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message, "Failed to capture primary screen");
  }
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--pattern-window") return velmora::run_pattern_window();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
