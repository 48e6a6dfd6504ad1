#pragma once

#include <functional>
#include <string_view>

#include "velmora/core/command_registry.hpp"
#include "velmora/core/kv_store.hpp"
#include "velmora/core/rfc3339.hpp"

namespace velmora {

inline constexpr std::string_view kTimerStateStoreName = "tracker-timer-state.json";
inline constexpr const char* kLastStopInfoKey = "last_stop_info";

using WallClock = std::function<SysNanos()>;

// Records that tracking stopped because the program is going away: sets
// `last_stop_info` = {"reason": "shutdown", "timestamp": now} in the timer state store
// (the same in-memory instance the UI layer uses), keeps every other key and saves the
// file before returning. Callable from any thread; errors are logged, never raised.
void run_shutdown_cleanup(KvStoreRegistry& stores = KvStoreRegistry::global(),
                          const WallClock& now = {});

// "debug_trigger_shutdown": runs the cleanup as an end of session would, without exiting.
void register_shutdown_commands(CommandRegistry& registry,
                                KvStoreRegistry& stores = KvStoreRegistry::global());

}  // namespace velmora
