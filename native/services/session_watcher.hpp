#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

// What the watcher asks of the application. Every member may be called on the watcher
// thread; `cleanup` runs synchronously there (the system waits for it), `emit` hands the
// event to the shell, which delivers it to the main window if it exists.
struct SessionHandlers {
  std::function<void()> cleanup;
  std::function<void(const std::string& event)> emit;
  // A shutdown announced earlier was cancelled: the marker the cleanup wrote is taken back.
  std::function<void()> shutdown_cancelled;
};

// Turns session notifications (from D-Bus, signals or a test) into the lock flag, the log
// lines, the shutdown cleanup and the app events. Callable from any thread.
class SessionWatcher {
 public:
  // Stores the application's handlers, replacing earlier ones. Without handlers the lock
  // flag still follows the notifications, but nothing is emitted and no cleanup runs.
  void attach(SessionHandlers handlers);

  void session_locked();
  void session_unlocked();
  // The system announced that it is going down; the cleanup finishes before this returns.
  void shutdown_query();
  // The session is ending (ending = true) or a shutdown was cancelled (ending = false).
  void session_ending(bool ending);
  // The system is about to sleep; the event carries the moment, which the page needs even
  // when it only gets to read the event after the wake.
  void sleep_started();
  // The system woke from a sleep.
  void resumed();

  bool is_locked() const { return locked_.load(); }

 private:
  std::shared_ptr<const SessionHandlers> handlers() const;

  std::atomic<bool> locked_{false};
  mutable std::mutex mutex_;  // guards handlers_
  std::shared_ptr<const SessionHandlers> handlers_;
};

// Where the notifications come from. Sources report into one watcher until destroyed.
class SessionSignalSource {
 public:
  virtual ~SessionSignalSource() = default;
  virtual void start(SessionWatcher& watcher) = 0;
};

// The bus addresses come from the environment (DBUS_SYSTEM_BUS_ADDRESS,
// DBUS_SESSION_BUS_ADDRESS) unless given.
struct DbusSessionOptions {
  std::string system_bus_address;
  std::string session_bus_address;
  // The logind session to follow; empty: $XDG_SESSION_ID, else the session of this process.
  std::string session_id;
  // org.freedesktop.ScreenSaver's ActiveChanged is a lock notice only where the screensaver is
  // the desktop's lock screen (SessionKind::screensaver_is_lock); a blanking one is not.
  bool screensaver_is_lock = false;
};

// logind on the system bus (this session's Lock/Unlock and LockedHint, PrepareForShutdown
// and PrepareForSleep, each with a delay inhibitor) and, where it is the lock screen, the
// screensaver's ActiveChanged on the session bus, on a thread of its own.
std::unique_ptr<SessionSignalSource> make_dbus_session_source(DbusSessionOptions options = {});

// A source driven by hand, for tests.
class FakeSessionSource final : public SessionSignalSource {
 public:
  void start(SessionWatcher& watcher) override { watcher_ = &watcher; }
  void lock() {
    if (watcher_) watcher_->session_locked();
  }
  void unlock() {
    if (watcher_) watcher_->session_unlocked();
  }
  void prepare_for_shutdown(bool active) {
    if (!watcher_) return;
    if (active)
      watcher_->shutdown_query();
    else
      watcher_->session_ending(false);
  }
  void end_session() {
    if (watcher_) watcher_->session_ending(true);
  }
  void prepare_for_sleep(bool active) {
    if (!watcher_) return;
    if (active)
      watcher_->sleep_started();
    else
      watcher_->resumed();
  }

 private:
  SessionWatcher* watcher_ = nullptr;
};

}  // namespace velmora
