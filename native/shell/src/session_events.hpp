#pragma once

#include <glib.h>

#include <functional>
#include <memory>

#include "session_watcher.hpp"
#include "velmora/core/worker_pool.hpp"
#include "window_registry.hpp"

namespace velmora {

// Wires the session watcher into the shell: its events go to the main window, its
// shutdown moments run `cleanup`, and the end of the session (SIGTERM or SIGHUP from the
// session manager, or the display going away) ends the process once the page had a
// moment to stop the timer.
class SessionEvents {
 public:
  SessionEvents(WindowRegistry& windows, MainThread& main, std::function<void()> cleanup,
                std::function<void()> quit);
  ~SessionEvents();
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // Starts the watcher thread and the signal handlers (setup step).
  // `screensaver_is_lock`: the session's screensaver is its lock screen (SessionKind).
  void start(bool screensaver_is_lock);
  const SessionWatcher& watcher() const { return watcher_; }

  // How long the page gets between "system_shutdown_detected" and the end of the process.
  static constexpr guint kShutdownGraceMs = 3000;

 private:
  void emit(const std::string& event);
  void on_session_end_signal();

  WindowRegistry& windows_;
  MainThread& main_;
  std::function<void()> cleanup_;
  std::function<void()> quit_;
  SessionWatcher watcher_;
  std::unique_ptr<SessionSignalSource> source_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  guint sigterm_ = 0, sighup_ = 0, grace_ = 0;
  bool ending_ = false;
};

}  // namespace velmora
