// Store latency for the offline queues, which rewrite a whole array on every change.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "commands/store_facility.hpp"
#include "glib_main_thread.hpp"
#include "velmora/core/kv_store.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::Json;

struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// 1,000 queued time entries shaped like the offline queue's records (about 250 KB as JSON).
Json queue_of_1000() {
  Json queue = Json::array();
  for (int i = 0; i < 1000; ++i) {
    queue.push_back(
        Json{{"client_uid", "3f2b8c1e-5d4a-4f6b-9c2d-" + std::to_string(100000000000 + i)},
             {"project_id", 1200 + i % 7},
             {"task_id", nullptr},
             {"description", "Reviewing the sync engine's batch endpoint"},
             {"started_at", "2025-03-04T09:15:02.123Z"},
             {"ended_at", "2025-03-04T10:15:02.123Z"},
             {"status", "queued"},
             {"retry_count", 0},
             {"device_id", "0c6f1d7e-2a5b-4c3d-8e9f-a1b2c3d4e5f6"}});
  }
  return queue;
}

void BM_StoreSetOnly(benchmark::State& state) {
  TempDir dir;
  auto store = *velmora::KvStore::load(dir.path / "q.json");
  const Json queue = queue_of_1000();
  for (auto _ : state) store->set("time_entries_queue", queue);
}
BENCHMARK(BM_StoreSetOnly)->Unit(benchmark::kMicrosecond);

// set + crash-safe save (temp file, fsync, rename, folder fsync) on the calling thread.
void BM_StoreSetAndSave(benchmark::State& state) {
  TempDir dir;
  auto store = *velmora::KvStore::load(dir.path / "q.json");
  const Json queue = queue_of_1000();
  for (auto _ : state) {
    store->set("time_entries_queue", queue);
    if (!store->save().ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_StoreSetAndSave)->Unit(benchmark::kMillisecond)->UseRealTime();

// The UI layer's path: "store:set" then "store:save" through the facility, the worker
// pool and back to a GLib main loop (the page's own JSON work is not included).
void BM_StoreFacilitySetAndSave(benchmark::State& state) {
  TempDir dir;
  velmora::KvStoreRegistry stores(dir.path);
  GMainContext* context = g_main_context_new();
  velmora::GlibMainThread main(context);
  velmora::WorkerPool pool(2);
  velmora::CommandRegistry registry;
  velmora::register_store_facility(registry, pool, main, stores);
  const Json set_args{
      {"path", "q.json"}, {"key", "time_entries_queue"}, {"value", queue_of_1000()}};
  const Json save_args{{"path", "q.json"}};
  for (auto _ : state) {
    int answered = 0;
    bool failed = false;
    auto reply = [&](velmora::SerializedResult r) {
      failed |= !r.ok();
      ++answered;
    };
    registry.dispatch("store:set", set_args, pool, main, reply);
    registry.dispatch("store:save", save_args, pool, main, reply);
    while (answered < 2) g_main_context_iteration(context, TRUE);
    if (failed) state.SkipWithError("store call failed");
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_StoreFacilitySetAndSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
