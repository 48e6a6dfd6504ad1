#pragma once

#include <functional>

namespace velmora {

// Runs `on_lost` when the connection to the X server breaks (the session's display went
// away), then ends the process: nothing on the display can be used after that. Call
// after the toolkit opened its display, whose own handler this replaces.
void watch_x_connection_loss(std::function<void()> on_lost);

}  // namespace velmora
