#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "screen_capture.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/rfc3339.hpp"

namespace velmora {

using CaptureClock = std::function<SysNanos()>;

// "capture_screenshot": every screen that was captured and encoded, in screen order.
Result<Json> capture_all_screens(ScreenCapture& capture, const CaptureClock& now);
// "capture_primary_screenshot": the screen the display system marks as primary.
Result<Json> capture_primary_screen(ScreenCapture& capture, const CaptureClock& now);

// Both run on the main thread (sync commands): the X connection is used from there only.
void register_capture_commands(CommandRegistry& registry, std::shared_ptr<ScreenCapture> capture);

}  // namespace velmora
