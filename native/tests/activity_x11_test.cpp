// Runs under a private Xvfb display with openbox (see run_with_display.sh); drives real
// input through xdotool (XTEST) and real windows.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "velmora/services/foreground_window.hpp"
#include "velmora/services/foreground_window_watch.hpp"
#include "velmora/services/idle_time.hpp"
#include "velmora/services/input_activity.hpp"
#include "velmora/services/workstation_lock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Input reaches the watcher thread asynchronously; the X server is idle again well within this.
void settle() {
  std::this_thread::sleep_for(300ms);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class InputWatcherX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    watcher = start_x11_input_watcher(counters).release();
    // A quick, known repeat so that a held key repeats many times in a second.
    run("xset r rate 200 30");
  }
  static void TearDownTestSuite() {
    delete watcher;
    watcher = nullptr;
  }
  void SetUp() override {
    settle();
    counters.take();
  }

  static inline InputCounters counters;
  static inline InputWatcher* watcher = nullptr;  // NOLINT: suite-wide, freed in TearDownTestSuite
};

TEST_F(InputWatcherX11, CountsEverythingWithRepeats) {
  const auto status = watcher->status();
  EXPECT_TRUE(status.mouse);
  EXPECT_TRUE(status.keyboard);
  EXPECT_TRUE(status.key_repeats) << status.problem;
  EXPECT_EQ(status.problem, "");
}

TEST_F(InputWatcherX11, ButtonPressesAreCountedNotReleasesWheelOrMotion) {
  struct Case {
    const char* xdotool;
    std::uint32_t mouse;
  } cases[] = {
      {"click 1", 1},
      {"click --repeat 2 --delay 60 1", 2},
      {"click 8", 1},  // an extra button
      {"click 4 click 5 click 6 click 7", 0},
      {"mousemove 10 10 mousemove 400 300 mousemove_relative 5 5", 0},
      {"mousedown 1", 1},
      {"mouseup 1", 0},
  };
  for (const auto& c : cases) {
    run(std::string("xdotool ") + c.xdotool);
    settle();
    const auto counts = counters.take();
    EXPECT_EQ(counts.mouse, c.mouse) << c.xdotool;
    EXPECT_EQ(counts.keyboard, 0u) << c.xdotool;
  }
}

TEST_F(InputWatcherX11, KeyPressesCountEveryAutomaticRepeat) {
  run("xdotool key x");
  settle();
  auto counts = counters.take();
  EXPECT_EQ(counts.keyboard, 1u);
  EXPECT_EQ(counts.mouse, 0u);

  // Held for a second at 200 ms delay and 30 repeats/s: the press and about 24 repeats.
  run("xdotool keydown x && sleep 1 && xdotool keyup x");
  settle();
  counts = counters.take();
  EXPECT_GE(counts.keyboard, 15u);
  EXPECT_LE(counts.keyboard, 40u);

  // Two reads with nothing between them: the second is empty.
  counts = counters.take();
  EXPECT_EQ(counts.keyboard, 0u);
  EXPECT_EQ(counts.mouse, 0u);
}

