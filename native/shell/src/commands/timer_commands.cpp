/*
 * Registers two tray commands that print one line to stdout and answer null.
 */
#include "commands/timer_commands.hpp"

#include <cstdio>

namespace velmora {

void register_timer_commands(CommandRegistry& registry) {
  registry.add("start_timer_command", [](const CommandArgs&) -> Result<Json> {
    std::puts("Start timer command invoked from tray");
    // Flushed at once so the line appears even when stdout is a buffered pipe.
    std::fflush(stdout);
    return Json(nullptr);
  });
  registry.add("stop_timer_command", [](const CommandArgs&) -> Result<Json> {
    std::puts("Stop timer command invoked from tray");
    std::fflush(stdout);
    return Json(nullptr);
  });
}

}  // namespace velmora
