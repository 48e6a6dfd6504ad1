/*
 * Reads the compositor's logical output layout through xdg-output and cuts single outputs out of a
 * whole-desktop capture. list_wayland_outputs makes two roundtrips on a private connection. The
 * first collects wl_output and the xdg-output manager from the registry; the second brings each
 * output's logical position, size and name. Registry and Output live only for that call and serve
 * as user data for the listeners that fill them.
 */
#include "wayland_outputs.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace velmora {
namespace {

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  // Starts with a placeholder name, output-N, that on_name overwrites if the compositor sends a
  // name.
  ScreenInfo info;
};

struct Registry {
  zxdg_output_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
};

void on_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* out = static_cast<Output*>(data);
  out->info.x = x;
  out->info.y = y;
}
void on_logical_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* out = static_cast<Output*>(data);
  out->info.width = width;
  out->info.height = height;
}
// done and description carry nothing needed here; the empty handlers keep the listener tables
// complete.
void on_done(void*, zxdg_output_v1*) {}
void on_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Output*>(data)->info.name = name ? name : "";
}
void on_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_done,
                                                    on_name, on_description};

void on_global(void* data, wl_registry* registry, uint32_t id, const char* interface,
               uint32_t version) {
  auto* reg = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto out = std::make_unique<Output>();
    out->output = static_cast<wl_output*>(
        wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 2u)));
    // N is the output's index in discovery order, e.g. the third output is output-2 until renamed.
    out->info.name = "output-" + std::to_string(reg->outputs.size());
    reg->outputs.push_back(std::move(out));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    reg->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
// Outputs removed during this short call are not tracked.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

struct DisplayCloser {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

}  // namespace

void order_screens(std::vector<ScreenInfo>& screens) {
  // Stable, so outputs at equal positions keep their discovery order. Example: outputs at
  // (1920,0), (0,0) and (-1280,200) sort to (-1280,200), (0,0), (1920,0). The one at the origin
  // becomes primary, and the rotate moves it to the front without reordering the rest: (0,0),
  // (-1280,200), (1920,0).
  std::stable_sort(screens.begin(), screens.end(), [](const ScreenInfo& a, const ScreenInfo& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  if (screens.empty()) return;
  auto primary = std::find_if(screens.begin(), screens.end(),
                              [](const ScreenInfo& s) { return s.x == 0 && s.y == 0; });
  // With no output at the origin, the first one after sorting, the left-most, is primary.
  if (primary == screens.end()) primary = screens.begin();
  for (auto& s : screens) s.primary = false;
  primary->primary = true;
  std::rotate(screens.begin(), primary, primary + 1);
}

Result<std::vector<ScreenInfo>> list_wayland_outputs() {
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  if (!display) return make_error("cannot connect to the Wayland compositor");
  Registry reg;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &reg);
  if (wl_display_roundtrip(display.get()) < 0)
    return make_error("the Wayland compositor closed the connection");
  if (!reg.manager)
    return make_error("the compositor does not tell its output layout (xdg-output)");
  for (auto& out : reg.outputs) {
    out->xdg = zxdg_output_manager_v1_get_xdg_output(reg.manager, out->output);
    zxdg_output_v1_add_listener(out->xdg, &kXdgOutputListener, out.get());
  }
  // The second roundtrip delivers the xdg-output events; its result is checked only after the
  // cleanup below, so the proxies are destroyed either way.
  const bool answered = wl_display_roundtrip(display.get()) >= 0;
  std::vector<ScreenInfo> screens;
  for (auto& out : reg.outputs) {
    // Only outputs that received a positive logical size are returned.
    if (out->info.width > 0 && out->info.height > 0) screens.push_back(out->info);
    zxdg_output_v1_destroy(out->xdg);
    wl_output_destroy(out->output);
  }
  zxdg_output_manager_v1_destroy(reg.manager);
  wl_registry_destroy(registry);
  if (!answered) return make_error("the Wayland compositor closed the connection");
  order_screens(screens);
  return screens;
}

Result<RgbaImage> crop_screen(const RgbaImage& desktop, const std::vector<ScreenInfo>& layout,
                              const ScreenInfo& screen) {
  // The pixel buffer must hold exactly width times height RGBA bytes, since rows are copied by
  // offset.
  if (layout.empty() || desktop.width == 0 || desktop.height == 0 ||
      desktop.pixels.size() != static_cast<std::size_t>(desktop.width) * desktop.height * 4)
    return make_error("the desktop capture is empty");
  // The box starts from screen itself, so screen counts even when layout lacks it.
  int left = screen.x, top = screen.y, right = screen.x + screen.width,
      bottom = screen.y + screen.height;
  for (const auto& s : layout) {
    left = std::min(left, s.x);
    top = std::min(top, s.y);
    right = std::max(right, s.x + s.width);
    bottom = std::max(bottom, s.y + s.height);
  }
  // Example: outputs 1920x1080 at (0,0) and 1280x1024 at (1920,0) span 3200 logical pixels. A
  // 6400-pixel-wide capture gives scale 2, so the second output maps to columns 3840 to 6400 and
  // rows 0 to 2048.
  const double scale = static_cast<double>(desktop.width) / (right - left);
  const auto to_px = [scale](int logical) {
    return static_cast<long>(std::lround(logical * scale));
  };
  // Clamping to the image keeps the memcpy below inside the buffer even if rounding or a
  // mismatched layout runs past its edge.
  const long x0 = std::clamp(to_px(screen.x - left), 0L, static_cast<long>(desktop.width));
  const long y0 = std::clamp(to_px(screen.y - top), 0L, static_cast<long>(desktop.height));
  const long x1 =
      std::clamp(to_px(screen.x + screen.width - left), 0L, static_cast<long>(desktop.width));
  const long y1 =
      std::clamp(to_px(screen.y + screen.height - top), 0L, static_cast<long>(desktop.height));
  if (x1 <= x0 || y1 <= y0)
    return make_error("screen " + screen.name + " is outside the desktop capture");
  RgbaImage out{static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0), {}};
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const std::size_t row = static_cast<std::size_t>(out.width) * 4;
  for (long y = y0; y < y1; ++y)
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y - y0) * row,
                desktop.pixels.data() + (static_cast<std::size_t>(y) * desktop.width + x0) * 4,
                row);
  return out;
}

}  // namespace velmora
