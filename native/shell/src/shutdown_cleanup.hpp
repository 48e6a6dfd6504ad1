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

// A shutdown was cancelled after the marker was written: removes the marker this process
// wrote last, unless something else has replaced it since. Callable from any thread.
void withdraw_shutdown_marker(KvStoreRegistry& stores = KvStoreRegistry::global());

// "debug_trigger_shutdown": runs the cleanup as an end of session would, without exiting.
// Only development and test builds (VELMORA_DEBUG_COMMANDS) have it: in a release build a
// page could otherwise end its own running timer as if the system had shut down.
void register_shutdown_commands(CommandRegistry& registry,
                                KvStoreRegistry& stores = KvStoreRegistry::global());

}  // namespace velmora
