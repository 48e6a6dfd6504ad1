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

#include "fake_logind.hpp"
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
            .emit = [this](const std::string& e) { add(e); },
            .shutdown_cancelled = [this] { add("cancelled"); }};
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
  source.prepare_for_shutdown(false);  // cancelled: the marker is taken back, no event
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"cleanup", "cancelled"}));
  source.end_session();
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"cleanup", "cancelled", "cleanup",
                                                           "system_shutdown_detected"}));
}

TEST(SessionWatcher, SleepAndWakeEmitTheirEventsAndRunNoCleanup) {
  SessionWatcher watcher;
  Recorder recorder;
  watcher.attach(recorder.handlers());
  FakeSessionSource source;
  source.start(watcher);

  source.prepare_for_sleep(true);
  source.prepare_for_sleep(false);
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"system_sleep_started", "system_resumed"}));
  EXPECT_FALSE(watcher.is_locked());
}

TEST(SessionWatcher, WithoutHandlersOnlyTheFlagChanges) {
  SessionWatcher watcher;
  FakeSessionSource source;
  source.start(watcher);
  source.lock();
  source.end_session();
  EXPECT_TRUE(watcher.is_locked());
}

// ------------------------------------------------------------------ over real buses

using testing::FakeLogind;
using testing::kSessionPath;
using testing::open_bus;
using testing::own_name;
using testing::PrivateBus;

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

  std::unique_ptr<SessionSignalSource> start_source(const std::string& session_id = "c7",
                                                    bool screensaver_is_lock = false) {
    watcher.attach(recorder.handlers());
    auto source = make_dbus_session_source({.system_bus_address = system_bus.address(),
                                            .session_bus_address = session_bus.address(),
                                            .session_id = session_id,
                                            .screensaver_is_lock = screensaver_is_lock});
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
  ASSERT_TRUE(pump_until([&] { return logind.taken("sleep") == 1; }));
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
  ASSERT_TRUE(pump_until([&] { return logind.taken("sleep") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logind.locks_released("shutdown"));

  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
              g_variant_new("(b)", TRUE));
  ASSERT_TRUE(saw({"cleanup"}));
  EXPECT_TRUE(pump_until([&] { return logind.locks_released("shutdown"); }));
  EXPECT_EQ(logind.released_count("sleep"), 0);

  // Cancelled: the lock is taken again for the next attempt, and no event is sent.
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
              g_variant_new("(b)", FALSE));
  EXPECT_TRUE(pump_until([&] { return logind.taken("shutdown") == 2; }));
  EXPECT_TRUE(saw({"cleanup", "cancelled"}));
}

// The sleep's delay lock is closed only once the event is on its way (so its moment is the
// real one), held by nobody while the system sleeps, and taken again at the wake.
TEST_F(DbusSessionSourceTest, SleepEmitsThenReleasesItsDelayLockAndTakesItAgainOnWake) {
  FakeLogind logind(system_bus.address());
  auto source = start_source();
  ASSERT_TRUE(pump_until([&] { return logind.taken("sleep") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logind.whys(),
            (std::vector<std::string>{"shutdown: Saving the running timer",
                                      "sleep: Noting when the timer stops for sleep"}));

  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  ASSERT_TRUE(pump_until([&] { return logind.locks_released("sleep"); }));
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"system_sleep_started"}));
  EXPECT_FALSE(logind.locks_released("shutdown"));

  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", FALSE));
  ASSERT_TRUE(saw({"system_sleep_started", "system_resumed"}));
  EXPECT_TRUE(pump_until([&] { return logind.taken("sleep") == 2; }));
  EXPECT_EQ(logind.released_count("sleep"), 1);
}

// Sends a signal from `from` to every peer on its bus, each straight to it (unicast, which no
// match rule stops), and once more to everyone.
void send_to_every_peer(GDBusConnection* from, const char* path, const char* interface,
                        const char* member, GVariant* (*args)()) {
  GVariant* reply = g_dbus_connection_call_sync(
      from, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const std::string self = g_dbus_connection_get_unique_name(from);
  const gchar* name = nullptr;
  int sent = 0;
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (name[0] != ':' || self == name) continue;
    EXPECT_TRUE(
        g_dbus_connection_emit_signal(from, name, path, interface, member, args(), nullptr));
    ++sent;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  EXPECT_GE(sent, 1);
  g_dbus_connection_emit_signal(from, nullptr, path, interface, member, args(), nullptr);
  g_dbus_connection_flush_sync(from, nullptr, nullptr);
}

GVariant* no_args() {
  return nullptr;
}
GVariant* flag_on() {  // "(b)" true: a shutdown or sleep announced, a screensaver active
  return g_variant_new("(b)", TRUE);
}
GVariant* locked_hint() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(TRUE));
  return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

