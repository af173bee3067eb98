/*
 * Turns finished HTTP requests into metric observations and builds the factory that sets those
 * metrics up. NewMetricsFactory applies the options to a set of defaults, registers the collectors
 * and hands the result to a MetricsFactory, whose NewStage creates one metric vector per stage and
 * registers it. At request time Begin captures the request data, End completes the outcome, and
 * Record derives the label values and updates the stage's series. A stage's State is filled before
 * registration and read as const afterwards, so copies of a stage can share it. The label order
 * method, code, path, extras is fixed in NewStage and must be repeated in Record.
 */
#include "metrics/http_metrics.h"

#include <algorithm>

#include "metrics/process_collector.h"
#include "metrics/server_metrics.h"
#include "tracing/span.h"

namespace metrics {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale. The size check must come
// first, because std::equal reads as many characters from b as a has.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// "100".."599" as one constant table, so that a code label never allocates.
struct CodeTable {
  static constexpr int kFirst = 100;
  static constexpr int kLast = 599;
  std::array<std::array<char, 3>, kLast - kFirst + 1> texts{};
  constexpr CodeTable() {
    for (int code = kFirst; code <= kLast; ++code) {
      // Status 404 lands at index 304 as '4' (404 / 100), '0' (404 / 10 % 10) and '4' (404 % 10).
      texts[code - kFirst] = {static_cast<char>('0' + code / 100),
                              static_cast<char>('0' + code / 10 % 10),
                              static_cast<char>('0' + code % 10)};
    }
  }
};
// Static storage keeps the views that CodeLabel returns valid for the whole run.
constexpr CodeTable kCodes;

}  // namespace

// Returns views of literals, so the result does not depend on the lifetime of the argument. Mixed
// case such as "Get" matches neither spelling and becomes "unknown", which keeps the number of
// method label values fixed whatever clients send.
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"GET", "get"},         {"PUT", "put"},         {"HEAD", "head"},     {"POST", "post"},
      {"PATCH", "patch"},     {"TRACE", "trace"},     {"DELETE", "delete"}, {"NOTIFY", "notify"},
      {"CONNECT", "connect"}, {"OPTIONS", "options"},
  };
  for (const auto& [upper, lower] : kMethods) {
    if (method == upper || method == lower) return lower;
  }
  return "unknown";
}

std::string_view CodeLabel(int status) {
  // Has to precede the range check, which would turn 0 into "unknown".
  if (status == 0) return "200";
  if (status < CodeTable::kFirst || status > CodeTable::kLast) return "unknown";
  const auto& text = kCodes.texts[status - CodeTable::kFirst];
  // The entries have no terminating zero, so the length of 3 must be passed along.
  return std::string_view(text.data(), text.size());
}

void ApproximateRequestSize::AddHeader(std::string_view name, std::string_view value) {
  if (!EqualsIgnoreCase(name, "host")) bytes_ += static_cast<std::int64_t>(name.size());
  bytes_ += static_cast<std::int64_t>(value.size());
}

std::optional<ExemplarLabels> TraceIDExemplar(const core::Context& ctx) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, so this buffer holds a trace ID of at most 16 bytes; a longer ID type
  // would need a larger one.
  std::array<char, 32> hex;
  hex.fill('0');
  if (const tracing::SpanContext* span = tracing::SpanContextFromContext(ctx)) {
    for (std::size_t i = 0; i < span->traceId.size(); ++i) {
      // High half first: byte 0x3f at index 0 gives '3' at position 0 and 'f' at position 1.
      hex[2 * i] = kDigits[span->traceId[i] >> 4];
      hex[2 * i + 1] = kDigits[span->traceId[i] & 0x0f];
    }
  }
  ExemplarLabels labels;
  labels.Add(kTraceIdExemplarLabel, std::string_view(hex.data(), hex.size()));
  return labels;
}

Option WithTraceIDExemplar() {
  return [](Options& options) { options.exemplarGetter = TraceIDExemplar; };
}

