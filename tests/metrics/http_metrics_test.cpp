/*
 * Drives the HTTP request metrics from request to scrape and checks what a consumer would receive.
 * The fixture builds a factory with its own registry, takes the four request stages and the scrape
 * handler from it, and feeds requests in through Serve or Observe. Results are then read either as
 * structured families through Gather or as response bodies from the handler. Stages and handler
 * must come from the same Build, since they meet only in that factory's registry. One test leaves
 * the fixture aside because it changes the process-wide default registry.
 */
#include "metrics/http_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "metrics/openmetrics_check.h"
#include "metrics/process_collector.h"
#include "metrics/scrape_tools.h"
#include "tracing/span.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// The expected scrape bodies spell this value out in their literals, so a change here has to be
// repeated there.
constexpr const char* kService = "database-vertica";
// Lowercase hex of the sixteen bytes in ContextWithTrace, two digits per byte: 0x4b, 0xf9 gives
// "4bf9". The two must change together.
constexpr const char* kTraceHex = "4bf92f3577b34da6a3ce929d0e0e4736";

// Builds a context whose span has a known trace id, so an exemplar can be compared with kTraceHex.
// The span id gets one nonzero byte because trace context treats an all-zero span id as invalid.
core::Context ContextWithTrace() {
  tracing::SpanContext span;
  const std::uint8_t trace[16] = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                                  0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  std::copy(std::begin(trace), std::end(trace), span.traceId.begin());
  span.spanId[7] = 1;
  return tracing::ContextWithSpanContext(core::Context::Background(), span);
}

// A collector whose scrape fails, or yields a label that cannot be encoded, on demand.
class FaultyCollector final : public Collector {
 public:
  // kGathering makes Collect itself fail; kEncoding lets Collect succeed with a label that breaks
  // the later encoding step. The handler counts the two under different causes.
  enum class Fault { kNone, kGathering, kEncoding };
  // Declares the same name, type and label name that Collect emits; keep the two in step.
  std::vector<Descriptor> Describe() const override {
    return {{"faulty", MetricType::kGauge, {"detail"}, {}}};
  }
  // The failing path returns before anything is appended, so out is left as it was.
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override {
    if (fault == Fault::kGathering) return core::Fail("disk on fire");
    MetricSnapshot snapshot;
    // The byte 0xff can't occur in valid UTF-8, so the snapshot is collected normally and is
    // rejected only when the scrape is written out.
    snapshot.labels = {{"detail", fault == Fault::kEncoding ? "\xff" : "ok"}};
    out.push_back(MetricFamily{"faulty", "Faulty.", MetricType::kGauge, {snapshot}});
    return {};
  }
  // Public so that a test can switch the fault between scrapes through the shared_ptr it keeps
  // after registering the collector.
  std::atomic<Fault> fault{Fault::kNone};
};

// The service's factory (trace-id exemplars, the service label) over a fresh registry,
// without the process collectors unless a test asks for them.
class HttpMetricsTest : public ::testing::Test {
 protected:
  // The empty collector list keeps process metrics out, so a scrape holds only the request metrics
  // and the handler's error counter, and exact body comparisons are possible.
  void SetUp() override { Build({WithCollectors({})}); }

  // Replaces the factory, stages and handler, so a test may call it again after SetUp to change
  // the options. An ASSERT here leaves only Build: called from SetUp, a fatal failure keeps the
  // test body from running, but called from a test body, the test carries on.
  void Build(std::vector<Option> extra) {
    // Leaving the default registry alone keeps the fixture's metrics out of process-wide state
    // that other tests in the binary would see.
    std::vector<Option> options = {WithTraceIDExemplar(), WithServiceName(kService),
                                   WithMakeRegistryDefault(false)};
    // Extra options go last. Build({}) passes just the three above, which leaves the process
    // collectors on, as the full scrape test needs.
    options.insert(options.end(), extra.begin(), extra.end());
    auto factory = NewMetricsFactory(options);
    ASSERT_TRUE(factory) << factory.error().Text();
    factory_.emplace(std::move(*factory));
    // In the order of the middleware chain.
    for (auto* stage : {&requestSize_, &duration_, &responseSize_, &total_}) stage->reset();
    // Each of these calls registers a metric, so it can succeed only once per factory. All five
    // results are checked together before any is dereferenced.
    auto size = factory_->RequestSize();
    auto duration = factory_->RequestDuration();
    auto response = factory_->ResponseSize();
    auto total = factory_->RequestsTotal();
    auto handler = factory_->Metrics();
    ASSERT_TRUE(size && duration && response && total && handler);
    requestSize_.emplace(*size);
    duration_.emplace(*duration);
    responseSize_.emplace(*response);
    total_.emplace(*total);
    handler_.emplace(std::move(*handler));
  }