// Another client holds an active grab, as an open menu, a drag or a window move does: the
// X server sends raw events during grabs only to clients that announced XInput 2.2.
TEST_F(InputWatcherX11, ClicksAndKeysCountWhileAnotherClientHoldsAGrab) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c, window);
  xcb_flush(c);
  xcb_grab_pointer_reply_t* pointer = nullptr;
  ASSERT_TRUE(eventually([&] {
    std::free(pointer);
    pointer = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, window, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                         XCB_CURRENT_TIME),
        nullptr);
    return pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
  }));
  std::free(pointer);
  auto* keyboard = xcb_grab_keyboard_reply(
      c,
      xcb_grab_keyboard(c, 0, window, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  ASSERT_TRUE(keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(keyboard);

  run("xdotool click 1 click 8 key x");
  settle();
  const auto counts = counters.take();
  EXPECT_EQ(counts.mouse, 2u);
  EXPECT_EQ(counts.keyboard, 1u);
  xcb_disconnect(c);
}

// --- The X server must never wait on us, nor we on it. ---

// Key presses through XTEST from a connection of the test's own; keycode 53 is "x".
void press_keys(int count) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    xcb_test_fake_input(c, XCB_KEY_PRESS, 53, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, 53, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (i % 500 == 499) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Whether a new, ordinary client is connected and answered within a few seconds.
bool others_are_served() {
  auto answered = std::make_shared<std::promise<bool>>();
  auto result = answered->get_future();
  std::thread([answered] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    answered->set_value(reply != nullptr);
    std::free(reply);
    xcb_disconnect(c);
  }).detach();
  return result.wait_for(5s) == std::future_status::ready && result.get();
}

// Another program using RECORD beside us, reading its data connection on a thread.
class OtherRecorder {
 public:
  OtherRecorder() : control_(xcb_connect(nullptr, nullptr)), data_(xcb_connect(nullptr, nullptr)) {
    context_ = xcb_generate_id(control_);
    xcb_record_range_t range{};
    range.device_events.first = XCB_KEY_PRESS;
    range.device_events.last = XCB_KEY_PRESS;
    const xcb_record_client_spec_t everyone = XCB_RECORD_CS_ALL_CLIENTS;
    std::free(xcb_request_check(control_, xcb_record_create_context_checked(
                                              control_, context_, 0, 1, 1, &everyone, &range)));
    const auto cookie = xcb_record_enable_context(data_, context_);
    thread_ = std::thread([this, cookie] {
      while (auto* reply = xcb_record_enable_context_reply(data_, cookie, nullptr)) {
        const auto* bytes = xcb_record_enable_context_data(reply);
        const int length = xcb_record_enable_context_data_length(reply);
        if (reply->category == 0 /* from the server */)
          for (int at = 0; at + 32 <= length; at += 32)
            if ((bytes[at] & 0x7f) == XCB_KEY_PRESS) ++keys;
        const bool end = reply->category == 5 /* end of data */;
        std::free(reply);
        if (end) break;
      }
    });
  }
  ~OtherRecorder() {
    xcb_record_disable_context(control_, context_);
    xcb_record_free_context(control_, context_);
    std::free(xcb_get_input_focus_reply(control_, xcb_get_input_focus(control_), nullptr));
    thread_.join();
    xcb_disconnect(data_);
    xcb_disconnect(control_);
  }
  std::atomic<int> keys{0};

 private:
  xcb_connection_t* control_;
  xcb_connection_t* data_;
  std::uint32_t context_ = 0;
  std::thread thread_;
};

TEST(InputWatcherX11Record, ASecondRecordClientBesideUs) {
  InputCounters counters;
  auto watcher = start_x11_input_watcher(counters);
  ASSERT_TRUE(watcher->status().key_repeats) << watcher->status().problem;
  OtherRecorder other;
  settle();
  counters.take();
  press_keys(400);
  std::uint32_t ours = 0;
  EXPECT_TRUE(eventually([&] {
    ours += counters.take().keyboard;
    return ours >= 400 && other.keys >= 400;
  })) << ours
      << " " << other.keys;
  EXPECT_EQ(ours, 400u);
  EXPECT_TRUE(others_are_served());
}

// The watcher in a process of its own (native/tests/input_count_tool.cpp).
class CountTool {
 public:
  CountTool() {
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    posix_spawn_file_actions_addclose(&actions, to[1]);
    posix_spawn_file_actions_addclose(&actions, from[0]);
    const std::string tool = tool_path();
    char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ), 0) << tool;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = fdopen(from[0], "r");
  }
  ~CountTool() {
    ::kill(pid, SIGCONT);
    ::close(in_);
    std::fclose(out_);
    ::waitpid(pid, nullptr, 0);
  }
  std::string line() {
    char buf[256] = {};
    return std::fgets(buf, sizeof buf, out_) ? std::string(buf) : std::string();
  }
  ActivityCounts take() {
    [[maybe_unused]] auto n = ::write(in_, "take\n", 5);
    ActivityCounts counts;
    std::sscanf(line().c_str(), "%u %u", &counts.mouse, &counts.keyboard);
    return counts;
  }
  pid_t pid = -1;

 private:
  static std::string tool_path() {
    char path[4096] = {};
    const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/') + 1) + "velmora-input-count";
  }
  int in_ = -1;
  FILE* out_ = nullptr;
};

