/*
 * Writes the shutdown marker synchronously, logging progress to stdout and failures to stderr. A
 * store that cannot be opened or saved ends the function early, without a retry.
 */
#include "commands/session_end_cleanup.hpp"

#include <chrono>
#include <cstdio>

#include "velmora/core/rfc3339.hpp"

namespace velmora {

void run_session_end_cleanup(KvStoreRegistry& stores) {
  std::fprintf(stdout, "[Shutdown] Synchronous cleanup started\n");
  // Flushed at once, so the start line is written before the store work begins.
  std::fflush(stdout);
  auto store = stores.open("tracker-timer-state.json");
  if (!store) {
    std::fprintf(stderr, "[Shutdown] Failed to access timer state store\n");
    return;
  }
  // The timestamp keeps nanosecond precision in its RFC 3339 text.
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  (*store)->set("last_stop_info", Json{{"reason", "shutdown"}, {"timestamp", format_rfc3339(now)}});
  if (auto saved = (*store)->save(); !saved) {
    std::fprintf(stderr, "[Shutdown] Failed to save store: %s\n", saved.error().message.c_str());
    return;
  }
  std::fprintf(stdout, "[Shutdown] \u2713 Successfully saved last_stop_info=shutdown to store\n");
  std::fflush(stdout);
}

}  // namespace velmora