  // One request through the four stages, nested as the chain nests them.
  void Serve(const core::Context& ctx, std::string_view method, std::string_view route, int status,
             std::int64_t requestSize, std::int64_t responseSize) {
    // Begins run from the outermost stage inwards and Ends in the opposite order, as nested
    // middleware unwinds. The duration is real elapsed time, so tests that compare exact sums use
    // Observe instead.
    auto size = requestSize_->Begin(ctx, method, route, requestSize);
    auto duration = duration_->Begin(ctx, method, route, requestSize);
    auto response = responseSize_->Begin(ctx, method, route, requestSize);
    auto total = total_->Begin(ctx, method, route, requestSize);
    total.End(status, responseSize);
    response.End(status, responseSize);
    duration.End(status, responseSize);
    size.End(status, responseSize);
  }

  // Observes a finished request with a known duration in every stage.
  void Observe(const core::Context& ctx, const RequestOutcome& outcome) {
    // The outcome already carries its duration, so no clock is involved and sums and buckets are
    // reproducible.
    for (auto* stage : {&requestSize_, &duration_, &responseSize_, &total_}) {
      (*stage)->Observe(ctx, outcome);
    }
  }

  // Returns a reference into the caller's vector, so the result of Gather has to be kept in a
  // variable while the family is in use. A missing name records a failure and yields an empty
  // family; loops then run zero times, but indexing into metrics needs a size check first.
  const MetricFamily& Family(const std::vector<MetricFamily>& families, std::string_view name) {
    for (const auto& family : families) {
      if (family.name == name) return family;
    }
    // Static, so that the returned reference outlives the call.
    static const MetricFamily kNone;
    ADD_FAILURE() << "no family " << name;
    return kNone;
  }

  std::vector<MetricFamily> Gather() {
    auto families = factory_->gatherer()->Gather();
    // The streamed text is evaluated only when the expectation fails, so error() is read only when
    // there is an error.
    EXPECT_TRUE(families) << families.error().Text();
    return families ? *families : std::vector<MetricFamily>{};
  }

  // Optional because Build creates these after the fixture is constructed and may replace them
  // later.
  std::optional<MetricsFactory> factory_;
  std::optional<RequestStage> requestSize_, duration_, responseSize_, total_;
  std::optional<MetricsHandler> handler_;
};

// Shows how raw request data becomes labels: "GET" and "post" are recognised while mixed-case
// "Get" and PROPFIND become "unknown", status 0 counts as 200, 999 becomes "unknown", and an empty
// route stays an empty path.
TEST_F(HttpMetricsTest, LabelsFollowTheMethodCodeAndRouteRules) {
  const auto ctx = core::Context::Background();
  const struct {
    const char* method;
    const char* route;
    int status;
    std::int64_t responseSize;
    Labels labels;
  } cases[] = {
      {"GET",
       "/api/health-check",
       200,
       34,
       {{"code", "200"}, {"method", "get"}, {"path", "/api/health-check"}, {"service", kService}}},
      {"Get",
       "/api/health-check",
       200,
       34,
       {{"code", "200"},
        {"method", "unknown"},
        {"path", "/api/health-check"},
        {"service", kService}}},
      // Unknown path: no route, and the 404 body is written after the stages.
      {"GET",
       "",
       404,
       -1,
       {{"code", "404"}, {"method", "get"}, {"path", ""}, {"service", kService}}},
      // Nothing set by the handler.
      {"post",
       "/api/v1/archive/:id/download",
       0,
       0,
       {{"code", "200"},
        {"method", "post"},
        {"path", "/api/v1/archive/:id/download"},
        {"service", kService}}},
      // Answered by the recovery stage.
      {"POST",
       "/api/v1/get-rows",
       500,
       36,
       {{"code", "500"}, {"method", "post"}, {"path", "/api/v1/get-rows"}, {"service", kService}}},
      {"PROPFIND",
       "/api/v1/info",
       999,
       0,
       {{"code", "unknown"},
        {"method", "unknown"},
        {"path", "/api/v1/info"},
        {"service", kService}}},
  };
  // Every row is served once, so its label set must be unique in the table. A further row of GET
  // /api/health-check with status 0 would also map to code 200 and join the first row's series:
  // seven rows, six series, and a count of 2.
  for (const auto& c : cases) Serve(ctx, c.method, c.route, c.status, 100, c.responseSize);

  const auto families = Gather();
  std::map<Labels, double> counts;
  for (const auto& metric : Family(families, kRequestsTotalName).metrics) {
    counts[metric.labels] = metric.value;
  }
  // Equal sizes rule out unexpected extra series. After that, a label set that is missing from the
  // map reads as 0 in the loop below and fails there with its row named.
  ASSERT_EQ(counts.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(counts[c.labels], 1) << c.method << " " << c.route << " " << c.status;
  }
  // An unknown response size of -1 is added to the sum unchanged, so one such request gives sum -1
  // and count 1. Index 2 is the unknown-path row; moving rows means updating it.
  for (const auto& metric : Family(families, kResponseSizeName).metrics) {
    if (metric.labels == cases[2].labels) {
      EXPECT_EQ(metric.sum, -1);
      EXPECT_EQ(metric.count, 1u);
    }
  }
}