// Only collects the label; NewMetricsFactory applies it after all options have run, so its
// position relative to WithRegistry does not matter. The name is copied rather than moved out, so
// the option can be applied more than once.
Option WithServiceName(std::string name) {
  return [name = std::move(name)](Options& options) {
    if (!options.registererLabels) options.registererLabels.emplace();
    options.registererLabels->push_back({"service", name});
  };
}

// Giving the same name again replaces the function and keeps a single label. The sorted position
// also decides the label order in the metric: "tenant" followed by "region" yields region, tenant.
// upper_bound relies on the list already being sorted, so other code that fills it must keep that
// order.
Option WithExtraLabelFromCtx(std::string name, LabelValueFromCtx value) {
  return [name = std::move(name), value = std::move(value)](Options& options) {
    auto& extras = options.extraLabelsFromCtx;
    auto it = std::find_if(extras.begin(), extras.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != extras.end()) {
      it->second = value;
    } else {
      // Kept in name order, as a map would iterate them.
      extras.insert(
          std::upper_bound(extras.begin(), extras.end(), name,
                           [](const std::string& n, const auto& e) { return n < e.first; }),
          {name, value});
    }
  };
}

Option WithRegistry(std::shared_ptr<Registry> registry) {
  return [registry = std::move(registry)](Options& options) {
    // Both sides must point to the same registry, or metrics registered through the factory would
    // not show up when gathering.
    options.registerer = registry;
    options.gatherer = registry;
  };
}

// Replaces the whole list, defaults included; a caller who wants to keep those has to pass them
// again. An empty list registers no collectors.
Option WithCollectors(std::vector<std::shared_ptr<const Collector>> collectors) {
  return
      [collectors = std::move(collectors)](Options& options) { options.collectors = collectors; };
}

Option WithMakeRegistryDefault(bool makeDefault) {
  return [makeDefault](Options& options) { options.makeRegistryDefault = makeDefault; };
}

// ---- stages ---------------------------------------------------------------------------

struct RequestStage::State {
  StageMetric metric;
  // NewStage sets exactly one of these three pointers, the one that fits metric. Record
  // dereferences it without a check, so a new StageMetric value needs a matching case in both
  // switches.
  std::shared_ptr<CounterVec> counter;
  std::shared_ptr<HistogramVec> histogram;
  std::shared_ptr<SummaryVec> summary;
  ExemplarGetter exemplarGetter;
  // Same order as the extra label names given to the vector, since values are matched to names by
  // position.
  std::vector<std::pair<std::string, LabelValueFromCtx>> extraLabels;
};

RequestStage::Measurement::Measurement(const RequestStage& stage, const core::Context& ctx,
                                       std::string_view method, std::string_view routePattern,
                                       std::int64_t requestSize)
    : state_(stage.state_.get()), ctx_(&ctx) {
  outcome_.method = method;
  outcome_.routePattern = routePattern;
  outcome_.requestSize = requestSize;
  // Only the duration stages read the clock, and it is the steady one, so adjustments of the
  // system time cannot distort a latency.
  if (state_->metric == StageMetric::kRequestDuration ||
      state_->metric == StageMetric::kRequestDurationWide) {
    start_ = std::chrono::steady_clock::now();
  }
}

void RequestStage::Measurement::End(int status, std::int64_t responseSize) {
  // Lets End be called on several exit paths without counting a request twice. The flag is a plain
  // bool, so one measurement must not be ended from two threads at once. A measurement that is
  // dropped without End records nothing.
  if (ended_) return;
  ended_ = true;
  outcome_.status = status;
  outcome_.responseSize = responseSize;
  if (state_->metric == StageMetric::kRequestDuration ||
      state_->metric == StageMetric::kRequestDurationWide) {
    outcome_.duration = std::chrono::steady_clock::now() - start_;
  }
  Record(*state_, *ctx_, outcome_);
}

RequestStage::Measurement RequestStage::Begin(const core::Context& ctx, std::string_view method,
                                              std::string_view routePattern,
                                              std::int64_t requestSize) const {
  return Measurement(*this, ctx, method, routePattern, requestSize);
}

StageMetric RequestStage::Metric() const { return state_->metric; }

