#pragma once
// HTTP request metrics: the factory that owns the service's registry, the four measuring
// stages of the router's middleware chain and the scrape handler of GET /metrics_v2.
//
// Wiring (once at start-up; a failure stops the process):
//   auto factory = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
//                                              metrics::WithServiceName("database-vertica")});
//   auto requestSize = factory->RequestSize();  // ... RequestDuration, ResponseSize,
//   auto handler = factory->Metrics();          //     RequestsTotal
// Per request, in each stage of the chain (no global lock, no allocation once the series
// of the request's labels exists):
//   auto m = requestSize->Begin(ctx, method, routePattern, approximateRequestSize);
//   next();
//   m.End(status, responseBytesWritten);
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "metrics/exposition.h"
#include "metrics/metric_vec.h"
#include "metrics/registry.h"

namespace metrics {

// ---- label rules ----------------------------------------------------------------------

// The method in lower case when it is one of GET, PUT, HEAD, POST, PATCH, TRACE, DELETE,
// NOTIFY, CONNECT, OPTIONS written all in upper or all in lower case; "unknown" otherwise.
std::string_view MethodLabel(std::string_view method);
// "100" to "599" for those statuses, "200" for 0 (no status set), "unknown" otherwise.
std::string_view CodeLabel(int status);

// The request size that the request-size stage observes: target (path and query as
// received) + method + protocol ("HTTP/1.1") + every header's name and value (Host counts
// its value only) + the declared body length (Content-Length; 0 when unknown). The body
// itself is never read. A header repeated on several lines counts its name each time.
class ApproximateRequestSize {
 public:
  ApproximateRequestSize(std::string_view target, std::string_view method,
                         std::string_view protocol)
      : bytes_(static_cast<std::int64_t>(target.size() + method.size() + protocol.size())) {}
  void AddHeader(std::string_view name, std::string_view value);
  // Negative (unknown) lengths are ignored.
  void SetContentLength(std::int64_t length) { contentLength_ = length > 0 ? length : 0; }
  std::int64_t Bytes() const { return bytes_ + contentLength_; }

 private:
  std::int64_t bytes_;
  std::int64_t contentLength_ = 0;
};

// ---- factory options ------------------------------------------------------------------

inline constexpr std::string_view kTraceIdExemplarLabel = "traceID";

using ExemplarGetter = std::function<std::optional<ExemplarLabels>(const core::Context&)>;
using LabelValueFromCtx = std::function<std::string(const core::Context&)>;

struct Options {
  ExemplarGetter exemplarGetter;  // empty: no exemplars
  // Extra variable labels after method, code and path, by label name.
  std::vector<std::pair<std::string, LabelValueFromCtx>> extraLabelsFromCtx;
  std::vector<std::shared_ptr<const Collector>> collectors;  // default: process, runtime, server refusals
  std::optional<Labels> registererLabels;                    // constant labels
  std::shared_ptr<Registerer> registerer;                    // default: a new registry
  std::shared_ptr<const Gatherer> gatherer;                  // default: the same registry
  bool makeRegistryDefault = true;
};

// Options are applied in order to the defaults.
using Option = std::function<void(Options&)>;

// The exemplar {traceID="<32 hex digits>"} of the context's span; all zeros without a span.
std::optional<ExemplarLabels> TraceIDExemplar(const core::Context& ctx);

Option WithTraceIDExemplar();
// Adds the constant label service=<name> to every metric of the registry.
Option WithServiceName(std::string name);
Option WithExtraLabelFromCtx(std::string name, LabelValueFromCtx value);
// Registers into and gathers from `registry` instead of a new one.
Option WithRegistry(std::shared_ptr<Registry> registry);
Option WithCollectors(std::vector<std::shared_ptr<const Collector>> collectors);
Option WithMakeRegistryDefault(bool makeDefault);

// ---- measuring stages -----------------------------------------------------------------

// The final state of a request, as the stages see it after the rest of the chain ran.
struct RequestOutcome {
  std::string_view method;
  std::string_view routePattern;   // the matched route as registered; empty when none matched
  int status = 0;                  // 0: nothing set, counted as 200
  std::int64_t requestSize = 0;    // ApproximateRequestSize::Bytes()
  std::int64_t responseSize = -1;  // body bytes written; -1 before the header was written
  std::chrono::nanoseconds duration{0};
};

enum class StageMetric {
  kRequestsTotal,
  kRequestDuration,
  kRequestSize,
  kResponseSize,
  kRequestDurationWide,
};

// One measuring stage. Cheap to copy; safe to use from any number of request threads.
class RequestStage {
  struct State;

