#pragma once

#include "velmora/core/kv_store.hpp"

namespace velmora {

// Writes the shutdown marker (`last_stop_info` = {reason "shutdown", timestamp now}) into
// "tracker-timer-state.json" and saves it before returning; other keys stay as they are.
// Run when the session ends, so the next start stops a timer left running.
void run_session_end_cleanup(KvStoreRegistry& stores = KvStoreRegistry::global());

}  // namespace velmora
