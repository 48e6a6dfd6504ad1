#include "session_watcher.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/session_end_cleanup.hpp"
#include "test_support.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// What the watcher did, in order, as the application would see it.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  SessionHandlers handlers() {
    return {.cleanup = [this] { add("cleanup"); },
            .emit = [this](const std::string& e) { add(e); }};
  }
};

TEST(SessionWatcher, LockAndUnlockEmitOnceEachAndTheFlagFollows) {
  SessionWatcher watcher;
  Recorder recorder;
  watcher.attach(recorder.handlers());
  FakeSessionSource source;
  source.start(watcher);

  EXPECT_FALSE(watcher.is_locked());
  source.lock();
  EXPECT_TRUE(watcher.is_locked());
  source.lock();  // the same lock reported by a second source
  source.unlock();
  EXPECT_FALSE(watcher.is_locked());
  source.unlock();
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"system_session_locked", "system_session_unlocked"}));
}

TEST(SessionWatcher, ShutdownRunsTheCleanupOnQueryAndAgainBeforeTheEvent) {
  SessionWatcher watcher;
  Recorder recorder;
  watcher.attach(recorder.handlers());
  FakeSessionSource source;
  source.start(watcher);

  source.prepare_for_shutdown(true);
  source.prepare_for_shutdown(false);  // cancelled: nothing more
  EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"cleanup"});
  source.end_session();
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"cleanup", "cleanup", "system_shutdown_detected"}));
}

TEST(SessionWatcher, WithoutHandlersOnlyTheFlagChanges) {
  SessionWatcher watcher;
  FakeSessionSource source;
  source.start(watcher);
  source.lock();
  source.end_session();
  EXPECT_TRUE(watcher.is_locked());
}

TEST(SessionEndCleanup, WritesTheMarkerAndKeepsTheRunningTimer) {
  testing::TempDir dir;
  testing::write_text(dir / "tracker-timer-state.json",
                      R"({"running_timer":{"serverId":7},"last_stop_info":{"reason":"x"}})");
  {
    KvStoreRegistry stores(dir.path());
    run_session_end_cleanup(stores);
  }
  const Json first = Json::parse(testing::read_text(dir / "tracker-timer-state.json"));
  EXPECT_EQ(first["running_timer"], (Json{{"serverId", 7}}));
  EXPECT_EQ(first["last_stop_info"]["reason"], "shutdown");
  const std::string stamp = first["last_stop_info"]["timestamp"];
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");

  std::this_thread::sleep_for(2ms);
  {
    KvStoreRegistry stores(dir.path());
    run_session_end_cleanup(stores);
  }
  const Json second = Json::parse(testing::read_text(dir / "tracker-timer-state.json"));
  EXPECT_GT(second["last_stop_info"]["timestamp"].get<std::string>(), stamp);
}

TEST(SessionEndCleanup, WithoutAFileTheSavedFileHoldsOnlyTheMarker) {
  testing::TempDir dir;
  {
    KvStoreRegistry stores(dir.path());
    run_session_end_cleanup(stores);
  }
  const Json saved = Json::parse(testing::read_text(dir / "tracker-timer-state.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.contains("last_stop_info"));
}

// ------------------------------------------------------------------ over real buses

// A private message bus (dbus-daemon) for the life of the test.
class PrivateBus {
 public:
  PrivateBus() {
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address"),
                     nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                  &pid_, nullptr, &out, nullptr, &error)) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error("dbus-daemon: " + text);
    }
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

GDBusConnection* open_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error(text);
  }
  return c;
}

bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return false;
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  return code == 1;
}

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c7";

const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

// Enough of logind for the watcher: its session and a delay lock whose release the test sees.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) : bus_(open_bus(address)) {
    if (!own_name(bus_, "org.freedesktop.login1")) throw std::runtime_error("name not owned");
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kManagerXml, &error);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info_->interfaces[0],
                                      &vtable, this, nullptr, &error);
  }
  ~FakeLogind() {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
    for (int fd : held_ends_) ::close(fd);
  }

  void emit(const char* path, const char* interface, const char* member, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, args, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  std::atomic<int> inhibits{0};
  std::string requested_session;

  // Whether every delay lock handed out has been closed by the watcher.
  bool locks_released() {
    for (int fd : held_ends_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLHUP | POLLIN))) return false;
    }
    return !held_ends_.empty();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const std::string name = method;
    if (name == "GetSession") {
      const gchar* id = nullptr;
      g_variant_get(params, "(&s)", &id);
      self->requested_session = id;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else if (name == "GetSessionByPID") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
    } else {
      int ends[2];
      if (::pipe(ends) != 0) return;
      self->held_ends_.push_back(ends[0]);
      GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              list);
      g_object_unref(list);
      ++self->inhibits;
    }
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<int> held_ends_;
};