TEST_F(HttpMetricsTest, PrometheusTextScrapeOfAKnownWorkload) {
  // Observe fixes the durations at 50 ms and 200 ms, so the body can be compared byte for byte.
  // The second request has status 0 and is expected under code 200.
  Observe(ContextWithTrace(), {"GET", "/api/health-check", 200, 120, 34, 50ms});
  Observe(core::Context::Background(), {"POST", "/api/v1/get-rows", 0, 300, 1000, 200ms});

  const auto response = handler_->Serve("", "");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(response.contentEncoding, "");
  const std::string get =
      R"(code="200",method="get",path="/api/health-check",service="database-vertica")";
  const std::string post =
      R"(code="200",method="post",path="/api/v1/get-rows",service="database-vertica")";
  // Bucket counts are cumulative: each includes all observations at or below its bound. 0.05 s is
  // below 0.1 and gives 1 in all six; 0.2 s lies above 0.15 and below 0.225, giving 0, 0, 1, 1, 1,
  // 1. The list must not be longer than bounds.
  auto buckets = [](const std::string& labels, std::vector<int> counts) {
    const char* bounds[] = {"0.1", "0.15", "0.225", "0.3375", "0.50625", "+Inf"};
    std::string lines;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      lines += "http_request_duration_seconds_bucket{" + labels + ",le=\"" + bounds[i] + "\"} " +
               std::to_string(counts[i]) + "\n";
    }
    return lines;
  };
  // The whole body is compared, so family order, series order and number formatting all matter.
  // Both error causes appear with 0 before any scrape has failed, and the traced request leaves no
  // exemplar in this format.
  EXPECT_EQ(response.body,
            "# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.\n"
            "# TYPE http_request_duration_seconds histogram\n" +
                buckets(get, {1, 1, 1, 1, 1, 1}) + "http_request_duration_seconds_sum{" + get +
                "} 0.05\n"
                "http_request_duration_seconds_count{" +
                get + "} 1\n" + buckets(post, {0, 0, 1, 1, 1, 1}) +
                "http_request_duration_seconds_sum{" + post +
                "} 0.2\n"
                "http_request_duration_seconds_count{" +
                post +
                "} 1\n"
                "# HELP http_request_size_bytes Tracks the size of HTTP requests.\n"
                "# TYPE http_request_size_bytes summary\n"
                "http_request_size_bytes_sum{" +
                get +
                "} 120\n"
                "http_request_size_bytes_count{" +
                get +
                "} 1\n"
                "http_request_size_bytes_sum{" +
                post +
                "} 300\n"
                "http_request_size_bytes_count{" +
                post +
                "} 1\n"
                "# HELP http_requests_total Tracks the number of HTTP requests.\n"
                "# TYPE http_requests_total counter\n"
                "http_requests_total{" +
                get +
                "} 1\n"
                "http_requests_total{" +
                post +
                "} 1\n"
                "# HELP http_response_size_bytes Tracks the size of HTTP responses.\n"
                "# TYPE http_response_size_bytes summary\n"
                "http_response_size_bytes_sum{" +
                get +
                "} 34\n"
                "http_response_size_bytes_count{" +
                get +
                "} 1\n"
                "http_response_size_bytes_sum{" +
                post +
                "} 1000\n"
                "http_response_size_bytes_count{" +
                post +
                "} 1\n"
                "# HELP promhttp_metric_handler_errors_total Total number of internal errors "
                "encountered by the metrics handler.\n"
                "# TYPE promhttp_metric_handler_errors_total counter\n"
                "promhttp_metric_handler_errors_total{cause=\"encoding\",service=\"database-"
                "vertica\"} 0\n"
                "promhttp_metric_handler_errors_total{cause=\"gathering\",service=\"database-"
                "vertica\"} 0\n");
}

