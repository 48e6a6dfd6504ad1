/*
 * Registers one command that answers the session watcher's lock flag; the watcher must outlive the
 * registry.
 */
#include "commands/session_commands.hpp"

namespace velmora {

void register_session_commands(CommandRegistry& registry, const SessionWatcher& watcher) {
  registry.add("is_session_locked_wts", [&watcher](const CommandArgs&) -> Result<Json> {
    return Json(watcher.is_locked());
  });
}

}  // namespace velmora
