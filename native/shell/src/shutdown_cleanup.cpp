#include "shutdown_cleanup.hpp"

#include <chrono>
#include <cstdio>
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

}  // namespace

void run_shutdown_cleanup(KvStoreRegistry& stores, const WallClock& now) {
  log_out("[Shutdown] Synchronous cleanup started");
  auto store = stores.open(kTimerStateStoreName);
  if (!store) {
    log_err("[Shutdown] Failed to access timer state store");
    return;
  }
  const SysNanos when = now ? now() : system_now();
  (*store)->set(kLastStopInfoKey,
                Json{{"reason", "shutdown"}, {"timestamp", format_rfc3339(when)}});
  // Saved here rather than by the auto-save: the caller may end the process (or answer
  // the end-of-session query) right after this returns.
  if (auto saved = (*store)->save(); !saved) {
    log_err("[Shutdown] Failed to save store: " + saved.error().message);
    return;
  }
  log_out("[Shutdown] \u2713 Successfully saved last_stop_info=shutdown to store");
}

void register_shutdown_commands(CommandRegistry& registry, KvStoreRegistry& stores) {
  registry.add("debug_trigger_shutdown", [&stores](const CommandArgs&) -> Result<Json> {
    log_out("[Debug] Simulated shutdown triggered");
    run_shutdown_cleanup(stores);
    return Json(nullptr);
  });
}

}  // namespace velmora