TEST_F(HttpMetricsTest, ExemplarsCarryTheTraceIdAndShowOnlyInOpenMetrics) {
  Serve(ContextWithTrace(), "GET", "/api/health-check", 200, 120, 34);
  Serve(core::Context::Background(), "GET", "/api/v1/info", 200, 90, 500);

  // The same registry is scraped in both formats, so a missing exemplar here is a matter of format
  // and not of recording.
  const auto plain = handler_->Serve("text/plain", "");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("traceID"), std::string::npos);
  EXPECT_EQ(plain.body.find(" # "), std::string::npos);

  const auto om = handler_->Serve("application/openmetrics-text; version=1.0.0", "");
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(om.contentType, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  const auto parsed = metrics_test::ParseOpenMetrics(om.body);
  ASSERT_EQ(parsed.problem, "") << om.body;

  // Every request counter and exactly one bucket per duration series hold an exemplar.
  std::map<std::string, std::string> counterTrace;
  std::map<std::string, int> bucketExemplars;
  for (const auto& family : parsed.families) {
    for (const auto& sample : family.samples) {
      // OpenMetrics names a counter family without its _total suffix, hence "http_requests" here,
      // while the sample keeps the suffix.
      if (family.name == "http_requests") {
        ASSERT_TRUE(sample.hasExemplar) << sample.name;
        EXPECT_EQ(sample.exemplarValue, 1);
        counterTrace[sample.labels.at("path")] = sample.exemplarLabels.at("traceID");
      } else if (family.name == "http_request_duration_seconds" && sample.hasExemplar) {
        // Each path was served once and a request falls into a single bucket, so the tally must be
        // exactly 1 per path even though the later cumulative buckets count it too.
        ++bucketExemplars[sample.labels.at("path")];
        EXPECT_EQ(sample.exemplarLabels.size(), 1u);
      } else {
        EXPECT_FALSE(sample.hasExemplar) << sample.name;
      }
    }
  }
  EXPECT_EQ(counterTrace["/api/health-check"], kTraceHex);
  // A request without a span still gets an exemplar, with the sixteen zero bytes of its trace id
  // written as 32 zeros.
  EXPECT_EQ(counterTrace["/api/v1/info"], std::string(32, '0'));
  EXPECT_EQ(bucketExemplars["/api/health-check"], 1);
  EXPECT_EQ(bucketExemplars["/api/v1/info"], 1);

  if (metrics_test::HavePythonOpenMetricsParser()) {
    const auto python = metrics_test::ParseWithPythonClient(om.body);
    EXPECT_EQ(python.exitCode, 0) << python.output << om.body;
  }
}

TEST_F(HttpMetricsTest, WithoutTheExemplarOptionNoExemplarsAreKept) {
  // A separate factory without WithTraceIDExemplar. It has no service name either, which is why
  // the expected counter line below has only code, method and path.
  auto factory = NewMetricsFactory({WithCollectors({}), WithMakeRegistryDefault(false)});
  ASSERT_TRUE(factory);
  auto total = factory->RequestsTotal();
  auto handler = factory->Metrics();
  ASSERT_TRUE(total && handler);
  // The context does carry a trace id, so its absence from the scrape can only come from the
  // missing option.
  const auto ctx = ContextWithTrace();
  total->Begin(ctx, "GET", "/x", 0).End(200, 1);
  const auto om = handler->Serve("application/openmetrics-text", "");
  EXPECT_EQ(metrics_test::ParseOpenMetrics(om.body).problem, "");
  EXPECT_NE(om.body.find("http_requests_total{code=\"200\",method=\"get\",path=\"/x\"} 1\n"),
            std::string::npos)
      << om.body;
  EXPECT_EQ(om.body.find("traceID"), std::string::npos);
}

