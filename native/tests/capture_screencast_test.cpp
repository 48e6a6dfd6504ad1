// Runs in a headless mutter session with PipeWire and WirePlumber (wayland-session.sh mutter,
// with_pipewire.sh): mutter's own ScreenCast interface records its virtual monitor
// (1920x1080) into a real PipeWire stream. The frame reader is tested on that stream
// directly; the portal handshake against a small ScreenCast portal of our own on the
// session bus, which hands out a real PipeWire connection and mutter's node, so the frames
// behind it are real too. Skipped without a Wayland session.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture_commands.hpp"
#include "mutter_screencast.hpp"
#include "pattern_window.hpp"
#include "pipewire_frames.hpp"
#include "png_codec.hpp"
#include "velmora/core/base64.hpp"

namespace velmora {
namespace {

using testing::kQuadH;
using testing::kQuadrants;
using testing::kQuadW;
using testing::run_pattern_window;

// Forks a child that re-executes this same test binary with --pattern-window, so main runs
// run_pattern_window there instead of the tests; the destructor stops and reaps that child. The
// constructor returns at once without waiting for the window to map, so the caller must poll for
// it, as the frame test does.
class PatternWindow {
 public:
  PatternWindow() {
    // In the child fork returns 0; in the parent pid_ holds the child's pid, or -1 if fork failed,
    // and the destructor only signals a positive pid.
    pid_ = fork();
    if (pid_ == 0) {
      // /proc/self/exe resolves to the running binary, so the child starts the same test
      // executable rather than some other program.
      const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
      execl(exe.c_str(), exe.c_str(), "--pattern-window", static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit leaves without running the parent's atexit handlers
      // or flushing gtest's copied state in the child.
      _exit(127);
    }
  }
  ~PatternWindow() {
    if (pid_ > 0) {
      // SIGTERM, then waitpid blocks until the child has exited, so no zombie or stray window is
      // left for the next test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Copying is deleted so two objects can never signal and reap the same pid.
  PatternWindow(const PatternWindow&) = delete;
  PatternWindow& operator=(const PatternWindow&) = delete;

 private:
  pid_t pid_ = -1;
};

// Reads the RGB of pixel (x, y) from row-major RGBA data of 4 bytes per pixel with no row padding,
// dropping alpha; for example, x=2, y=1 in a 1920-wide image starts at byte (1*1920+2)*4 = 7688.
// There is no bounds check, so callers keep x below width and y below height.
std::array<std::uint8_t, 3> rgb(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]};
}

// Where the pattern's first quadrant starts, when the whole pattern is in the image.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_pattern(const RgbaImage& img) {
  // Tries every top-left corner at which a full 2x2 grid of quadrants still fits, so it finds
  // nothing when the image is smaller than 2*kQuadW by 2*kQuadH.
  for (std::uint32_t y = 0; y + 2 * kQuadH <= img.height; ++y)
    for (std::uint32_t x = 0; x + 2 * kQuadW <= img.width; ++x) {
      // A cheap reject: only a pixel with quadrant 0's colour can start the pattern.
      if (rgb(img, x, y) != kQuadrants[0]) continue;
      bool all = true;
      // Samples the centre of each quadrant, where i%2 picks the column and i/2 the row (0
      // top-left, 1 top-right, 2 bottom-left, 3 bottom-right), and stops at the first mismatch.
      for (int i = 0; i < 4 && all; ++i)
        all = rgb(img, x + static_cast<std::uint32_t>((i % 2) * kQuadW + kQuadW / 2),
                  y + static_cast<std::uint32_t>((i / 2) * kQuadH + kQuadH / 2)) ==
              kQuadrants[static_cast<std::size_t>(i)];
      // The first match in row-major scan order wins.
      if (all) return std::pair{x, y};
    }
  return std::nullopt;
}

TEST(PipeWireFrames, OneRealFrameOfMutterMonitorWithOurWindowInIt) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session";
  // A node id of 0 is what this test treats as mutter having announced no stream.
  const std::uint32_t node = mutter_monitor_node();
  ASSERT_NE(node, 0u) << "mutter announced no PipeWire stream";
  PatternWindow window;
  // Passed to the reader as its abandon flag; nothing in this test ever sets it, so each read ends
  // by a frame, an error or its timeout.
  std::atomic<bool> abandoned = false;
  // The window maps in its own time: read frames until it shows (a few seconds at most).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
  RgbaImage last;
  // At most 20 rounds, each reading one frame with a 5 s limit and then sleeping 250 ms on a miss;
  // the loop ends as soon as the pattern is found.
  for (int attempt = 0; attempt < 20 && !at; ++attempt) {
    auto frames =
        read_pipewire_frames(pipewire_socket(), {node}, std::chrono::seconds(5), abandoned);
    ASSERT_TRUE(frames.ok()) << frames.error().message;
    ASSERT_EQ(frames->size(), 1u);
    // The last frame is kept so the black check and the optional PNG dump still have an image when
    // the pattern never appears.
    last = std::move(frames->front());
    ASSERT_EQ(last.width, 1920u);
    ASSERT_EQ(last.height, 1080u);
    at = find_pattern(last);
    if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Checked on the last frame whether or not the pattern was found, so a black monitor is reported
  // on its own.
  EXPECT_FALSE(is_all_black(last));
  EXPECT_TRUE(at.has_value()) << "the pattern window is not in the frame";
  // To look at the frame: VELMORA_SCREENCAST_FRAME=/path/frame.png.
  if (const char* keep = std::getenv("VELMORA_SCREENCAST_FRAME"); keep && *keep) {
    auto png = png::encode_rgba(last);
    ASSERT_TRUE(png.ok());
    std::ofstream(keep, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
  }
}

TEST(PipeWireFrames, ANodeThatDoesNotExistIsAPlainErrorInBoundedTime) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session";
  std::atomic<bool> abandoned = false;
  const auto start = std::chrono::steady_clock::now();
  auto frames =
      read_pipewire_frames(pipewire_socket(), {987654}, std::chrono::seconds(2), abandoned);
  ASSERT_FALSE(frames.ok());
  EXPECT_FALSE(frames.error().message.empty());
  // The reader's limit is 2 s, and twice that is allowed as margin for connection setup and
  // teardown.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A connection whose far end is gone answers with an error, not a hang.
  int pair[2];
  // Closing one end of a connected pair gives a socket whose peer is already gone; SOCK_CLOEXEC
  // keeps it out of any child started by exec.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  // UniqueFd takes ownership of pair[0], so the test does not close it itself.
  auto closed = read_pipewire_frames(UniqueFd(pair[0]), {1}, std::chrono::seconds(2), abandoned);
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(closed.error().message.empty());
}

// ---- A ScreenCast portal of our own, on its own connection and thread. ----

const char* const kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";
// A Session object that has only Close is registered for each CreateSession so the tests can count
// how many sessions the client closed.
const char* const kSessionXml = R"(<node>
  <interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>)";

// Serves the ScreenCast (and optionally Screenshot) portal on the session bus from its own thread,
// main context and connection, after claiming org.freedesktop.portal.Desktop. Tests steer Start
// through Script and read what the client sent through Seen; both are shared with the serving
// thread under mutex_.
class FakeScreenCastPortal {
 public:
  // What the person does at Start, and what the portal saw.
  struct Script {
    // When true, Start answers with response code 1 and no streams.
    bool refuse = false;
    // Restore token handed back by Start; an empty string sends none.
    std::string next_token;
    // PipeWire node id put in the single stream that Start reports.
    std::uint32_t node = 0;
  };
  // The counters persist for the portal's lifetime; the optional fields are cleared at each
  // SelectSources, so they describe only the latest request.
  struct Seen {
    int shots = 0;
    int starts = 0;
    int closed_sessions = 0;
    // Empty when the client left that option out.
    std::optional<std::uint32_t> persist_mode, types, cursor_mode;
    std::optional<std::string> restore_token;
  };

