/*
 * Connects the session watcher and its D-Bus source to the main window and to the end of the
 * process. Watcher events are posted to the main thread, where they are emitted to the main
 * window's page and logged. SIGTERM or SIGHUP marks the session as ending and starts a grace timer
 * that calls quit; a second signal quits at once. Losing the X connection runs only cleanup. The
 * destructor joins the watcher thread through the source and removes the GLib sources.
 */
#include "session_events.hpp"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "shutdown_cleanup.hpp"
#include "velmora/core/rfc3339.hpp"
#include "x_connection_watch.hpp"

namespace velmora {
namespace {

std::string now_text() {
  return format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Any event not listed, unknown ones included, is logged as shutdown detection.
const char* emitted_line(const std::string& event) {
  if (event == "system_session_locked") return "[WTS] Emitted system_session_locked event";
  if (event == "system_session_unlocked") return "[WTS] Emitted system_session_unlocked event";
  if (event == "system_sleep_started") return "[System] Emitted system_sleep_started event";
  if (event == "system_resumed") return "[System] Emitted system_resumed event";
  return "[System] Emitted system_shutdown_detected event";
}

}  // namespace

SessionEvents::SessionEvents(WindowRegistry& windows, MainThread& main,
                             std::function<void()> cleanup, std::function<void()> quit)
    : windows_(windows), main_(main), cleanup_(std::move(cleanup)), quit_(std::move(quit)) {}

SessionEvents::~SessionEvents() {
  *alive_ = false;
  source_.reset();  // joins the watcher thread
  // An id of zero means the source was never added or has already fired.
  for (guint id : {sigterm_, sighup_, grace_})
    if (id) g_source_remove(id);
}

// Called on the watcher thread (or the main thread for signals); the window is only
// looked at on the main thread.
void SessionEvents::emit(const std::string& event) {
  // The timestamp is taken on the calling thread when the event happens, not when the job runs.
  main_.post([this, alive = std::weak_ptr<bool>(alive_), event,
              payload = Json{{"timestamp", now_text()}}] {
    // The weak_ptr expires once this object and its alive_ member are destroyed, so a job still
    // queued then returns without touching `this`.
    if (alive.expired() || !windows_.exists("main")) return;
    windows_.emit_through("main", event, payload);
    std::fprintf(stdout, "%s\n", emitted_line(event));
    std::fflush(stdout);
  });
}

void SessionEvents::start(bool screensaver_is_lock) {
  watcher_.attach({.cleanup = cleanup_,
                   .emit = [this](const std::string& e) { emit(e); },
                   .shutdown_cancelled = [] { withdraw_shutdown_marker(); }});
  DbusSessionOptions options;
  options.screensaver_is_lock = screensaver_is_lock;
  source_ = make_dbus_session_source(std::move(options));
  source_->start(watcher_);

  // The unary plus turns the captureless lambda into a plain function pointer for GLib.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<SessionEvents*>(data)->on_session_end_signal();
    // Keeping the handler installed lets a second signal reach on_session_end_signal.
    return G_SOURCE_CONTINUE;
  };
  sigterm_ = g_unix_signal_add(SIGTERM, on_signal, this);
  sighup_ = g_unix_signal_add(SIGHUP, on_signal, this);
  // The display is gone: only the marker can still be written.
  watch_x_connection_loss([cleanup = cleanup_] {
    if (cleanup) cleanup();
  });
  std::fprintf(stdout, "[Setup] WTS session watcher started\n");
  std::fflush(stdout);
}

void SessionEvents::on_session_end_signal() {
  if (ending_) {
    // Asked twice: stop waiting for the page.
    if (quit_) quit_();
    return;
  }
  ending_ = true;
  watcher_.session_ending(true);
  // Gives the page kShutdownGraceMs (3000 ms) to stop the timer before quit runs.
  grace_ = g_timeout_add(
      kShutdownGraceMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<SessionEvents*>(data);
        // Cleared so the destructor does not remove a source that has already ended.
        self->grace_ = 0;
        if (self->quit_) self->quit_();
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace velmora