TEST_F(HttpMetricsTest, TheDurationHistogramHasSixBuckets) {
  Serve(core::Context::Background(), "GET", "/api/health-check", 200, 1, 1);
  const auto families = Gather();
  const auto& histogram = Family(families, kRequestDurationName);
  ASSERT_EQ(histogram.metrics.size(), 1u);
  std::vector<double> bounds;
  // The finite bounds grow by a factor of 1.5: 0.1, 0.15, 0.225, 0.3375, 0.50625. They are
  // compared as exact doubles, so accumulated rounding error would fail the test.
  for (const auto& bucket : histogram.metrics[0].buckets) bounds.push_back(bucket.upperBound);
  // Each bound is exactly its decimal (0.3375, not 0.33749999999999997).
  EXPECT_EQ(bounds, (std::vector<double>{0.1, 0.15, 0.225, 0.3375, 0.50625,
                                         std::numeric_limits<double>::infinity()}));
}

TEST_F(HttpMetricsTest, AMeasurementTimesTheRestOfTheChainOnce) {
  const auto ctx = core::Context::Background();
  auto measurement = duration_->Begin(ctx, "GET", "/slow", 10);
  std::this_thread::sleep_for(20ms);
  measurement.End(200, 5);
  measurement.End(200, 5);  // a second End is ignored
  const auto families = Gather();
  const auto& histogram = Family(families, kRequestDurationName);
  ASSERT_EQ(histogram.metrics.size(), 1u);
  EXPECT_EQ(histogram.metrics[0].count, 1u);
  // Only a lower bound is checked: sleep_for waits at least the given time, but a busy machine may
  // take much longer.
  EXPECT_GE(histogram.metrics[0].sum, 0.02);
}

TEST_F(HttpMetricsTest, EachStageCanBeCreatedOnce) {
  // SetUp has already created every stage and the handler, so a second request to the same factory
  // collides with the registered name.
  auto again = factory_->RequestsTotal();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "http_metrics MetricsFactory NewStage Register failed: metrics Registry Register "
            "failed: metric \"http_requests_total\" is already registered");
  EXPECT_FALSE(factory_->Metrics());  // the error counter is taken too
}

TEST_F(HttpMetricsTest, ScrapeFailuresAnswer500AndCountTheirCause) {
  auto faulty = std::make_shared<FaultyCollector>();
  ASSERT_TRUE(factory_->registerer()->Register(faulty));
  // Reads the counter by doing a scrape of its own, so it works only while the fault is kNone; a
  // failed scrape has no such line and gives "absent". The value is the text between the closing
  // "} " and the newline.
  auto errorCount = [&](const char* cause) {
    const std::string line = std::string("promhttp_metric_handler_errors_total{cause=\"") + cause +
                             "\",service=\"database-vertica\"} ";
    const auto body = handler_->Serve("", "").body;
    const auto at = body.find(line);
    return at == std::string::npos
               ? std::string("absent")
               : body.substr(at + line.size(), body.find('\n', at) - at - line.size());
  };
  EXPECT_EQ(errorCount("gathering"), "0");
  EXPECT_EQ(errorCount("encoding"), "0");

  faulty->fault = FaultyCollector::Fault::kGathering;
  // Gzip is accepted here, yet the error answer is expected as plain, uncompressed text.
  auto failed = handler_->Serve("", "gzip");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.contentEncoding, "");
  EXPECT_EQ(failed.body,
            "An error has occurred while serving metrics:\n\n"
            "metrics Registry Gather Collect failed: disk on fire");

  faulty->fault = FaultyCollector::Fault::kEncoding;
  // One encoding failure in each format, which accounts for the "2" below; the single gathering
  // failure accounts for the "1". A failure shows up in the next scrape that succeeds.
  EXPECT_EQ(handler_->Serve("application/openmetrics-text", "").status, 500);
  EXPECT_EQ(handler_->Serve("", "").status, 500);

  faulty->fault = FaultyCollector::Fault::kNone;
  EXPECT_EQ(errorCount("gathering"), "1");
  EXPECT_EQ(errorCount("encoding"), "2");
}