// Our data connection is not read for a while (the program stopped, swapped out, paused
// in a debugger) while keys keep coming: the server keeps serving everyone else, and what
// it held for us is counted once we read again.
TEST(InputWatcherX11Record, OurDataConnectionUnreadForAWhile) {
  CountTool tool;
  ASSERT_EQ(tool.line(), "ready 1 1 1\n");
  tool.take();
  ASSERT_EQ(::kill(tool.pid, SIGSTOP), 0);
  press_keys(3000);
  EXPECT_TRUE(others_are_served());
  ASSERT_EQ(::kill(tool.pid, SIGCONT), 0);
  std::uint32_t keys = 0;
  EXPECT_TRUE(eventually([&] {
    keys += tool.take().keyboard;
    return keys >= 3000;
  }));
  EXPECT_EQ(keys, 3000u);
}

// A display that accepts connections and never answers, like a server that serves nobody.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (number_ = 400; number_ < 500; ++number_)
      if (::access(path().c_str(), F_OK) != 0) break;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentDisplay() {
    ::close(fd_);
    ::unlink(path().c_str());
  }
  std::string name() const { return ":" + std::to_string(number_); }

 private:
  std::string path() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
  int number_ = 400;
  int fd_ = -1;
};

TEST(InputWatcherX11Bounds, AServerThatNeverAnswersHoldsNobodyUp) {
  SilentDisplay silent;
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", silent.name().c_str(), 1);
  // Started, asked and ended on a thread of its own, so that a hang fails the test instead
  // of stopping it.
  auto finished = std::make_shared<std::promise<InputWatchStatus>>();
  auto result = finished->get_future();
  std::thread([finished] {
    static InputCounters counters;
    auto watcher = start_x11_input_watcher(counters);
    auto status = watcher->status();
    watcher.reset();
    finished->set_value(status);
  }).detach();
  const bool done = result.wait_for(20s) == std::future_status::ready;
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(done);
  const auto status = result.get();
  EXPECT_FALSE(status.mouse);
  EXPECT_FALSE(status.keyboard);
  EXPECT_NE(status.problem, "");
}

// XWayland may come up after the watcher starts, or go away and come back: counting starts
// once the display answers, and again after it returns.
TEST(InputWatcherX11Bounds, ADisplayThatComesLateOrComesBackIsCounted) {
  int number = 450;
  while (number < 550 && ::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0)
    ++number;
  const std::string late = ":" + std::to_string(number);
  const std::string display = std::getenv("DISPLAY");
  const auto start_server = [&] {
    run("Xvfb " + late + " -nolisten tcp >/dev/null 2>&1 & echo $! >/tmp/velmora-late-x" +
        late.substr(1));
  };
  const auto stop_server = [&] {
    run("kill $(cat /tmp/velmora-late-x" + late.substr(1) + ") && sleep 0.5");
  };
  ::setenv("DISPLAY", late.c_str(), 1);
  InputCounters counters;
  auto watcher = start_x11_input_watcher(counters);
  const auto counting = [&] {
    auto status = watcher->status_now();
    return status && status->mouse && status->keyboard;
  };
  EXPECT_FALSE(watcher->status().mouse);
  start_server();
  EXPECT_TRUE(eventually(counting, 15s)) << "not counting once the display is up";
  run("DISPLAY=" + late + " xdotool key a key b");
  std::uint32_t keys = 0;
  EXPECT_TRUE(eventually([&] { return (keys += counters.take().keyboard) >= 2; }));

  stop_server();
  EXPECT_TRUE(eventually([&] { return !counting(); }));
  start_server();
  EXPECT_TRUE(eventually(counting, 15s)) << "not counting after the display came back";
  watcher.reset();
  stop_server();
  ::setenv("DISPLAY", display.c_str(), 1);
}