// Pumps this thread's default context (the fakes' method calls) until `done` or 5 s.
template <class Done>
bool pump_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DbusSessionSourceTest : public ::testing::Test {
 protected:
  PrivateBus system_bus;
  PrivateBus session_bus;
  Recorder recorder;
  SessionWatcher watcher;

  std::unique_ptr<SessionSignalSource> start_source(const std::string& session_id = "c7") {
    watcher.attach(recorder.handlers());
    auto source = make_dbus_session_source({.system_bus_address = system_bus.address(),
                                            .session_bus_address = session_bus.address(),
                                            .session_id = session_id});
    source->start(watcher);
    return source;
  }

  bool saw(const std::vector<std::string>& expected) {
    return pump_until([&] { return recorder.snapshot() == expected; });
  }
};

TEST_F(DbusSessionSourceTest, FollowsThisSessionsLockUnlockAndLockedHint) {
  FakeLogind logind(system_bus.address());
  auto source = start_source();
  ASSERT_TRUE(pump_until([&] { return logind.inhibits.load() == 1; }));
  EXPECT_EQ(logind.requested_session, "c7");
  // The subscriptions are made before the delay lock is asked for; give the match rules a beat.
  std::this_thread::sleep_for(100ms);

  // Another session's lock is not ours.
  logind.emit("/org/freedesktop/login1/session/c9", "org.freedesktop.login1.Session", "Lock",
              nullptr);
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  ASSERT_TRUE(saw({"system_session_locked"}));
  EXPECT_TRUE(watcher.is_locked());

  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(FALSE));
  logind.emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
              g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  ASSERT_TRUE(saw({"system_session_locked", "system_session_unlocked"}));
  EXPECT_FALSE(watcher.is_locked());

  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Unlock", nullptr);
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_TRUE(saw({"system_session_locked", "system_session_unlocked", "system_session_locked"}));
}

TEST_F(DbusSessionSourceTest, ShutdownRunsTheCleanupThenReleasesTheDelayLock) {
  FakeLogind logind(system_bus.address());
  auto source = start_source();
  ASSERT_TRUE(pump_until([&] { return logind.inhibits.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logind.locks_released());

  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
              g_variant_new("(b)", TRUE));
  ASSERT_TRUE(saw({"cleanup"}));
  EXPECT_TRUE(pump_until([&] { return logind.locks_released(); }));

  // Cancelled: the lock is taken again for the next attempt, and no event is sent.
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
              g_variant_new("(b)", FALSE));
  EXPECT_TRUE(pump_until([&] { return logind.inhibits.load() == 2; }));
  EXPECT_EQ(recorder.snapshot(), std::vector<std::string>{"cleanup"});
}

TEST_F(DbusSessionSourceTest, ScreensaversOnTheSessionBusCountAndImpostorsDoNot) {
  FakeLogind logind(system_bus.address());
  GDBusConnection* saver = open_bus(session_bus.address());
  ASSERT_TRUE(own_name(saver, "org.gnome.ScreenSaver"));
  GDBusConnection* impostor = open_bus(session_bus.address());
  auto source = start_source();
  ASSERT_TRUE(pump_until([&] { return logind.inhibits.load() == 1; }));
  std::this_thread::sleep_for(100ms);

  auto active = [](GDBusConnection* from, const char* interface, gboolean on) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/gnome/ScreenSaver", interface,
                                  "ActiveChanged", g_variant_new("(b)", on), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  };
  active(impostor, "org.freedesktop.ScreenSaver", TRUE);  // does not own the name
  active(saver, "org.gnome.ScreenSaver", TRUE);
  ASSERT_TRUE(saw({"system_session_locked"}));
  active(saver, "org.gnome.ScreenSaver", FALSE);
  EXPECT_TRUE(saw({"system_session_locked", "system_session_unlocked"}));

  source.reset();
  g_object_unref(impostor);
  g_object_unref(saver);
}

TEST_F(DbusSessionSourceTest, WithoutLogindTheScreensaverStillWorks) {
  GDBusConnection* saver = open_bus(session_bus.address());
  ASSERT_TRUE(own_name(saver, "org.freedesktop.ScreenSaver"));
  auto source = start_source();
  std::this_thread::sleep_for(300ms);
  g_dbus_connection_emit_signal(saver, nullptr, "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver", "ActiveChanged",
                                g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(saver, nullptr, nullptr);
  EXPECT_TRUE(saw({"system_session_locked"}));
  source.reset();
  g_object_unref(saver);
}

TEST(DbusSessionSourceNoBus, MissingBusesLeaveTheFlagFalse) {
  SessionWatcher watcher;
  auto source =
      make_dbus_session_source({.system_bus_address = "unix:path=/nonexistent/velmora-system",
                                .session_bus_address = "unix:path=/nonexistent/velmora-session",
                                .session_id = ""});
  source->start(watcher);
  std::this_thread::sleep_for(50ms);
  source.reset();
  EXPECT_FALSE(watcher.is_locked());
}

}  // namespace
}  // namespace velmora