// Takes the duration from the outcome as given and has no guard against repeats: each call records
// another observation.
void RequestStage::Observe(const core::Context& ctx, const RequestOutcome& outcome) const {
  Record(*state_, ctx, outcome);
}

void RequestStage::Record(const State& state, const core::Context& ctx,
                          const RequestOutcome& outcome) {
  // The path label gets the route pattern, not the requested path, so its values are bounded by
  // the registered routes.
  const std::array<std::string_view, 3> fixed = {MethodLabel(outcome.method),
                                                 CodeLabel(outcome.status), outcome.routePattern};
  std::span<const std::string_view> values = fixed;
  // Only configured extra labels cost allocations; this service has none.
  std::vector<std::string> extraValues;
  // Both vectors live outside the block below because values may refer to them until the series
  // lookup.
  std::vector<std::string_view> allValues;
  if (!state.extraLabels.empty()) {
    extraValues.reserve(state.extraLabels.size());
    for (const auto& [name, valueOf] : state.extraLabels) extraValues.push_back(valueOf(ctx));
    allValues.assign(fixed.begin(), fixed.end());
    // Views are taken only after extraValues is complete; growing it later could move the strings
    // and leave the views dangling.
    allValues.insert(allValues.end(), extraValues.begin(), extraValues.end());
    values = allValues;
  }
  // Summaries take no exemplars, so only the counter and the histogram ask for one.
  const bool takesExemplar = state.metric == StageMetric::kRequestsTotal ||
                             state.metric == StageMetric::kRequestDuration ||
                             state.metric == StageMetric::kRequestDurationWide;
  // The getter may itself return nothing, in which case the plain update without an exemplar is
  // used.
  const std::optional<ExemplarLabels> exemplar =
      takesExemplar && state.exemplarGetter ? state.exemplarGetter(ctx) : std::nullopt;

  switch (state.metric) {
    case StageMetric::kRequestsTotal:
      // A null series means the number of values differs from the number of label names; the
      // observation is then dropped and the request goes on.
      if (Counter* counter = state.counter->WithLabelValues(values)) {
        exemplar ? counter->AddWithExemplar(1, *exemplar) : counter->Inc();
      }
      break;
    case StageMetric::kRequestDuration:
    case StageMetric::kRequestDurationWide:
      if (Histogram* histogram = state.histogram->WithLabelValues(values)) {
        // Bucket bounds are in seconds, so 250 ms must arrive here as 0.25.
        const double seconds = std::chrono::duration<double>(outcome.duration).count();
        exemplar ? histogram->ObserveWithExemplar(seconds, *exemplar) : histogram->Observe(seconds);
      }
      break;
    case StageMetric::kRequestSize:
    case StageMetric::kResponseSize:
      if (Summary* summary = state.summary->WithLabelValues(values)) {
        // A response size of -1, meaning that no header was written, is passed on unchanged rather
        // than skipped.
        summary->Observe(static_cast<double>(state.metric == StageMetric::kRequestSize
                                                 ? outcome.requestSize
                                                 : outcome.responseSize));
      }
      break;
  }
}

// ---- factory --------------------------------------------------------------------------

std::vector<double> RequestDurationBuckets() { return ExponentialBuckets(0.1, 1.5, 5); }

// Ascending, as HistogramVec requires, and without +Inf, which is implied: 14 bounds give each
// label combination 15 buckets.
std::vector<double> WideRequestDurationBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};
}

