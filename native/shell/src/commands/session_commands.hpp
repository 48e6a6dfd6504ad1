#pragma once

#include "session_watcher.hpp"
#include "velmora/core/command_registry.hpp"

namespace velmora {

// "is_session_locked_wts": the watcher's lock flag.
void register_session_commands(CommandRegistry& registry, const SessionWatcher& watcher);

}  // namespace velmora