// A peer that does not own logind's name cannot lock the session or announce a shutdown,
// whether it sends to everyone or straight to the watcher's own connection; the owner can.
TEST_F(DbusSessionSourceTest, SignalsFromAPeerThatDoesNotOwnTheNameAreIgnored) {
  FakeLogind logind(system_bus.address());
  GDBusConnection* impostor = open_bus(system_bus.address());
  auto source = start_source();
  ASSERT_TRUE(pump_until([&] { return logind.taken("sleep") == 1; }));
  std::this_thread::sleep_for(100ms);

  send_to_every_peer(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForShutdown", &flag_on);
  send_to_every_peer(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", &flag_on);
  send_to_every_peer(impostor, kSessionPath, "org.freedesktop.login1.Session", "Lock", &no_args);
  send_to_every_peer(impostor, kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     &locked_hint);
  // The owner's signal comes after the impostor's, over the same bus: once it is heard, the
  // impostor's would have been too.
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
              g_variant_new("(b)", FALSE));
  ASSERT_TRUE(saw({"cancelled"}));
  EXPECT_FALSE(watcher.is_locked());
  EXPECT_EQ(logind.released_count(), 0) << "the delay locks are kept: no shutdown or sleep came";
  g_object_unref(impostor);
}

// A screensaver that becomes active may only have blanked the screen; it is a lock only
// where it is the desktop's lock screen (KDE's), and only from the owner of its name.
TEST_F(DbusSessionSourceTest, AnActiveScreensaverLocksOnlyWhereItIsTheLockScreen) {
  FakeLogind logind(system_bus.address());
  GDBusConnection* saver = open_bus(session_bus.address());
  ASSERT_TRUE(own_name(saver, "org.freedesktop.ScreenSaver"));
  GDBusConnection* gnome = open_bus(session_bus.address());
  ASSERT_TRUE(own_name(gnome, "org.gnome.ScreenSaver"));
  GDBusConnection* impostor = open_bus(session_bus.address());
  auto active = [](GDBusConnection* from, const char* interface, gboolean on) {
    g_dbus_connection_emit_signal(from, nullptr, "/org/freedesktop/ScreenSaver", interface,
                                  "ActiveChanged", g_variant_new("(b)", on), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  };

  for (const bool is_lock : {false, true}) {
    SCOPED_TRACE(is_lock ? "the screensaver is the lock screen" : "a blanking screensaver");
    auto source = start_source("c7", is_lock);
    ASSERT_TRUE(pump_until([&] { return logind.taken("sleep") == (is_lock ? 2 : 1); }));
    std::this_thread::sleep_for(100ms);
    active(impostor, "org.freedesktop.ScreenSaver", TRUE);  // does not own the name
    send_to_every_peer(impostor, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", &flag_on);
    active(gnome, "org.gnome.ScreenSaver", TRUE);  // its shield is no lock state
    // Had the impostor locked, this would unlock and be heard.
    active(saver, "org.freedesktop.ScreenSaver", FALSE);
    active(saver, "org.freedesktop.ScreenSaver", TRUE);
    if (is_lock) {
      ASSERT_TRUE(saw({"system_session_locked"}));
      active(saver, "org.freedesktop.ScreenSaver", FALSE);
      EXPECT_TRUE(saw({"system_session_locked", "system_session_unlocked"}));
    } else {
      std::this_thread::sleep_for(300ms);
      pump_until([] { return false; });
      EXPECT_TRUE(recorder.snapshot().empty());
      EXPECT_FALSE(watcher.is_locked());
    }
  }
  g_object_unref(impostor);
  g_object_unref(gnome);
  g_object_unref(saver);
}

TEST(DbusSessionSourceNoBus, MissingBusesLeaveTheFlagFalse) {
  SessionWatcher watcher;
  auto source =
      make_dbus_session_source({.system_bus_address = "unix:path=/nonexistent/velmora-system",
                                .session_bus_address = "unix:path=/nonexistent/velmora-session",
                                .session_id = "",
                                .screensaver_is_lock = false});
  source->start(watcher);
  std::this_thread::sleep_for(50ms);
  source.reset();
  EXPECT_FALSE(watcher.is_locked());
}

}  // namespace
}  // namespace velmora
