// Native overhead of one "http:fetch" against a loopback server: argument checks, the
// allow-list, the libcurl thread, base64 of the body and the answer's trip back to the
// main loop. The server keeps connections alive, as a real backend would.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <string>

#include "commands/http_facility.hpp"
#include "glib_main_thread.hpp"
#include "loopback_server.hpp"
#include "velmora/core/base64.hpp"

namespace {

using velmora::Json;
using velmora::testing::LoopbackServer;
using velmora::testing::ReceivedRequest;

void BM_HttpFetch(benchmark::State& state) {
  const std::string reply_body(static_cast<std::size_t>(state.range(0)), 'x');
  LoopbackServer server(
      [&](const ReceivedRequest&, const std::atomic<bool>&, int) {
        return LoopbackServer::response("200 OK", {{"Content-Type", "application/json"}},
                                        reply_body,
                                        /*close=*/false);
      },
      /*keep_alive=*/true);
  GMainContext* context = g_main_context_new();
  velmora::GlibMainThread main(context);
  velmora::WorkerPool pool(1);
  velmora::CommandRegistry registry;
  velmora::register_http_facility(
      registry, main, [](std::string_view url) { return url.starts_with("http://127.0.0.1:"); });
  const Json headers = Json::parse(
      R"([["Content-Type","application/json"],["Accept","application/json"],["X-Client","desktop"]])");
  std::int64_t rid = 0;
  for (auto _ : state) {
    const Json args{{"rid", ++rid},       {"method", "GET"}, {"url", server.url("/api/v1/auth/me")},
                    {"headers", headers}, {"body", nullptr}, {"connectTimeoutMs", nullptr},
                    {"timeoutMs", 10000}};
    bool done = false, ok = false;
    registry.dispatch("http:fetch", args, pool, main, [&](velmora::SerializedResult r) {
      ok = r.ok();
      done = true;
    });
    while (!done) g_main_context_iteration(context, TRUE);
    if (!ok) state.SkipWithError("fetch failed");
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_HttpFetch)->Arg(100)->Arg(64 << 10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
