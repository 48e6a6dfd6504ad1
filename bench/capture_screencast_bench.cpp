// ScreenCast's part of a Wayland capture, in a headless mutter session with PipeWire
// (run by capture-wayland.sh): what follows the portal's Start and OpenPipeWireRemote,
// on mutter's own recording of its 1920x1080 monitor. The portal's round trips are left
// out: the only ScreenCast portal that runs headless here is a test's own.
#include <benchmark/benchmark.h>

#include <atomic>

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

}  // namespace
