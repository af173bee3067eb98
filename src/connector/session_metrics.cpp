#include "connector/session_metrics.h"

#include <atomic>
#include <string>
#include <vector>

#include "metrics/metric_vec.h"
#include "metrics/registry.h"
#include "sql/server_error.h"

namespace connector {

namespace {

// database_sessions: two gauges read at scrape time.
class SessionGauge final : public metrics::Collector {
 public:
  std::atomic<double> idle{0}, inUse{0};

  std::vector<metrics::Descriptor> Describe() const override {
    return {metrics::Descriptor{kName, metrics::MetricType::kGauge, {"state"}, {}}};
  }
  core::Result<void> Collect(std::vector<metrics::MetricFamily>& out) const override {
    metrics::MetricFamily family{kName, "Database sessions open, by state.",
                                 metrics::MetricType::kGauge, {}};
    for (auto [state, value] : {std::pair{"idle", idle.load()}, std::pair{"in_use", inUse.load()}}) {
      metrics::MetricSnapshot series;
      series.labels = {{"state", state}};
      series.value = value;
      family.metrics.push_back(std::move(series));
    }
    out.push_back(std::move(family));
    return {};
  }

 private:
  static constexpr const char* kName = "database_sessions";
};

struct Families {
  std::shared_ptr<SessionGauge> sessions = std::make_shared<SessionGauge>();
  std::shared_ptr<metrics::CounterVec> opened = std::make_shared<metrics::CounterVec>(
      metrics::MetricOpts{"database_sessions_opened_total", "Database logins that succeeded."},
      std::vector<std::string>{});
  std::shared_ptr<metrics::CounterVec> reused = std::make_shared<metrics::CounterVec>(
      metrics::MetricOpts{"database_sessions_reused_total",
                          "Requests served by a database session kept from an earlier one."},
      std::vector<std::string>{});
  std::shared_ptr<metrics::HistogramVec> wait = std::make_shared<metrics::HistogramVec>(
      metrics::MetricOpts{"database_session_wait_seconds",
                          "Time a request waited for a database session at the per-identity cap."},
      metrics::ExponentialBuckets(0.001, 4, 8), std::vector<std::string>{});
  std::shared_ptr<metrics::CounterVec> failures = std::make_shared<metrics::CounterVec>(
      metrics::MetricOpts{"database_connect_failures_total",
                          "Database logins that failed, by cause: refused, time-out, TLS, login, other."},
      std::vector<std::string>{"cause"});
  metrics::Counter* openedSeries = opened->WithLabelValues({});
  metrics::Counter* reusedSeries = reused->WithLabelValues({});
  metrics::Histogram* waitSeries = wait->WithLabelValues({});

  Families() {
    for (std::string_view cause : {"refused", "time-out", "TLS", "login", "other"}) {
      (void)failures->WithLabelValues({cause});  // every cause shows 0 from the start
    }
    auto registerer = metrics::DefaultRegisterer();
    // A name already taken (a second call after the default registry changed) keeps counting
    // here regardless.
    (void)registerer->Register(sessions);
    (void)registerer->Register(opened);
    (void)registerer->Register(reused);
    (void)registerer->Register(wait);
    (void)registerer->Register(failures);
  }
};

Families& Metrics() {
  static Families* families = new Families();  // used by session threads until the end
  return *families;
}

class MetricEvents final : public sql::SessionEvents {
 public:
  void Opened() override { Metrics().openedSeries->Inc(); }
  void Reused() override { Metrics().reusedSeries->Inc(); }
  void Waited(std::chrono::nanoseconds waited) override {
    Metrics().waitSeries->Observe(std::chrono::duration<double>(waited).count());
  }
  void Counts(std::size_t idle, std::size_t inUse) override {
    Metrics().sessions->idle = static_cast<double>(idle);
    Metrics().sessions->inUse = static_cast<double>(inUse);
  }
  void ConnectFailed(const core::Error& err) override { CountConnectFailure(ConnectFailureCause(err)); }
};

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::shared_ptr<sql::SessionEvents> SessionMetrics() {
  (void)Metrics();
  return std::make_shared<MetricEvents>();
}

std::string_view ConnectFailureCause(const core::Error& err) {
  if (err.Find<sql::ServerError>()) return "login";
  const std::string text = err.Text();
  if (Contains(text, "TLS") || Contains(text, "does not offer TLS")) return "TLS";
  if (Contains(text, "refused")) return "refused";
  if (Contains(text, "time-out") || Contains(text, "timed out") || Contains(text, "deadline") ||
      Contains(text, "connect timeout")) {
    return "time-out";
  }
  if (Contains(text, "password") && Contains(text, "expired")) return "login";
  return "other";
}

void CountConnectFailure(std::string_view cause) {
  if (auto* c = Metrics().failures->WithLabelValues({cause})) c->Inc();
}

}  // namespace connector