TEST_F(HttpMetricsTest, GzipIsUsedOnlyWhenAccepted) {
  Serve(ContextWithTrace(), "GET", "/api/health-check", 200, 120, 34);
  for (const char* accept : {"", "application/openmetrics-text"}) {
    // Brotli alone doesn't lead to compression, so this answer serves as the reference. With no
    // process collectors running, no metric value moves between the two scrapes.
    const auto plain = handler_->Serve(accept, "br");
    const auto zipped = handler_->Serve(accept, "gzip, deflate");
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(plain.contentEncoding, "");
    EXPECT_EQ(zipped.contentEncoding, "gzip");
    EXPECT_EQ(zipped.contentType, plain.contentType);
    const auto unzipped = metrics_test::Gunzip(zipped.body);
    ASSERT_TRUE(unzipped);
    if (*accept == '\0') {
      EXPECT_EQ(*unzipped, plain.body);  // no exemplar timestamps in this format
    } else {
      EXPECT_EQ(metrics_test::ParseOpenMetrics(*unzipped).problem, "");
    }
  }
}

TEST_F(HttpMetricsTest, ExtraLabelsComeFromTheRequestContext) {
  // Replaces what SetUp built, so the empty collector list has to be given again. The callback
  // tests the pointer because a context may lack the value, in which case the label is empty.
  Build({WithCollectors({}), WithExtraLabelFromCtx("tenant", [](const core::Context& ctx) {
           const auto* tenant = ctx.ValueAs<std::string>("tenant");
           return tenant ? *tenant : std::string();
         })});
  // Stored explicitly as std::string, the type the callback asks for; a bare literal would be a
  // const char*.
  const auto ctx =
      core::Context::WithValue(core::Context::Background(), "tenant", std::string("acme"));
  Serve(ctx, "GET", "/api/v1/info", 200, 1, 1);
  const auto families = Gather();
  const auto& total = Family(families, kRequestsTotalName);
  ASSERT_EQ(total.metrics.size(), 1u);
  EXPECT_EQ(total.metrics[0].labels, (Labels{{"code", "200"},
                                             {"method", "get"},
                                             {"path", "/api/v1/info"},
                                             {"service", kService},
                                             {"tenant", "acme"}}));
}

TEST(MetricsFactory, MakesItsRegistryTheProcessDefault) {
  // Saved before the factory is created, since creating it without WithMakeRegistryDefault(false)
  // replaces both defaults. They are put back at the end for the tests that follow in this
  // process.
  const auto previousRegisterer = DefaultRegisterer();
  const auto previousGatherer = DefaultGatherer();
  auto factory = NewMetricsFactory({WithServiceName(kService), WithCollectors({})});
  ASSERT_TRUE(factory);
  auto handler = factory->Metrics();
  ASSERT_TRUE(handler);

  auto elsewhere = std::make_shared<CounterVec>(MetricOpts{"jobs_done_total", "Jobs."},
                                                std::vector<std::string>{});
  // Registering through the process default and finding the counter in this factory's scrape shows
  // that both use one registry. The counter declares no labels, so the service label in the output
  // is added on the registry's side.
  ASSERT_TRUE(DefaultRegisterer()->Register(elsewhere));
  // With no label names there is a single series, addressed by an empty value list.
  elsewhere->WithLabelValues(std::span<const std::string_view>{})->Inc();
  EXPECT_NE(handler->Serve("", "").body.find("jobs_done_total{service=\"database-vertica\"} 1\n"),
            std::string::npos);
  SetDefaults(previousRegisterer, previousGatherer);
}

