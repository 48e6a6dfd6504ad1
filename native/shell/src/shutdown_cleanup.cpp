#include "shutdown_cleanup.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {
namespace {

SysNanos system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void log_out(const char* line) {
  std::fprintf(stdout, "%s\n", line);
  std::fflush(stdout);
}

void log_err(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The marker this process wrote last: a cancelled shutdown takes back that one only.
std::mutex g_written_mutex;
std::optional<Json> g_written;

}  // namespace

void run_shutdown_cleanup(KvStoreRegistry& stores, const WallClock& now) {
  log_out("[Shutdown] Synchronous cleanup started");
  auto store = stores.open(kTimerStateStoreName);
  if (!store) {
    log_err("[Shutdown] Failed to access timer state store");
    return;
  }
  const SysNanos when = now ? now() : system_now();
  const Json marker{{"reason", "shutdown"}, {"timestamp", format_rfc3339(when)}};
  {
    std::lock_guard lock(g_written_mutex);
    g_written = marker;
  }
  (*store)->set(kLastStopInfoKey, marker);
  // Saved here rather than by the auto-save: the caller may end the process (or answer
  // the end-of-session query) right after this returns.
  if (auto saved = (*store)->save(); !saved) {
    log_err("[Shutdown] Failed to save store: " + saved.error().message);
    return;
  }
  log_out("[Shutdown] \u2713 Successfully saved last_stop_info=shutdown to store");
}

void withdraw_shutdown_marker(KvStoreRegistry& stores) {
  std::optional<Json> written;
  {
    std::lock_guard lock(g_written_mutex);
    written.swap(g_written);
  }
  if (!written) return;
  auto store = stores.open(kTimerStateStoreName);
  if (!store) {
    log_err("[Shutdown] Failed to access timer state store");
    return;
  }
  // Left alone once anything else has written it (the next start consuming it, say).
  if ((*store)->get(kLastStopInfoKey) != written) return;
  if (auto erased = (*store)->erase_and_save(kLastStopInfoKey); !erased) {
    log_err("[Shutdown] Failed to save store: " + erased.error().message);
    return;
  }
  log_out("[Shutdown] Shutdown cancelled, last_stop_info withdrawn");
}

void register_shutdown_commands([[maybe_unused]] CommandRegistry& registry,
                                [[maybe_unused]] KvStoreRegistry& stores) {
#if VELMORA_DEBUG_COMMANDS
  registry.add("debug_trigger_shutdown", [&stores](const CommandArgs&) -> Result<Json> {
    log_out("[Debug] Simulated shutdown triggered");
    run_shutdown_cleanup(stores);
    return Json(nullptr);
  });
#endif
}

}  // namespace velmora
