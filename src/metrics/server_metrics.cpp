#include "metrics/server_metrics.h"

namespace metrics {

std::shared_ptr<CounterVec> HttpServerRefusals() {
  // Created once; the server counts into it from any thread with atomic operations.
  static const std::shared_ptr<CounterVec> refusals = [] {
    auto vec = std::make_shared<CounterVec>(
        MetricOpts{"http_server_refusals_total",
                   "Connections or requests the HTTP server answered 503 instead of serving, "
                   "by reason."},
        std::vector<std::string>{"reason"});
    // Both series exist from the start, so that a scrape shows 0 rather than nothing.
    vec->WithLabelValues({kRefusalConnectionLimit});
    vec->WithLabelValues({kRefusalHandlerLimit});
    return vec;
  }();
  return refusals;
}

}  // namespace metrics
