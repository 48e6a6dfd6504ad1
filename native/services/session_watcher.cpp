/*
 * Turns session notifications into stdout log lines and calls to the application's handlers.
 * Handlers sit behind a mutex-guarded shared_ptr; each notification takes a snapshot and calls
 * through it outside the lock, so a concurrent attach cannot free them mid-call. An atomic flag
 * filters repeated lock and unlock reports.
 */
#include "session_watcher.hpp"

#include <cstdio>

namespace velmora {
namespace {

void out(const char* line) {
  std::fprintf(stdout, "%s\n", line);
  // Flushed at once, so each line reaches a piped reader immediately, without waiting for the
  // buffer to fill.
  std::fflush(stdout);
}

}  // namespace

void SessionWatcher::attach(SessionHandlers handlers) {
  // The shared copy is built before locking, so the lock covers only the pointer swap.
  auto shared = std::make_shared<const SessionHandlers>(std::move(handlers));
  std::lock_guard lock(mutex_);
  handlers_ = std::move(shared);
}

std::shared_ptr<const SessionHandlers> SessionWatcher::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

// Several sources report one lock (logind's signal and hint, the screensaver), so only a
// change of the flag counts as a notification.
void SessionWatcher::session_locked() {
  // exchange returns the previous value, so a lock reported while already locked returns here
  // without a log line or an event.
  if (locked_.exchange(true)) return;
  out("[WTS] Session LOCKED detected");
  if (auto h = handlers(); h && h->emit) h->emit("system_session_locked");
}

void SessionWatcher::session_unlocked() {
  if (!locked_.exchange(false)) return;
  out("[WTS] Session UNLOCKED detected");
  if (auto h = handlers(); h && h->emit) h->emit("system_session_unlocked");
}

void SessionWatcher::shutdown_query() {
  out("[System] WM_QUERYENDSESSION received - System is shutting down or logging off");
  if (auto h = handlers(); h && h->cleanup) h->cleanup();
}

// A cancellation writes no log line. When the session ends, cleanup runs before the event is
// emitted.
void SessionWatcher::session_ending(bool ending) {
  if (!ending) {
    if (auto h = handlers(); h && h->shutdown_cancelled) h->shutdown_cancelled();
    return;
  }
  out("[System] WM_ENDSESSION received (ending=TRUE) - Triggering shutdown cleanup");
  auto h = handlers();
  if (!h) return;
  if (h->cleanup) h->cleanup();
  if (h->emit) h->emit("system_shutdown_detected");
}

void SessionWatcher::sleep_started() {
  out("[System] PrepareForSleep received - System is going to sleep");
  if (auto h = handlers(); h && h->emit) h->emit("system_sleep_started");
}

void SessionWatcher::resumed() {
  out("[System] PrepareForSleep ended - System resumed from sleep");
  if (auto h = handlers(); h && h->emit) h->emit("system_resumed");
}

}  // namespace velmora