TEST(IdleClockX11, SmallAfterInputAndGrowingAfter) {
  auto idle = make_x11_idle_clock();
  run("xdotool mousemove 200 200 key y");
  const auto fresh = idle->idle_ms();
  EXPECT_LT(fresh, 1000u);
  std::this_thread::sleep_for(1500ms);
  const auto later = idle->idle_ms();
  EXPECT_GE(later, 1400u);
  EXPECT_GE(later, fresh + 1000);
}

// A window of this test's own, so that its properties can be anything.
class OwnWindow {
 public:
  OwnWindow() : connection_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 50, 50, 300, 200,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
  }
  ~OwnWindow() { xcb_disconnect(connection_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  void set(xcb_window_t on, const char* name, xcb_atom_t type, int format, const void* data,
           std::uint32_t length) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, on, atom(name), type, format, length,
                        data);
    sync();
  }
  void set_text(const char* name, const std::string& text) {
    set(window_, name, atom("UTF8_STRING"), 8, text.data(), text.size());
  }
  void remove(const char* name) {
    xcb_delete_property(connection_, window_, atom(name));
    sync();
  }
  void map() {
    xcb_map_window(connection_, window_);
    sync();
  }
  void destroy() {
    xcb_destroy_window(connection_, window_);
    sync();
  }
  // What a window manager would write; read at once, before openbox writes its own.
  void claim_active(xcb_window_t window) {
    set(screen_->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, 32, &window, 1);
  }
  xcb_window_t active() {
    auto* reply =
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, 0, screen_->root,
                                                atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
                               nullptr);
    xcb_window_t window = XCB_WINDOW_NONE;
    if (reply && xcb_get_property_value_length(reply) >= 4)
      window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return window;
  }
  void sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  xcb_window_t id() const { return window_; }

 private:
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  xcb_window_t window_;
};

std::string own_program() {
  char path[4096] = {};
  const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(exe.rfind('/') + 1);
}

TEST(ForegroundWindowX11, TitleAndProgramOfAnotherProgramsWindow) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execlp("xmessage", "xmessage", "-title", "Quarterly report - Notes", "hello", nullptr);
    ::_exit(127);
  }
  auto foreground = make_x11_foreground_window();
  Result<WindowInfo> info = make_error("not asked");
  EXPECT_TRUE(eventually([&] {
    info = foreground->current();
    return info && info->title == "Quarterly report - Notes";
  })) << (info ? info->title : info.error().message);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->process_name, "xmessage");

  // The window and its program go away between the window manager's note and our question.
  OwnWindow helper;
  const xcb_window_t gone = helper.active();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::this_thread::sleep_for(200ms);
  helper.claim_active(gone);
  info = foreground->current();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Unknown");
  EXPECT_EQ(info->process_name, "unknown");
}

TEST(ForegroundWindowX11, OwnWindowLongTitlePidFromXResOwnerGone) {
  auto foreground = make_x11_foreground_window();
  OwnWindow window;
  std::string title = "caf\xC3\xA9 \xFF ";
  title += std::string(600, 't');
  window.set_text("_NET_WM_NAME", title);
  window.map();
  run("xdotool windowactivate --sync " + std::to_string(window.id()));
  Result<WindowInfo> info = make_error("not asked");
  ASSERT_TRUE(eventually([&] {
    info = foreground->current();
    return info && info->title.starts_with("caf");
  }));
  // 511 characters: "café", the replaced byte and the blanks, then the t's.
  EXPECT_EQ(info->title, "caf\xC3\xA9 \xEF\xBF\xBD " + std::string(511 - 7, 't'));
  // No _NET_WM_PID: the server says which local client made the window.
  EXPECT_EQ(info->process_name, own_program());

  // A window whose owner has ended and which has no title.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::uint32_t gone_pid = static_cast<std::uint32_t>(gone);
  window.set(window.id(), "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &gone_pid, 1);
  window.remove("_NET_WM_NAME");
  window.remove("WM_NAME");
  info = foreground->current();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Unknown");
  EXPECT_EQ(info->process_name, "unknown");

  window.claim_active(XCB_WINDOW_NONE);
  info = foreground->current();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, "No foreground window");
}

