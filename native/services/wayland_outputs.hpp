#pragma once

#include <vector>

#include "screen_capture.hpp"

namespace velmora {

// The outputs of the Wayland session in the compositor's logical layout (xdg-output),
// in the order of `order_screens`. Opens its own short connection to the compositor.
Result<std::vector<ScreenInfo>> list_wayland_outputs();

// Wayland has no primary output: the one at the layout's origin is taken as primary
// (else the top-left-most), and it comes first; the rest follow left to right, then
// top to bottom, so the order is the same on every call.
void order_screens(std::vector<ScreenInfo>& screens);

// Cuts one output out of a capture of the whole desktop. The desktop image covers the
// bounding box of `layout` at one scale (a portal renders every output at the highest
// scale), so the logical rectangle is scaled by image width / layout width.
Result<RgbaImage> crop_screen(const RgbaImage& desktop, const std::vector<ScreenInfo>& layout,
                              const ScreenInfo& screen);

}  // namespace velmora