 public:
  // A measurement in flight. The stage, the context and the method and route texts given to
  // Begin must stay alive until End.
  class Measurement {
   public:
    // Observes the request once; later calls do nothing.
    void End(int status, std::int64_t responseSize);

   private:
    friend class RequestStage;
    Measurement(const RequestStage& stage, const core::Context& ctx, std::string_view method,
                std::string_view routePattern, std::int64_t requestSize);

    const State* state_;
    const core::Context* ctx_;
    RequestOutcome outcome_;
    std::chrono::steady_clock::time_point start_{};
    bool ended_ = false;
  };

  // Called when the request enters the stage (the duration stage notes the time here).
  Measurement Begin(const core::Context& ctx, std::string_view method,
                    std::string_view routePattern, std::int64_t requestSize) const;
  // Observes one finished request: labels from the outcome, exemplar from the context.
  void Observe(const core::Context& ctx, const RequestOutcome& outcome) const;

  StageMetric Metric() const;

 private:
  friend class MetricsFactory;
  explicit RequestStage(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static void Record(const State& state, const core::Context& ctx, const RequestOutcome& outcome);
  std::shared_ptr<const State> state_;
};

// ---- factory --------------------------------------------------------------------------

inline constexpr std::string_view kRequestsTotalName = "http_requests_total";
inline constexpr std::string_view kRequestDurationName = "http_request_duration_seconds";
inline constexpr std::string_view kRequestSizeName = "http_request_size_bytes";
inline constexpr std::string_view kResponseSizeName = "http_response_size_bytes";
inline constexpr std::string_view kRequestDurationWideName = "http_request_duration_seconds_wide";

// 0.1, 0.15, 0.225, 0.3375, 0.50625 (and +Inf).
std::vector<double> RequestDurationBuckets();
// 5 ms to 60 s (and +Inf), for latency alerts on slow routes such as load-data.
std::vector<double> WideRequestDurationBuckets();

class MetricsFactory {
 public:
  // Each call creates and registers its metric, so each is called once; a second call fails.
  core::Result<RequestStage> RequestsTotal() const;
  core::Result<RequestStage> RequestDuration() const;
  // The same latencies with buckets from 5 ms to 60 s.
  core::Result<RequestStage> RequestDurationWide() const;
  core::Result<RequestStage> RequestSize() const;
  core::Result<RequestStage> ResponseSize() const;
  // The GET /metrics_v2 handler; registers its error counter.
  core::Result<MetricsHandler> Metrics() const;

  // The registerer (with the constant labels) and the gatherer in use.
  const std::shared_ptr<Registerer>& registerer() const { return options_.registerer; }
  const std::shared_ptr<const Gatherer>& gatherer() const { return options_.gatherer; }

 private:
  friend core::Result<MetricsFactory> NewMetricsFactory(std::vector<Option> options);
  explicit MetricsFactory(Options options) : options_(std::move(options)) {}
  core::Result<RequestStage> NewStage(StageMetric metric) const;

  Options options_;
};

// Fails when a collector cannot be registered (a wiring fault: stop the process).
core::Result<MetricsFactory> NewMetricsFactory(std::vector<Option> options = {});

}  // namespace metrics
