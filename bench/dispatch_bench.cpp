// Cost of the native side of one bridge call: argument checking, body, serialisation.
#include <benchmark/benchmark.h>

#include "velmora/core/command_registry.hpp"

namespace {

// Runs each posted job at once on the calling thread, so any reply posted to the main thread
// arrives before dispatch returns and no event loop is needed.
struct InlineMain final : velmora::MainThread {
  void post(std::function<void()> job) override { job(); }
};

void BM_DispatchSyncCommand(benchmark::State& state) {
  velmora::CommandRegistry registry;
  registry.add("update_overlay_countdown",
               [](const velmora::CommandArgs& a) -> velmora::Result<velmora::Json> {
                 return velmora::Json(a.countdown("countdown"));
               });
  velmora::WorkerPool pool(1);
  InlineMain main;
  // The args match the countdown key the body reads; the body returns it as JSON.
  const velmora::Json args{{"countdown", 10}};
  for (auto _ : state) {
    // The reply goes through DoNotOptimize so the serialised result cannot be optimised away.
    registry.dispatch("update_overlay_countdown", args, pool, main,
                      [](velmora::SerializedResult r) { benchmark::DoNotOptimize(r); });
  }
}
BENCHMARK(BM_DispatchSyncCommand);

}  // namespace
