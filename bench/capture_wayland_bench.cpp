// Capture on Wayland through the desktop portal, against grim of the same output (what
// the wlroots portal runs underneath) as the bare baseline. Run by capture-wayland.sh
// inside a headless sway session: HEADLESS-2 is the primary, 1280x720 at 0,0.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "capture_commands.hpp"

namespace {

using namespace velmora;

CaptureClock clock_now() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

// grim writing the primary output's PNG: the compositor's copy and one PNG encode.
void BM_GrimPrimaryOutput(benchmark::State& state) {
  const std::string path = "/tmp/velmora-bench-grim.png";
  for (auto _ : state) {
    if (std::system(("grim -o HEADLESS-2 " + path).c_str()) != 0)
      state.SkipWithError("grim failed");
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_GrimPrimaryOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole "capture_primary_screenshot": outputs, portal round trip (grim of the whole
// desktop underneath), reading and removing its file, PNG decode, crop, PNG encode, base64.
void BM_PortalPrimaryScreenshot(benchmark::State& state) {
  auto desktop = make_desktop_screen_capture();
  for (auto _ : state) {
    auto r = capture_primary_screen(*desktop.capture, clock_now());
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PortalPrimaryScreenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The portal's part alone: outputs and one desktop image as RGBA, no encoding.
void BM_PortalDesktopImage(benchmark::State& state) {
  auto desktop = make_desktop_screen_capture();
  for (auto _ : state) {
    auto screens = desktop.capture->list_screens();
    if (!screens) {
      state.SkipWithError(screens.error().message.c_str());
      break;
    }
    auto image = desktop.capture->capture(screens->front());
    if (!image) state.SkipWithError(image.error().message.c_str());
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_PortalDesktopImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
