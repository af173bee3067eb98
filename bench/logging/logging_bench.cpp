// Cost of one log record: written to the rotating file sink, formatted only, and below the
// threshold (which must cost no more than a level comparison).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "logging/system_logger.h"
#include "logging/temp_dir.h"
#include "tracing/span.h"

namespace {

// Times a log record on its way to a file, through formatting alone, and when its level is too
// low, plus the bare Sprintf. DiscardWriter takes the place of the console, so terminal output
// costs nothing. The benchmarks that use the process logger install it first, fetch it afterwards
// and empty its hooks when done.
class DiscardWriter : public logging::Writer {
 public:
  core::Result<void> Write(std::string_view bytes) override {
    // Makes the compiler treat the text as used, so the work of producing it is not dropped.
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// Gives the records a trace and a span id, as in a traced request. It is called before the loops,
// so making the ids is not timed.
core::Context RequestContext() {
  tracing::SpanContext span;
  span.traceId = tracing::NewTraceId();
  span.spanId = tracing::NewSpanId();
  return tracing::ContextWithSpanContext(core::Context::Background(), span);
}

void BM_InfoLineToFileSink(benchmark::State& state) {
  logging_test::TempDir dir;
  logging::DefaultSystemLoggerInit({.path = dir / "bench.log",
                                    .serviceVersion = "2.8.2",
                                    .console = std::make_shared<DiscardWriter>()});
  const logging::ContextLogger& log = logging::ProcessLogger();
  const core::Context ctx = RequestContext();
  for (auto _ : state) {
    log.InfofWithCtx(ctx, "GET /api/v1/get-rows | Status=%d | Duration=%v", 200, 0.0123);
  }
  state.SetItemsProcessed(state.iterations());
  // Done while dir still exists, because the installed logger writes to a file inside it.
  logging::ProcessLogger().GetLogger()->ReplaceHooks({});
}
BENCHMARK(BM_InfoLineToFileSink);

void BM_InfoLineFormattedOnly(benchmark::State& state) {
  logging::Entry entry = logging::New();
  entry.GetLogger()->ReplaceHooks(
      {std::make_shared<logging::WriterHook>(std::make_shared<DiscardWriter>())});
  // The fields are attached once, ahead of the loop, so attaching them is not part of the cost per
  // record.
  entry = entry.WithFields({{"serviceName", std::string("database-vertica")},
                            {"instanceID", std::string("0")},
                            {"serviceVersion", std::string("2.8.2")}});
  const core::Context ctx = RequestContext();
  for (auto _ : state) {
    entry.Emit(logging::Level::kInfo, "GET /api/v1/get-rows | Status=200", &ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLineFormattedOnly);

void BM_RecordBelowThreshold(benchmark::State& state) {
  logging_test::TempDir dir;
  logging::DefaultSystemLoggerInit(
      {.path = dir / "bench.log", .level = 4, .console = std::make_shared<DiscardWriter>()});
  const logging::ContextLogger& log = logging::ProcessLogger();
  const core::Context ctx = RequestContext();
  // Built outside the loop, so the time left is the call with its arguments and the level check.
  const std::string sql = "SELECT * FROM t";
  for (auto _ : state) {
    log.DebugfWithCtx(ctx, "query %s took %v", sql, 0.5);
  }
  state.SetItemsProcessed(state.iterations());
  logging::ProcessLogger().GetLogger()->ReplaceHooks({});
}
BENCHMARK(BM_RecordBelowThreshold);

void BM_Sprintf(benchmark::State& state) {
  // The error is made once; turning it into text through %v is part of what is timed.
  const core::Error err = core::Error::New("connection refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(textfmt::Sprintf("dial %s:%d failed: %v", "db.local", 5433, err));
  }
}
BENCHMARK(BM_Sprintf);

}  // namespace

BENCHMARK_MAIN();
