// Cost of the HTTP metrics on the request path (one request through the four stages) and of
// one scrape of a registry with the content of a busy service.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "metrics/http_metrics.h"
#include "tracing/span.h"

namespace {

// Measures recording a request and rendering the registry for a scrape. Both benchmarks share one
// Service, created and filled on first use, so a scrape finds series for each route, method and
// status in Fill. Request passes through the four stages as nested middleware would, and the
// handler made by the same factory serves the result.
const char* const kRoutes[] = {
    "/api/health-check",
    "/api/v1/metrics",
    "/api/v1/info",
    "/api/v1/check-connection",
    "/api/v1/get-dsn",
    "/api/v1/table-list",
    "/api/v1/get-columns",
    "/api/v1/get-rows",
    "/api/v1/load-data",
    "/api/v1/aggregate",
    "/api/v1/aggregate-columns",
    "/api/v1/aggregate-count",
    "/api/v1/dataset-list",
    "/api/v1/export",
    "/api/v1/archive/:id/download",
    "/api/module/v1/config",
    "/metrics_v2",
    "/swagger/*any",
    "",
};

struct Service {
  Service() {
    auto made = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
                                            metrics::WithServiceName("database-vertica"),
                                            metrics::WithMakeRegistryDefault(false)});
    factory.emplace(std::move(*made));
    requestSize.emplace(*factory->RequestSize());
    duration.emplace(*factory->RequestDuration());
    responseSize.emplace(*factory->ResponseSize());
    total.emplace(*factory->RequestsTotal());
    handler.emplace(std::move(*factory->Metrics()));
    tracing::SpanContext span;
    // An id of only zero bytes counts as invalid in trace context, so a few bytes are set. Fixed
    // values keep the runs alike.
    span.traceId[0] = 0x4b;
    span.traceId[15] = 0x36;
    span.spanId[7] = 1;
    ctx = tracing::ContextWithSpanContext(core::Context::Background(), span);
  }

  void Request(std::string_view method, std::string_view route, int status) {
    auto a = requestSize->Begin(ctx, method, route, 240);
    auto b = duration->Begin(ctx, method, route, 240);
    auto c = responseSize->Begin(ctx, method, route, 240);
    auto d = total->Begin(ctx, method, route, 240);
    // The stages end in reverse order, so the one opened first encloses the other three.
    d.End(status, 512);
    c.End(status, 512);
    b.End(status, 512);
    a.End(status, 512);
  }

  // Every route with two methods and three statuses: 114 series per request metric.
  void Fill() {
    // 19 routes by 2 methods by 3 statuses make the 114 series.
    for (const char* route : kRoutes) {
      for (const char* method : {"GET", "POST"}) {
        for (int status : {200, 400, 500}) Request(method, route, status);
      }
    }
  }

  // Optional members can stay empty until the constructor body has made the factory, from which
  // the others are then filled.
  std::optional<metrics::MetricsFactory> factory;
  std::optional<metrics::RequestStage> requestSize, duration, responseSize, total;
  std::optional<metrics::MetricsHandler> handler;
  core::Context ctx;
};

Service& TheService() {
  // The language runs this initialiser once even if two benchmark threads arrive together. The
  // object is never deleted, so no destructor runs at exit.
  static Service* service = [] {
    auto* s = new Service;
    s->Fill();
    return s;
  }();
  return *service;
}

void BM_RequestThroughFourStages(benchmark::State& state) {
  Service& service = TheService();
  // Threads start on neighbouring routes and wrap around after the 19th. Fill has already recorded
  // POST with 200 for each route, so the loop updates existing series and does not create them.
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    service.Request("POST", kRoutes[i % std::size(kRoutes)], 200);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughFourStages)->Threads(1)->Threads(2)->UseRealTime();

void BM_Scrape(benchmark::State& state, const char* accept, const char* acceptEncoding) {
  Service& service = TheService();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = service.handler->Serve(accept, acceptEncoding);
    // Keeps the size of the last body only, as the counter reports one scrape and not a sum.
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_Scrape, prometheus_text, "", "");
BENCHMARK_CAPTURE(BM_Scrape, openmetrics, "application/openmetrics-text", "");
BENCHMARK_CAPTURE(BM_Scrape, openmetrics_gzip, "application/openmetrics-text", "gzip");

}  // namespace

BENCHMARK_MAIN();