  // With `screenshot`, the Screenshot interface too, which answers with a solid image.
  explicit FakeScreenCastPortal(bool screenshot = false) : screenshot_(screenshot) {
    // The thread starts first, then the constructor blocks until run has finished trying to claim
    // the name, so owns_name is final once construction returns.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // The predicate covers both spurious wakeups and a notify that came before the wait began.
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeScreenCastPortal() {
    // loop_ is assigned in run before ready_ is set, and the constructor waited for ready_, so it
    // is never null here; quitting from this thread wakes the loop, and join waits for run's
    // teardown.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  FakeScreenCastPortal(const FakeScreenCastPortal&) = delete;
  FakeScreenCastPortal& operator=(const FakeScreenCastPortal&) = delete;

  bool owns_name() const { return owns_; }
  // Start copies the script under the same lock, so a Start in flight sees either the whole old
  // script or the whole new one.
  void set(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Returns a copy, a snapshot that later calls do not change.
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // Pushing the private context as this thread's default makes the connection dispatch its
    // callbacks on this thread's loop, not on the test thread's default context.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection rather than the shared session bus singleton: closing it at teardown
    // releases the well-known name without touching the connection the capture code uses in the
    // same process. MESSAGE_BUS_CONNECTION makes it register with the bus and get its own unique
    // name. Failures here are not checked.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    portal_info_ = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    session_info_ = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
    // Method calls go to on_call and property reads to on_property; properties are read-only, so
    // there is no setter.
    static const GDBusInterfaceVTable vtable = {&on_call, &on_property, nullptr, {}};
    // interfaces[0] is ScreenCast and interfaces[1] is Screenshot, in the order of kPortalXml;
    // Screenshot is served only when the portal is built with screenshot.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                      portal_info_->interfaces[0], &vtable, this, nullptr, nullptr);
    if (screenshot_)
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                        portal_info_->interfaces[1], &vtable, this, nullptr,
                                        nullptr);
    // RequestName with flag 4 (do not queue) replies 1 only when this connection becomes the
    // primary owner; up to 20 tries 100 ms apart give about two seconds, and a failed call leaves
    // code unchanged.
    guint32 code = 0;
    // A portal of an earlier suite may still be letting the name go.
    for (int i = 0; i < 20 && code != 1; ++i) {
      if (i > 0) g_usleep(100000);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
      }
    }
    {
      // owns_ and ready_ are written together under the lock before the notify, so the constructor
      // never sees ready_ without owns_.
      std::lock_guard lock(mutex_);
      owns_ = code == 1;
      ready_ = true;
    }
    ready_cv_.notify_all();
    // Serves calls until the destructor quits the loop, then frees everything in reverse order of
    // creation.
    g_main_loop_run(loop_);
    // Closing the connection drops the name, so the next portal, in this suite or another, can
    // claim it.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(portal_info_);
    g_dbus_node_info_unref(session_info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Every Screenshot property read answers 2; on ScreenCast, version answers 4 and both other
  // properties answer 7.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                               const gchar* name, GError**, gpointer) {
    if (std::strcmp(iface, "org.freedesktop.portal.Screenshot") == 0)
      return g_variant_new_uint32(2);
    if (std::strcmp(name, "version") == 0) return g_variant_new_uint32(4);
    return g_variant_new_uint32(7);
  }

  // Builds the request object path from the caller's unique name without its leading ':' and with
  // dots turned into underscores, plus its handle_token, or "t" when absent; for example, sender
  // ":1.42" with handle_token "abc" gives .../request/1_42/abc, a path the client can compute and
  // watch before it calls.
  static std::string request_path(const gchar* sender, GVariant* options) {
    std::string unique = sender + 1;
    std::replace(unique.begin(), unique.end(), '.', '_');
    const gchar* token = "t";
    // "&s" borrows the string from options, which stays valid until the caller unrefs options
    // after the path is built.
    g_variant_lookup(options, "handle_token", "&s", &token);
    return "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
  }

  // The signal is addressed to the caller alone; results must be floating, since the "@" in the
  // format takes it over.
  void respond(const gchar* sender, const std::string& path, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(bus_, sender, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<FakeScreenCastPortal*>(data);
    // Every method except OpenPipeWireRemote ends this builder into its Response.
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // Screenshot writes a 1920x1080 PNG whose bytes are all 0x60, alpha included, to a per-pid
    // file, returns the request path and then answers with that file's URI.
    if (std::strcmp(method, "Screenshot") == 0) {
      GVariant* options = g_variant_get_child_value(params, 1);
      {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.shots;
      }
      RgbaImage solid;
      solid.width = 1920;
      solid.height = 1080;
      solid.pixels.assign(std::size_t{1920} * 1080 * 4, 0x60);
      const std::string file = "/tmp/velmora-fake-shot-" + std::to_string(::getpid()) + ".png";
      auto png = png::encode_rgba(solid);
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()),
                 static_cast<std::streamsize>(png->size()));
      const std::string path = request_path(sender, options);
      // The method reply goes out before the Response signal on the same connection, so the client
      // has its request handle before the answer arrives.
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
      g_variant_builder_add(&results, "{sv}", "uri",
                            g_variant_new_string(("file://" + file).c_str()));
      self->respond(sender, path, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (std::strcmp(method, "CreateSession") == 0) {
      GVariant* options = g_variant_get_child_value(params, 0);
      // Defaults to "s" when the client sends no session_handle_token.
      const gchar* token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      std::string unique = sender + 1;
      std::replace(unique.begin(), unique.end(), '.', '_');
      const std::string session = "/org/freedesktop/portal/desktop/session/" + unique + "/" + token;
      // A capture-less lambda converts to a plain function pointer, so one static table serves
      // every session; the portal itself arrives as user data, and each Close bumps
      // closed_sessions and returns an empty reply.
      static const GDBusInterfaceVTable session_vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* close, gpointer d) {
            auto* portal = static_cast<FakeScreenCastPortal*>(d);
            {
              std::lock_guard lock(portal->mutex_);
              ++portal->seen_.closed_sessions;
            }
            g_dbus_method_invocation_return_value(close, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      // One object per session path; registering a path that is already taken fails, and the
      // result is not checked.
      g_dbus_connection_register_object(self->bus_, session.c_str(),
                                        self->session_info_->interfaces[0], &session_vtable, self,
                                        nullptr, nullptr);
      const std::string path = request_path(sender, options);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
      self->respond(sender, path, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (std::strcmp(method, "SelectSources") == 0) {
      GVariant* options = g_variant_get_child_value(params, 1);
      {
        std::lock_guard lock(self->mutex_);
        Seen& seen = self->seen_;
        // Clears the option fields left by an earlier SelectSources while keeping the three
        // counters.
        seen = Seen{seen.shots, seen.starts, seen.closed_sessions, {}, {}, {}, {}};
        guint32 value = 0;
        // Each lookup writes value only when the key is present with type u, so a missing option
        // leaves its field empty.
        if (g_variant_lookup(options, "persist_mode", "u", &value)) seen.persist_mode = value;
        if (g_variant_lookup(options, "types", "u", &value)) seen.types = value;
        if (g_variant_lookup(options, "cursor_mode", "u", &value)) seen.cursor_mode = value;
        const gchar* restore = nullptr;
        if (g_variant_lookup(options, "restore_token", "&s", &restore))
          seen.restore_token = restore;
      }
      const std::string path = request_path(sender, options);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
      // SelectSources always succeeds, with an empty result dictionary.
      self->respond(sender, path, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (std::strcmp(method, "Start") == 0) {
      GVariant* options = g_variant_get_child_value(params, 2);
      Script script;
      {
        std::lock_guard lock(self->mutex_);
        ++self->seen_.starts;
        // The script is copied under the lock so the reply and the signal go out without holding
        // it.
        script = self->script_;
      }
      const std::string path = request_path(sender, options);
      g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
      // Unless refusing, reports one stream for script.node at position 0,0, size 1920x1080,
      // source_type 1, plus the restore token when one is set.
      if (!script.refuse) {
        GVariantBuilder streams, props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", 1920, 1080));
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(1));
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        g_variant_builder_add(&streams, "(u@a{sv})", script.node, g_variant_builder_end(&props));
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        if (!script.next_token.empty())
          g_variant_builder_add(&results, "{sv}", "restore_token",
                                g_variant_new_string(script.next_token.c_str()));
      }
      // In portal responses, code 0 means success and 1 means the user cancelled; a refusal
      // therefore carries empty results.
      self->respond(sender, path, script.refuse ? 1 : 0, g_variant_builder_end(&results));
      g_variant_unref(options);
    } else if (std::strcmp(method, "OpenPipeWireRemote") == 0) {
      // This branch sends no Response, so the builder is cleared instead of ended.
      g_variant_builder_clear(&results);
      UniqueFd socket = pipewire_socket();
      GUnixFDList* fds = g_unix_fd_list_new();
      // The fd list keeps its own duplicate of the descriptor, so socket can close its copy when
      // this branch returns; handle 0 in the reply is the index into that list.
      g_unix_fd_list_append(fds, socket.get(), nullptr);
      g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), fds);
      g_object_unref(fds);
      return;
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* portal_info_ = nullptr;
  GDBusNodeInfo* session_info_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool owns_ = false;
  bool screenshot_ = false;
  Script script_;
  Seen seen_;
};

// Yields the system time truncated to nanoseconds each time it is called.
CaptureClock now_clock() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

// Base64-decodes and PNG-decodes a record's image_data; a failure is recorded as a non-fatal test
// failure and gives an empty image, so the test carries on.
RgbaImage decoded(const Json& record) {
  auto bytes = base64::decode(record.at("image_data").get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  auto img = png::decode_rgba(*bytes, 1u << 27);
  EXPECT_TRUE(img.ok());
  return img.ok() ? *img : RgbaImage{};
}

// One fake portal and one temporary data home per suite, shared by its tests; without Wayland
// SetUpTestSuite returns early and portal_ stays null, and SetUp skips before it is used.
class ScreenCastPortal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("WAYLAND_DISPLAY")) return;
    // The application data (and so the token's folder) of a fresh user.
    data_home_ = std::filesystem::temp_directory_path() /
                 ("velmora-screencast-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_home_);
    // Set before the portal and any capture object exist, so the restore token is written under
    // the fresh data home.
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    portal_ = new FakeScreenCastPortal();
  }
  static void TearDownTestSuite() {
    delete portal_;
    portal_ = nullptr;
    std::filesystem::remove_all(data_home_);
  }
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session";
    // Fails when the name stayed with another owner after all retries.
    ASSERT_TRUE(portal_->owns_name()) << "another portal runs on this bus";
    node_ = mutter_monitor_node();
    ASSERT_NE(node_, 0u);
  }
  static std::filesystem::path token_file() {
    return data_home_ / "com.nordvane.velmora" / "portal" / "screencast-restore-token";
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline FakeScreenCastPortal* portal_ = nullptr;
  static inline std::filesystem::path data_home_;
  std::uint32_t node_ = 0;
};

// The app's own wiring: a portal that offers ScreenCast and no Screenshot is captured
// through ScreenCast; one consent, then the kept token is sent and no question follows.
TEST_F(ScreenCastPortal, OneConsentThenTheKeptTokenIsSentBack) {
  // Without a token, consent starts as "not_asked".
  std::filesystem::remove(token_file());
  // Fields in order: refuse, next_token, node.
  portal_->set({false, "token-one", node_});
  // The portal outlives single tests, so closed sessions are counted from this baseline.
  const int closed = portal_->seen().closed_sessions;
  auto desktop = make_desktop_screen_capture();
  const CaptureAccess before = desktop.access->access();
  EXPECT_EQ(before.mechanism, "ScreenCast portal");
  EXPECT_EQ(before.consent, "not_asked");

  auto record = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->at("width"), 1920);
  EXPECT_EQ(record->at("height"), 1080);
  EXPECT_FALSE(is_all_black(decoded(*record)));
  auto seen = portal_->seen();
  // These pin the exact SelectSources options the client sends on a first capture without a token.
  EXPECT_EQ(seen.persist_mode, 2u);
  EXPECT_EQ(seen.types, 1u);
  EXPECT_EQ(seen.cursor_mode, 1u);
  EXPECT_FALSE(seen.restore_token.has_value());
  // Each capture must close its session once it has its frame.
  EXPECT_EQ(seen.closed_sessions, closed + 1) << "the session outlived the capture";
  ASSERT_TRUE(std::filesystem::exists(token_file()));
  EXPECT_EQ(read(token_file()), "token-one");
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(desktop.access->access().consent, "granted");

  // The next capture sends the token back; the portal's new one replaces it.
  portal_->set({false, "token-two", node_});
  // One screen, since the fake reports exactly one stream.
  auto all = capture_all_screens(*desktop.capture, now_clock());
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].at("screen_index"), 0);
  seen = portal_->seen();
  // The second SelectSources carries the token saved by the first capture.
  EXPECT_EQ(seen.restore_token, "token-one");
  EXPECT_EQ(seen.closed_sessions, closed + 2);
  EXPECT_EQ(read(token_file()), "token-two");

  // A new run of the program finds the token and does not ask.
  auto next_run = make_desktop_screen_capture();
  // A fresh capture object reads the kept file and reports consent without any call to the portal.
  EXPECT_EQ(next_run.access->access().consent, "granted");
}

TEST_F(ScreenCastPortal, ARefusalIsAPlainErrorAndARefusedStateWithoutAskingAgain) {
  std::filesystem::remove(token_file());
  // Refuses, with no token to hand back.
  portal_->set({true, "", node_});
  const int closed = portal_->seen().closed_sessions;
  auto desktop = make_desktop_screen_capture();
  auto screens = desktop.capture->list_screens();
  ASSERT_TRUE(screens.ok()) << screens.error().message;
  auto image = desktop.capture->capture(screens->front());
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().message, "screen sharing was refused on the desktop");
  // Noted so the later capture can prove that Start was not called again.
  const int starts = portal_->seen().starts;
  EXPECT_EQ(portal_->seen().closed_sessions, closed + 1);

  const CaptureAccess access = desktop.access->access();
  EXPECT_EQ(access.mechanism, "ScreenCast portal");
  EXPECT_EQ(access.consent, "refused");
  EXPECT_FALSE(std::filesystem::exists(token_file()));

  // The bridge's fixed text, and no second question in the same run.
  auto record = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().message, "Failed to capture primary screen");
  EXPECT_EQ(portal_->seen().starts, starts);
}

// A GNOME desktop whose Screenshot portal keeps no answer in the permission store (none
// runs here, as with portals from before it kept them) would ask before every capture:
// after the first screenshot the facility moves to ScreenCast, which asks once.
TEST(ScreenshotPortalThatAsksEveryTime, TheNextCaptureGoesThroughScreenCast) {
  // Not in the fixture: it builds its own portal with Screenshot, which can claim the name once
  // the fixture's portal is gone, helped by the retry in run.
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no Wayland session";
  const std::uint32_t node = mutter_monitor_node();
  ASSERT_NE(node, 0u);
  const auto data =
      std::filesystem::temp_directory_path() / ("velmora-asks-" + std::to_string(::getpid()));
  // Overwrites XDG_DATA_HOME for the rest of the process.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  FakeScreenCastPortal portal(true);
  ASSERT_TRUE(portal.owns_name());
  portal.set({false, "token-after-screenshot", node});
  auto desktop = make_desktop_screen_capture();
  // With Screenshot offered, the first capture is made through it.
  EXPECT_EQ(desktop.access->access().mechanism, "xdg-desktop-portal Screenshot");
  EXPECT_EQ(desktop.access->access().consent, "not_asked");

  auto first = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_TRUE(first.ok()) << first.error().message;
  // One screenshot and no Start, after which the reported mechanism has switched to ScreenCast.
  EXPECT_EQ(portal.seen().shots, 1);
  EXPECT_EQ(portal.seen().starts, 0);
  EXPECT_EQ(desktop.access->access().mechanism, "ScreenCast portal");

  auto second = capture_primary_screen(*desktop.capture, now_clock());
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(portal.seen().shots, 1);
  // The second capture goes through ScreenCast alone, asking for a persistent grant.
  EXPECT_EQ(portal.seen().starts, 1);
  EXPECT_EQ(portal.seen().persist_mode, 2u);
  std::filesystem::remove_all(data);
}

// GNOME's own ScreenCast portal (with_gnome_screencast.sh): its chooser ("Screen Share",
// "Remember this selection" ticked) is answered once by a pointer through mutter's
// RemoteDesktop, at the places measured in this 1920x1080 session; the next capture
// starts from the kept token and nothing answers anything.
TEST(GnomeScreenCastPortal, OneAnsweredChooserThenSilentCaptures) {
  const char* input = std::getenv("VELMORA_GNOME_INPUT");
  // Runs only when both the GNOME screencast session and the input helper are given.
  if (!std::getenv("VELMORA_GNOME_SCREENCAST") || !input) GTEST_SKIP() << "not in a GNOME session";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-gnome-token-" + std::to_string(::getpid())) / "portal";
  // Clears leftovers so the first capture truly has no token.
  std::filesystem::remove_all(dir.parent_path());
  auto desktop = make_screencast_capture(dir);
  EXPECT_EQ(desktop.access->access().consent, "not_asked");

  std::atomic<bool> captured = false;
  // Stands in for the person: once a second, up to 60 times, clicks the measured spots until the
  // capture returns.
  std::thread person([&] {
    // The monitor's row, then Share; clicks before the dialog shows land on the desktop.
    const std::string answer = std::string("/usr/bin/python3 ") + input +
                               " click 960 580 sleep 0.3 click 1172 428 >/dev/null 2>&1";
    for (int i = 0; i < 60 && !captured; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The helper's exit status is ignored; a click that lands too early is simply repeated.
      if (!captured) (void)std::system(answer.c_str());
    }
  });
  auto first = capture_primary_screen(*desktop.capture, now_clock());
  // Atomic because the person thread polls it; setting it ends that thread's loop.
  captured = true;
  person.join();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->at("width"), 1920);
  EXPECT_EQ(first->at("height"), 1080);
  EXPECT_FALSE(is_all_black(decoded(*first)));
  const auto token = dir / "screencast-restore-token";
  ASSERT_TRUE(std::filesystem::exists(token));
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(desktop.access->access().consent, "granted");

