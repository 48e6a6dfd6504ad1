// Runs against a real X server (CTest starts one with xvfb-run); skipped without DISPLAY.
#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "capture_commands.hpp"
#include "png_codec.hpp"
#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

CaptureClock system_clock_now() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

// A borderless window at the top-left corner filled with a pattern we know pixel by pixel.
class PatternWindow {
 public:
  static constexpr int kW = 96, kH = 64;
  explicit PatternWindow(int left = 0) : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), left, 0, kW, kH, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != Expose);
    XImage* img = XGetImage(dpy_, win_, 0, 0, kW, kH, AllPlanes, ZPixmap);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const auto [r, g, b] = colour(x, y);
        XPutPixel(img, x, y, (static_cast<unsigned long>(r) << 16) | (g << 8) | b);
      }
    GC gc = XCreateGC(dpy_, win_, 0, nullptr);
    XPutImage(dpy_, win_, gc, img, 0, 0, 0, 0, kW, kH);
    XFreeGC(dpy_, gc);
    XDestroyImage(img);
    XSync(dpy_, False);
  }
  ~PatternWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  static std::tuple<unsigned, unsigned, unsigned> colour(int x, int y) {
    return {static_cast<unsigned>(x * 2 + 5), static_cast<unsigned>(y * 3 + 7),
            (x < kW / 2) == (y < kH / 2) ? 200u : 40u};
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

TEST(CaptureX11, PatternOnScreenRoundTripsThroughPng) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  PatternWindow pattern;
  ASSERT_TRUE(pattern.ok());
  auto capture = make_x11_screen_capture();
  auto screens = capture->list_screens();
  ASSERT_TRUE(screens.ok()) << screens.error().message;
  ASSERT_FALSE(screens->empty());
  auto first = capture_primary_screen(*capture, system_clock_now());
  auto second = capture_primary_screen(*capture, system_clock_now());
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*first)["client_uid"], (*second)["client_uid"]);

  const ScreenInfo& primary = screens->front();
  EXPECT_EQ((*first)["width"], primary.width);
  EXPECT_EQ((*first)["height"], primary.height);
  const auto bytes = base64::decode((*first)["image_data"].get<std::string>()).value();
  ASSERT_EQ(bytes[0], 0x89);
  ASSERT_EQ(bytes[1], 'P');
  auto image = png::decode_rgba(bytes, 1u << 26);
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image->width, static_cast<std::uint32_t>(primary.width));
  int wrong = 0;
  for (int y = 0; y < PatternWindow::kH; ++y)
    for (int x = 0; x < PatternWindow::kW; ++x) {
      const auto [r, g, b] = PatternWindow::colour(x, y);
      const auto* p = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
      if (p[0] != r || p[1] != g || p[2] != b || p[3] != 255) ++wrong;
    }
  EXPECT_EQ(wrong, 0);

  auto all = capture_all_screens(*capture, system_clock_now());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), screens->size());
}

// Run by multi_monitor.sh under Xorg with the dummy driver: DUMMY0 1280×1024 at the left,
// DUMMY1 1920×1080 to its right and primary (the server lists the primary first).
TEST(CaptureX11TwoMonitors, ListedLeftToRightAndThePrimaryIsCaptured) {
  if (!std::getenv("VELMORA_TEST_TWO_MONITORS"))
    GTEST_SKIP() << "needs the two-monitor Xorg set-up";
  PatternWindow left(0), right(1280);
  ASSERT_TRUE(left.ok() && right.ok());
  auto capture = make_x11_screen_capture();
  for (int round = 0; round < 2; ++round) {
    auto screens = capture->list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error().message;
    ASSERT_EQ(screens->size(), 2u);
    EXPECT_EQ((*screens)[0].name, "DUMMY0");
    EXPECT_FALSE((*screens)[0].primary);
    EXPECT_EQ((*screens)[0].width, 1280);
    EXPECT_EQ((*screens)[1].name, "DUMMY1");
    EXPECT_TRUE((*screens)[1].primary);
    EXPECT_EQ((*screens)[1].x, 1280);
  }
  auto primary = capture_primary_screen(*capture, system_clock_now());
  ASSERT_TRUE(primary.ok()) << primary.error().message;
  EXPECT_EQ((*primary)["width"], 1920);
  EXPECT_EQ((*primary)["height"], 1080);
  EXPECT_EQ((*primary)["screen_index"], 0);
  // The primary's own pixels: the pattern drawn at its top-left corner.
  auto image = png::decode_rgba(base64::decode((*primary)["image_data"].get<std::string>()).value(),
                                1u << 26);
  ASSERT_TRUE(image.ok());
  const auto [r, g, b] = PatternWindow::colour(3, 4);
  const auto* p = &image->pixels[(4u * image->width + 3) * 4];
  EXPECT_EQ(p[0], r);
  EXPECT_EQ(p[1], g);
  EXPECT_EQ(p[2], b);

  auto all = capture_all_screens(*capture, system_clock_now());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["width"], 1280);
  EXPECT_EQ((*all)[0]["height"], 1024);
  EXPECT_EQ((*all)[1]["screen_index"], 1);
  EXPECT_EQ((*all)[1]["width"], 1920);
}

// Another thread's X connection (the input watcher's) makes requests that fail, with an
// error handler of its own, while screenshots are taken: each side sees only its own
// errors, so no capture fails because of them and none of them is lost.
TEST(CaptureX11, AnotherThreadsXErrorsNeitherFailACaptureNorGoAstray) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  static std::atomic<int> seen{0};
  XSetErrorHandler([](Display*, XErrorEvent*) -> int {
    ++seen;
    return 0;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> caused{0};
  std::thread other([&] {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    while (!stop) {
      XMapWindow(dpy, 0x1fffff);  // no such window: BadWindow
      XSync(dpy, False);
      ++caused;
    }
    XCloseDisplay(dpy);
  });
  auto capture = make_x11_screen_capture();
  int failed = 0;
  for (int i = 0; i < 30; ++i) {
    auto screens = capture->list_screens();
    ASSERT_TRUE(screens.ok()) << screens.error().message;
    auto image = capture->capture(screens->front());
    if (!image) {
      ++failed;
      ADD_FAILURE() << image.error().message;
    }
  }
  stop = true;
  other.join();
  XSetErrorHandler(nullptr);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(caused.load(), 0);
  EXPECT_EQ(seen.load(), caused.load()) << "errors of the other connection went elsewhere";
}

// A capture killed while the server holds our shared memory leaves no segment behind: it
// is marked for removal as soon as the server has attached it.
TEST(CaptureX11, AKillInTheMiddleOfACaptureLeaksNoSharedMemory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_capture_hook_for_tests([](CaptureStage stage) {
      if (stage == CaptureStage::SharedMemoryAttached) ::raise(SIGKILL);
    });
    auto capture = make_x11_screen_capture();
    auto screens = capture->list_screens();
    if (screens) (void)capture->capture(screens->front());
    ::_exit(3);  // the hook was never reached: no shared memory here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the capture never attached shared memory";
  // The server lets go of a dead client's segments once it notices the client is gone.
  auto leaked = [child] {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the header
    int count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
      fields >> key >> id >> perms >> size >> cpid;
      if (cpid == child) ++count;
    }
    return count;
  };
  for (int i = 0; i < 50 && leaked() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(leaked(), 0);
}

TEST(CaptureX11, NoDisplayGivesTheListingError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  auto capture = make_x11_screen_capture();
  auto r = capture_primary_screen(*capture, system_clock_now());
  if (!keep.empty()) ::setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("Failed to get screens: ")) << r.error().message;
}

}  // namespace
}  // namespace velmora