// Xt, Motif and xterm name their windows only by WM_NAME, in compound text when the title
// is not Latin-1: its character-set switches must not reach the usage names.
TEST(ForegroundWindowX11, CompoundTextTitleIsReadAsText) {
  auto foreground = make_x11_foreground_window();
  OwnWindow window;
  window.remove("_NET_WM_NAME");
  // "Invoice draft — café 日本 notes": a UTF-8 segment, Latin-1 in the right half, JIS X 0208.
  const std::string compound =
      "Invoice draft \x1b%G\xe2\x80\x94\x1b%@ caf\xe9 \x1b$(BF|K\\\x1b(B notes";
  window.set(window.id(), "WM_NAME", window.atom("COMPOUND_TEXT"), 8, compound.data(),
             static_cast<std::uint32_t>(compound.size()));
  window.map();
  run("xdotool windowactivate --sync " + std::to_string(window.id()));
  Result<WindowInfo> info = make_error("not asked");
  EXPECT_TRUE(eventually([&] {
    info = foreground->current();
    return info && info->title.starts_with("Invoice");
  })) << (info ? info->title : info.error().message);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Invoice draft \xe2\x80\x94 caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac notes");
}

TEST(ForegroundWindowX11, WatchTellsATitleChangeWithoutBeingAsked) {
  std::vector<Json> told;
  ForegroundWindowWatch watch(make_x11_foreground_window(),
                              [&](const Json& answer) { told.push_back(answer); });
  OwnWindow window;
  window.set_text("_NET_WM_NAME", "First draft");
  window.map();
  run("xdotool windowactivate --sync " + std::to_string(window.id()));
  Json started;
  ASSERT_TRUE(eventually([&] {
    started = watch.start();
    return started["window"].value("title", "") == "First draft";
  })) << started.dump();
  EXPECT_EQ(started["watching"], true);

  told.clear();
  window.set_text("_NET_WM_NAME", "Second draft");
  EXPECT_TRUE(eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return !told.empty() && told.back().value("title", "") == "Second draft";
  })) << (told.empty() ? "nothing told" : told.back().dump());
  EXPECT_EQ(told.size(), 1u);
  watch.stop();
}

// org.freedesktop.ScreenSaver on the test's session bus, served from a thread of its own.
class FakeScreenSaver {
 public:
  FakeScreenSaver() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.ScreenSaver'>"
          "<method name='GetActive'><arg type='b' direction='out'/></method>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
              GDBusMethodInvocation* invocation, gpointer self) {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(b)", static_cast<FakeScreenSaver*>(self)->active.load()));
          },
          nullptr,
          nullptr,
          {}};
      const guint object =
          g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver",
                                            node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      ready_ = true;
      g_main_loop_run(loop_);
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_node_info_unref(node);
      g_object_unref(bus);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    eventually([this] { return ready_.load(); });
  }
  ~FakeScreenSaver() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::atomic<bool> active{false};

 private:
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A screensaver that merely becomes active may only blank the screen: it is a lock only where
// it is the desktop's lock screen. Without an X display the answer is still the session's.
TEST(WorkstationLockDesktop, ScreensaverCountsOnlyWhereItIsTheLockScreenAndNoDisplayIsNoLock) {
  auto plain = make_desktop_workstation_lock(false);
  auto kde = make_desktop_workstation_lock(true);
  EXPECT_FALSE(plain->locked());  // no screen saver, no logind session here
  {
    FakeScreenSaver saver;
    EXPECT_FALSE(kde->locked());
    saver.active = true;
    EXPECT_FALSE(plain->locked());
    EXPECT_TRUE(kde->locked());
    saver.active = false;
    EXPECT_FALSE(kde->locked());
  }

  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4095", 1);
  auto headless = make_desktop_workstation_lock(false);
  EXPECT_FALSE(headless->locked());
  auto idle = make_x11_idle_clock();
  EXPECT_EQ(idle->idle_ms(), 0u);
  ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace velmora
