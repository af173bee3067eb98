// The cost of one request through the router and the full middleware chain, without sockets:
// tracing, the four metric stages, the request logger (writing to a discarding port) and
// recovery, then the handler.
#include <benchmark/benchmark.h>

#include "api/handlers.h"
#include "api/metrics_wiring.h"
#include "api/router.h"
#include "core/version.h"
#include "http/recording_writer.h"
#include "tracing/provider.h"

namespace {

struct Chain {
  Chain() {
    core::SetProgramVersion("2.8.2");
    tracing::InitTracer("database-vertica", "2.8.2");
    auto factory = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
                                               metrics::WithServiceName("database-vertica"),
                                               metrics::WithMakeRegistryDefault(false)});
    api::Deps deps;
    deps.Metrics = *api::WireMetrics(*factory);
    router = api::NewRouter(deps);
  }
  std::unique_ptr<http::Router> router;
};

void Serve(benchmark::State& state, const char* path) {
  static Chain chain;
  http::Request req;
  req.method = "GET";
  req.target = req.path = path;
  req.headers.Add("Host", "127.0.0.1:6055");
  req.headers.Add("User-Agent", "wrk");
  for (auto _ : state) {
    testhttp::RecordingWriter w;
    chain.router->Serve(req, w, core::Context::Background());
    benchmark::DoNotOptimize(w.body);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HealthCheck(benchmark::State& state) { Serve(state, "/api/health-check"); }
void BM_Info(benchmark::State& state) { Serve(state, "/api/v1/info"); }
void BM_NotFound(benchmark::State& state) { Serve(state, "/nowhere"); }
BENCHMARK(BM_HealthCheck);
BENCHMARK(BM_Info);
BENCHMARK(BM_NotFound);

}  // namespace

BENCHMARK_MAIN();
