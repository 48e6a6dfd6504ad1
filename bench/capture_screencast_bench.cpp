// ScreenCast captures on Wayland (run by capture-wayland.sh).
// In a headless mutter session with PipeWire: what follows the portal's Start and
// OpenPipeWireRemote, on mutter's own recording of its 1920x1080 monitor.
// In headless GNOME Shell with its portals (with_gnome_screencast.sh, which sets
// VELMORA_GNOME_SCREENCAST): the whole "capture_primary_screenshot" through the ScreenCast
// portal from a kept token (after one chooser answered through mutter's RemoteDesktop),
// against the same through the Screenshot portal with its permission granted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "capture_commands.hpp"
#include "mutter_screencast.hpp"
#include "pipewire_frames.hpp"
#include "png_codec.hpp"
#include "velmora/core/base64.hpp"

namespace {

using namespace velmora;

// A fresh PipeWire connection, format negotiation and one frame as RGBA.
void BM_PipeWireFrame(benchmark::State& state) {
  const std::uint32_t node = mutter_monitor_node();
  if (node == 0) {
    state.SkipWithError("mutter gave no stream");
    return;
  }
  std::atomic<bool> abandoned = false;
  for (auto _ : state) {
    auto frames =
        read_pipewire_frames(pipewire_socket(), {node}, std::chrono::seconds(5), abandoned);
    if (!frames) state.SkipWithError(frames.error().message.c_str());
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(BM_PipeWireFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same and what the capture command adds: PNG encode and base64.
void BM_PipeWireFrameToRecord(benchmark::State& state) {
  const std::uint32_t node = mutter_monitor_node();
  if (node == 0) {
    state.SkipWithError("mutter gave no stream");
    return;
  }
  std::atomic<bool> abandoned = false;
  for (auto _ : state) {
    auto frames =
        read_pipewire_frames(pipewire_socket(), {node}, std::chrono::seconds(5), abandoned);
    if (!frames) {
      state.SkipWithError(frames.error().message.c_str());
      break;
    }
    auto png = png::encode_rgba(frames->front());
    if (!png) state.SkipWithError(png.error().message.c_str());
    auto text = base64::encode(*png);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PipeWireFrameToRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

CaptureClock clock_now() {
  return [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
}

void BM_GnomeScreenCastPrimaryScreenshot(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "velmora-bench-gnome-token" / "portal";
  std::filesystem::remove_all(dir.parent_path());
  auto desktop = make_screencast_capture(dir);
  // The one question: the monitor's row, then Share, until the first capture is through.
  std::atomic<bool> granted = false;
  std::thread person([&] {
    const std::string answer = std::string("/usr/bin/python3 ") +
                               std::getenv("VELMORA_GNOME_INPUT") +
                               " click 960 580 sleep 0.3 click 1172 428 >/dev/null 2>&1";
    for (int i = 0; i < 60 && !granted; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!granted) (void)std::system(answer.c_str());
    }
  });
  auto first = capture_primary_screen(*desktop.capture, clock_now());
  granted = true;
  person.join();
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = capture_primary_screen(*desktop.capture, clock_now());
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir.parent_path());
}

void BM_GnomeScreenshotPortalPrimaryScreenshot(benchmark::State& state) {
  (void)std::system(
      "gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
      "--object-path /org/freedesktop/impl/portal/PermissionStore --method "
      "org.freedesktop.impl.portal.PermissionStore.SetPermission screenshot true screenshot '' "
      "\"['yes']\" >/dev/null");
  auto desktop = make_desktop_screen_capture();
  for (auto _ : state) {
    auto r = capture_primary_screen(*desktop.capture, clock_now());
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELMORA_GNOME_SCREENCAST") && std::getenv("VELMORA_GNOME_INPUT")) {
    benchmark::RegisterBenchmark("BM_GnomeScreenCastPrimaryScreenshot",
                                 BM_GnomeScreenCastPrimaryScreenshot)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_GnomeScreenshotPortalPrimaryScreenshot",
                                 BM_GnomeScreenshotPortalPrimaryScreenshot)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