  // No one answers now: a dialog would hold the capture until it is abandoned.
  auto later = make_screencast_capture(dir);
  captured = false;
  // Abandons the capture after 200 x 100 ms, about 20 s, or as soon as it returned; abandon is
  // called in both cases, so it has to be harmless after a finished capture.
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !captured; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later.capture->abandon();
  });
  const auto start = std::chrono::steady_clock::now();
  auto second = capture_primary_screen(*later.capture, now_clock());
  captured = true;
  watchdog.join();
  ASSERT_TRUE(second.ok()) << "the desktop asked again";
  // Under 20 s shows that the capture did not wait for the watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(is_all_black(decoded(*second)));
  std::filesystem::remove_all(dir.parent_path());
}

// Same chooser, but the person clicks Cancel; the refusal must leave no token behind.
TEST(GnomeScreenCastPortal, CancelInTheChooserIsARefusal) {
  const char* input = std::getenv("VELMORA_GNOME_INPUT");
  if (!std::getenv("VELMORA_GNOME_SCREENCAST") || !input) GTEST_SKIP() << "not in a GNOME session";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-gnome-refusal-" + std::to_string(::getpid())) / "portal";
  auto desktop = make_screencast_capture(dir);
  std::atomic<bool> captured = false;
  std::thread person([&] {
    const std::string cancel =
        std::string("/usr/bin/python3 ") + input + " click 750 428 >/dev/null 2>&1";
    for (int i = 0; i < 60 && !captured; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!captured) (void)std::system(cancel.c_str());
    }
  });
  auto screens = desktop.capture->list_screens();
  ASSERT_TRUE(screens.ok()) << screens.error().message;
  auto image = desktop.capture->capture(screens->front());
  captured = true;
  person.join();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().message, "screen sharing was refused on the desktop");
  EXPECT_EQ(desktop.access->access().consent, "refused");
  EXPECT_FALSE(std::filesystem::exists(dir / "screencast-restore-token"));
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  // Checked before InitGoogleTest, so a child started by PatternWindow runs the window and gtest
  // never sees the flag.
  if (argc > 1 && std::string(argv[1]) == "--pattern-window") return velmora::run_pattern_window();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
