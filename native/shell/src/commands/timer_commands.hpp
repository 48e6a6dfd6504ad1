#pragma once

#include "velmora/core/command_registry.hpp"

namespace velmora {

// Tray-facing timer commands; they only log: the tray reaches the timer through events.
void register_timer_commands(CommandRegistry& registry);

}  // namespace velmora