// The full registry of the running service: process and runtime metrics included.
TEST_F(HttpMetricsTest, AFullScrapeSatisfiesRealConsumers) {
  Build({});
  Serve(ContextWithTrace(), "GET", "/api/health-check", 200, 120, 34);
  Serve(ContextWithTrace(), "GET", "", 404, 80, -1);
  Serve(core::Context::Background(), "POST", "/api/v1/get-rows", 500, 900, 36);

  const auto text = handler_->Serve("", "");
  ASSERT_EQ(text.status, 200) << text.body;
  for (const char* family :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "process_threads",
        "runtime_heap_alloc_bytes", "runtime_heap_free_bytes", "runtime_heap_sys_bytes"}) {
    // The leading newline ties the match to the start of a line, which works because a HELP line
    // precedes the TYPE line. The trailing space stops a name from matching a longer one that
    // begins with it.
    EXPECT_NE(text.body.find(std::string("\n# TYPE ") + family + " "), std::string::npos) << family;
  }
  // Every series carries the service label.
  std::size_t start = 0;
  int samples = 0;
  // Walks the body line by line; each line, the last one included, has to end in a newline for
  // start to move past it.
  while (start < text.body.size()) {
    const auto end = text.body.find('\n', start);
    const std::string line = text.body.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("#")) continue;
    ++samples;
    EXPECT_NE(line.find("service=\"database-vertica\""), std::string::npos) << line;
  }
  // Guards against a loop that passes because it saw no samples. The three requests have distinct
  // labels and give 13 samples each (8 duration, 2 and 2 for sizes, 1 counter), which with 2 error
  // counters makes 41 before process metrics.
  EXPECT_GT(samples, 40);

  if (metrics_test::HavePromtool()) {
    const auto check = metrics_test::RunWithInput("promtool check metrics", text.body);
    EXPECT_EQ(check.exitCode, 0) << check.output;
  } else {
    GTEST_SKIP() << "promtool is missing (Debian package prometheus): the text scrape was not "
                    "checked by it";
  }

  const auto om = handler_->Serve("application/openmetrics-text", "");
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(metrics_test::ParseOpenMetrics(om.body).problem, "") << om.body;
  if (metrics_test::HavePythonOpenMetricsParser()) {
    const auto python = metrics_test::ParseWithPythonClient(om.body);
    EXPECT_EQ(python.exitCode, 0) << python.output << om.body;
  }
}

TEST_F(HttpMetricsTest, ConcurrentRequestsAndScrapesStayConsistent) {
  constexpr int kThreads = 4;
  constexpr int kRequestsPerThread = 3000;
  const char* routes[] = {"/api/health-check", "/api/v1/info", "/api/v1/get-rows", ""};
  // Counts the workers still going. Each one lowers it as its last act, which is what ends the
  // scraper's loop.
  std::atomic<int> running{kThreads};
  std::atomic<int> badScrapes{0};
  std::atomic<int> scrapes{0};

  std::thread scraper([&] {
    // Alternates between the formats so that both are encoded while requests are being recorded.
    bool openMetrics = false;
    while (running.load() > 0) {
      const auto response = handler_->Serve(openMetrics ? "application/openmetrics-text" : "", "");
      if (response.status != 200) ++badScrapes;
      if (openMetrics && !metrics_test::ParseOpenMetrics(response.body).problem.empty()) {
        ++badScrapes;
      }
      openMetrics = !openMetrics;
      ++scrapes;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; everything else may be a reference since
    // the threads are joined before the test returns.
    workers.emplace_back([&, t] {
      const auto traced = ContextWithTrace();
      const auto plain = core::Context::Background();
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // The offset by t puts the threads on different routes at the same step: i = 1 in thread 2
        // picks index 3, the empty route, which is served as a 404 with size -1.
        const char* route = routes[(i + t) % std::size(routes)];
        Serve(i % 2 ? traced : plain, "GET", route, *route ? 200 : 404, 100, *route ? 10 : -1);
      }
      running.fetch_sub(1);
    });
  }
  for (auto& worker : workers) worker.join();
  scraper.join();
  EXPECT_EQ(badScrapes.load(), 0);
  EXPECT_GT(scrapes.load(), 0);

  // Gathered after all joins, so the totals are final. Each thread serves each route 750 times,
  // giving 3000 per series and 12000 in all; a lost update would make the sum fall short.
  const auto families = Gather();
  double requests = 0;
  for (const auto& metric : Family(families, kRequestsTotalName).metrics) requests += metric.value;
  EXPECT_EQ(requests, kThreads * kRequestsPerThread);
  // Every stage sees every request, so the summaries and the histogram must reach the same total
  // as the counter.
  for (const auto name : {kRequestSizeName, kResponseSizeName, kRequestDurationName}) {
    std::uint64_t count = 0;
    for (const auto& metric : Family(families, name).metrics) count += metric.count;
    EXPECT_EQ(count, static_cast<std::uint64_t>(kThreads * kRequestsPerThread)) << name;
  }
}

}  // namespace
}  // namespace metrics