core::Result<RequestStage> MetricsFactory::NewStage(StageMetric metric) const {
  auto state = std::make_shared<RequestStage::State>();
  state->metric = metric;
  state->exemplarGetter = options_.exemplarGetter;
  state->extraLabels = options_.extraLabelsFromCtx;

  // Record supplies its values in exactly this order; changing one side alone would put values
  // under the wrong names without any error.
  std::vector<std::string> labelNames = {"method", "code", "path"};
  for (const auto& [name, valueOf] : options_.extraLabelsFromCtx) labelNames.push_back(name);

  std::shared_ptr<const Collector> collector;
  switch (metric) {
    case StageMetric::kRequestsTotal:
      state->counter = std::make_shared<CounterVec>(
          MetricOpts{std::string(kRequestsTotalName), "Tracks the number of HTTP requests."},
          labelNames);
      collector = state->counter;
      break;
    case StageMetric::kRequestDuration:
      state->histogram = std::make_shared<HistogramVec>(
          MetricOpts{std::string(kRequestDurationName), "Tracks the latencies for HTTP requests."},
          RequestDurationBuckets(), labelNames);
      collector = state->histogram;
      break;
    case StageMetric::kRequestDurationWide:
      state->histogram = std::make_shared<HistogramVec>(
          MetricOpts{std::string(kRequestDurationWideName),
                     "Tracks the latencies for HTTP requests, from 5 ms to 60 s."},
          WideRequestDurationBuckets(), labelNames);
      collector = state->histogram;
      break;
    case StageMetric::kRequestSize:
      state->summary = std::make_shared<SummaryVec>(
          MetricOpts{std::string(kRequestSizeName), "Tracks the size of HTTP requests."},
          labelNames);
      collector = state->summary;
      break;
    case StageMetric::kResponseSize:
      state->summary = std::make_shared<SummaryVec>(
          MetricOpts{std::string(kResponseSizeName), "Tracks the size of HTTP responses."},
          labelNames);
      collector = state->summary;
      break;
  }
  // Comes last, when the vector is fully set up. On failure no stage is returned, so nothing can
  // be recorded into a metric that is not exported.
  if (auto ok = options_.registerer->Register(collector); !ok) {
    return core::Fail(
        core::Error::Wrap(ok.error(), "http_metrics MetricsFactory NewStage Register failed"));
  }
  return RequestStage(std::move(state));
}

core::Result<RequestStage> MetricsFactory::RequestsTotal() const {
  return NewStage(StageMetric::kRequestsTotal);
}
core::Result<RequestStage> MetricsFactory::RequestDuration() const {
  return NewStage(StageMetric::kRequestDuration);
}
core::Result<RequestStage> MetricsFactory::RequestDurationWide() const {
  return NewStage(StageMetric::kRequestDurationWide);
}
core::Result<RequestStage> MetricsFactory::RequestSize() const {
  return NewStage(StageMetric::kRequestSize);
}
core::Result<RequestStage> MetricsFactory::ResponseSize() const {
  return NewStage(StageMetric::kResponseSize);
}

core::Result<MetricsHandler> MetricsFactory::Metrics() const {
  // The handler's error counter goes through the registerer and so carries the constant labels
  // too.
  return MetricsHandler::New(options_.gatherer, *options_.registerer);
}

core::Result<MetricsFactory> NewMetricsFactory(std::vector<Option> options) {
  Options resolved;
  auto registry = std::make_shared<Registry>();
  resolved.registerer = registry;
  resolved.gatherer = registry;
  // Set before the options run, so that WithCollectors can replace them.
  resolved.collectors = {NewProcessCollector(), NewRuntimeCollector(), HttpServerRefusals()};
  for (const auto& option : options) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (option) option(resolved);
  }
  // Must follow the options, which may swap the registry, and precede the registrations below, so
  // that the collectors get the constant labels as well. The gatherer stays the underlying
  // registry.
  if (resolved.registererLabels) {
    resolved.registerer = WrapRegistererWith(*resolved.registererLabels, resolved.registerer);
  }
  for (const auto& collector : resolved.collectors) {
    // Stops at the first failure. Collectors already registered are not removed here, which
    // matters when the registry came from WithRegistry.
    if (auto ok = resolved.registerer->Register(collector); !ok) {
      return core::Fail(
          core::Error::Wrap(ok.error(), "http_metrics NewMetricsFactory Register failed"));
    }
  }
  // Done last, so a failed set-up leaves the process-wide defaults as they were.
  if (resolved.makeRegistryDefault) {
    SetDefaults(resolved.registerer, resolved.gatherer);
  }
  return MetricsFactory(std::move(resolved));
}

}  // namespace metrics
