#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "screen_capture.hpp"
#include "velmora/core/command_registry.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/worker_pool.hpp"

namespace velmora {

using CaptureClock = std::function<SysNanos()>;

// "capture_screenshot": every screen that was captured and encoded, in screen order.
Result<Json> capture_all_screens(ScreenCapture& capture, const CaptureClock& now);
// "capture_primary_screenshot": the screen the display system marks as primary.
Result<Json> capture_primary_screen(ScreenCapture& capture, const CaptureClock& now);

// A facility that answers at once (X11) runs on the main thread, where its X connection
// lives; one that may wait on the desktop (the portal, a consent question) runs on a
// thread of its own, one capture at a time, and answers on the main thread. The
// registry owns that thread; `main` must outlive the registry.
//
// The answer reads, from any thread and without waiting, how screenshots are taken and
// whether the desktop lets us (checked on the capture thread at start and after every
// capture, since a capture may be when the person answers the desktop's question).
using CaptureAccessReader = std::function<CaptureAccess()>;
CaptureAccessReader register_capture_commands(CommandRegistry& registry, DesktopCapture capture,
                                              MainThread& main);

}  // namespace velmora
