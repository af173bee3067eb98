// Log shipping to the real broker of scripts/test-env (source build/test-env/env.sh first):
//   amqp_bench                 records per second from 1 and 4 logging threads, file+console
//                              only and with shipping, and the cost shipping adds per call
//   amqp_bench --paused=40     the same logger while the broker process is stopped (SIGSTOP)
//                              for 40 s: what each log call pays, second by second (it only
//                              queues its line), and how the waiting lines go out after it
// The console copy goes to /dev/null, the file to a scratch folder. A queue bound to
// "logstash" (at most 10,000 messages, oldest dropped) makes the broker route and store each
// record, as it does for the platform's collector.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "amqp/broker_settings.h"
#include "amqp/logs.h"
#include "logging/temp_dir.h"
#include "logging/system_logger.h"
#include "tracing/span.h"

namespace {

using amqp_test::BrokerConfig;
using amqp_test::Env;

struct Setup {
  logging_test::TempDir dir;
  std::shared_ptr<logging::Writer> console;
  std::shared_ptr<amqp::Connection> conn;
  int devNull = -1;

  Setup() {
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    console = std::make_shared<logging::FdWriter>(devNull);
  }
  ~Setup() { ::close(devNull); }

  void Local() {
    logging::DefaultSystemLoggerInit(
        {.path = dir / "bench.log", .serviceVersion = "2.8.2", .console = console});
  }
  // Installs the shipping form once; later runs keep it (the service switches once, too).
  bool Shipping() {
    if (shipping) return true;
    if (!conn) {
      auto c = amqp::DialRabbit(BrokerConfig());
      if (!c) {
        std::fprintf(stderr, "amqp_bench: %s\n", c.error().Text().c_str());
        return false;
      }
      conn = *c;
      // A bounded queue on the exchange, so the broker routes and stores every record.
      auto ch = conn->OpenChannel();
      if (!ch) return false;
      amqp::ExchangeParams logstash;
      logstash.Name = "logstash";
      logstash.Kind = "topic";
      (*ch)->ExchangeDeclare(logstash);
      amqp::QueueParams q;
      q.Name = "dv.bench.logs";
      q.AutoDelete = true;
      q.Args = amqp::FieldTable{{"x-max-length", std::int64_t{10000}}};
      auto name = (*ch)->QueueDeclare(q);
      if (!name) return false;
      (*ch)->QueueBind(*name, "logstash", "logstash.database-vertica.system", false, std::nullopt);
      // The queue lives while a consumer holds it; this one takes one message and stops.
      (*ch)->Qos(0, 1, false);
      (*ch)->Consume(*name, "bench", false, false, false, false, std::nullopt);
    }
    logging::DefaultSystemLoggerInit({.path = dir / "bench.log",
                                      .serviceVersion = "2.8.2",
                                      .instanceId = 42,
                                      .extraHooks = {std::make_shared<amqp::RabbitmqHook>(
                                          *amqp::NewLogsPublisher(conn),
                                          amqp::LogsRoutingKey("database-vertica"))},
                                      .console = console});
    shipping = true;
    return true;
  }
  bool shipping = false;
};

Setup* setup = nullptr;

core::Context RequestContext() {
  tracing::SpanContext span;
  span.traceId = tracing::NewTraceId();
  span.spanId = tracing::NewSpanId();
  return tracing::ContextWithSpanContext(core::Context::Background(), span);
}

void LogLoop(benchmark::State& state) {
  const logging::ContextLogger& log = logging::ProcessLogger();
  const core::Context ctx = RequestContext();
  for (auto _ : state) {
    log.InfofWithCtx(ctx, "GET /api/v1/get-rows | Status=%d | Duration=%v", 200, 0.0123);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FileAndConsole(benchmark::State& state) {
  if (state.thread_index() == 0) setup->Local();
  LogLoop(state);
}
BENCHMARK(BM_FileAndConsole)->Threads(1)->Threads(4)->UseRealTime();

void BM_FileConsoleAndBroker(benchmark::State& state) {
  if (state.thread_index() == 0 && !setup->Shipping()) {
    state.SkipWithError("no broker: run scripts/test-env up and source build/test-env/env.sh");
  }
  LogLoop(state);
}
BENCHMARK(BM_FileConsoleAndBroker)->Threads(1)->Threads(4)->UseRealTime();

// Keeps each run's time per call, to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      double items = 0;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) items = it->second;
      perCallNs[r.benchmark_name()] = r.GetAdjustedRealTime();
      perSecond[r.benchmark_name()] = items;
    }
  }
  std::map<std::string, double> perCallNs;
  std::map<std::string, double> perSecond;
};

