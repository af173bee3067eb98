// The request path of the HTTP metrics must not allocate once a request's series exist.
// This binary's operator new counts the allocations of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "metrics/http_metrics.h"
#include "tracing/span.h"

namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ sees malloc behind the replaced operator new and flags the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace metrics {
namespace {

TEST(RequestPath, AllocatesNothingOnceTheSeriesExist) {
  auto factory = NewMetricsFactory({WithTraceIDExemplar(), WithServiceName("database-vertica"),
                                    WithCollectors({}), WithMakeRegistryDefault(false)});
  ASSERT_TRUE(factory);
  const RequestStage stages[] = {*factory->RequestSize(), *factory->RequestDuration(),
                                 *factory->ResponseSize(), *factory->RequestsTotal()};
  tracing::SpanContext span;
  span.traceId[3] = 7;
  span.spanId[0] = 1;
  const auto ctx = tracing::ContextWithSpanContext(core::Context::Background(), span);
  const std::string route = "/api/v1/aggregate-columns-with-a-long-route-pattern";

  auto serve = [&] {
    for (const auto& stage : stages) stage.Begin(ctx, "POST", route, 512).End(200, 4096);
  };
  const long start = allocations;
  serve();  // creates the series and warms the lookup buffer
  ASSERT_GT(allocations - start, 0) << "the counting operator new is not in use";
  const long before = allocations;
  for (int i = 0; i < 100; ++i) serve();
  EXPECT_EQ(allocations - before, 0);

  // A new series is created once, then costs nothing either.
  stages[3].Begin(ctx, "GET", route, 0).End(404, -1);
  const long afterNewSeries = allocations;
  stages[3].Begin(ctx, "GET", route, 0).End(404, -1);
  EXPECT_EQ(allocations - afterNewSeries, 0);
}

}  // namespace
}  // namespace metrics