// Logs from one thread for `seconds` while the broker process is stopped, then resumes it.
int PausedBroker(int seconds) {
  std::ifstream pidFile(Env("DV_TEST_RABBITMQ_PID_FILE"));
  pid_t pid = 0;
  pidFile >> pid;
  if (pid <= 0 || !setup->Shipping()) {
    std::fprintf(stderr, "amqp_bench: no broker (run scripts/test-env up, source build/test-env/env.sh)\n");
    return 1;
  }
  const logging::ContextLogger& log = logging::ProcessLogger();
  std::printf("broker pid %d stopped for %d s; per second: log calls, mean and max ms per call\n",
              pid, seconds);
  // Whatever happens here, the broker runs again a minute after the measurement.
  std::thread([pid, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 60));
    ::kill(pid, SIGCONT);
  }).detach();
  ::kill(pid, SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  int second = 0;
  double worst = 0;
  long total = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto bucketEnd = start + std::chrono::seconds(second + 1);
    long calls = 0;
    double sum = 0, max = 0;
    do {
      auto t0 = std::chrono::steady_clock::now();
      log.InfofWithCtx(RequestContext(), "GET /api/v1/get-rows | Status=%d", 200);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++calls;
      sum += ms;
      max = std::max(max, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about 100 requests a second
    } while (std::chrono::steady_clock::now() < bucketEnd);
    int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
    std::printf("  t=%3ds calls=%5ld mean=%9.3f ms max=%9.1f ms\n", elapsed, calls, sum / calls, max);
    std::fflush(stdout);
    worst = std::max(worst, max);
    total += calls;
    second = elapsed;
  }
  ::kill(pid, SIGCONT);
  std::printf("broker resumed; %ld calls, the slowest took %.1f ms\n", total, worst);
  auto t0 = std::chrono::steady_clock::now();
  while (!setup->conn->IsAlive() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("connection alive again after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  const bool drained = logging::ProcessLogger().GetLogger()->Flush(std::chrono::seconds(60));
  std::printf("the waiting lines %s %.1f s after the resume; %.0f dropped past the queue's bound\n",
              drained ? "were all shipped" : "were not all shipped",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              amqp::DroppedLogRecords());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  setup = &s;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--paused=", 9) == 0) {
      // The console copy goes to /dev/null; hook failures go to standard error.
      return PausedBroker(std::atoi(argv[i] + 9));
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* threads : {"threads:1", "threads:4"}) {
    std::string local = std::string("BM_FileAndConsole/real_time/") + threads;
    std::string shipped = std::string("BM_FileConsoleAndBroker/real_time/") + threads;
    if (!reporter.perCallNs.contains(local) || !reporter.perCallNs.contains(shipped)) continue;
    double a = reporter.perCallNs[local], b = reporter.perCallNs[shipped];
    std::printf("%s: file+console %.0f ns/call, with shipping %.0f ns/call (+%.0f ns, ratio %.2f); "
                "%.0f records logged per second\n",
                threads, a, b, b - a, b / a, reporter.perSecond[shipped]);
  }
  if (setup->shipping) {
    // A logging call only queues its line: the loops above log faster than one publishing
    // task ships, so the queue fills and the rest is dropped (counted). The rate at which the
    // task empties a full queue is the shipping throughput.
    const logging::Logger& logger = *logging::ProcessLogger().GetLogger();
    logger.Flush(std::chrono::seconds(60));
    std::printf("records dropped by the full queue during the loops: %.0f\n", amqp::DroppedLogRecords());
    const double droppedBefore = amqp::DroppedLogRecords();
    const core::Context ctx = RequestContext();
    constexpr int kBacklog = 10000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBacklog; ++i) {
      logging::ProcessLogger().InfofWithCtx(ctx, "GET /api/v1/get-rows | Status=%d | Duration=%v", 200, 0.0123);
    }
    const bool drained = logger.Flush(std::chrono::seconds(60));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("a backlog of %d records shipped in %.3f s (%.0f records per second), %.0f dropped%s\n",
                kBacklog, took, kBacklog / took, amqp::DroppedLogRecords() - droppedBefore,
                drained ? "" : ", not drained within 60 s");
  }
  logging::ProcessLogger().GetLogger()->ReplaceHooks({});
  return 0;
}
