#pragma once
// Exposition of gathered metrics: the Prometheus text format 0.0.4, the OpenMetrics 1.0 text
// format (the only one that shows exemplars), content negotiation from the Accept and
// Accept-Encoding header values, gzip, and the scrape handler built from them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "metrics/metric_vec.h"
#include "metrics/registry.h"

namespace metrics {

enum class ExpositionFormat { kPrometheusText, kOpenMetrics };

inline constexpr std::string_view kPrometheusTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

// OpenMetrics when the most preferred acceptable media type that this side can produce is
// application/openmetrics-text (version 1.0.0, 0.0.1 or none); the Prometheus text format
// otherwise, including for an empty or unparsable header.
ExpositionFormat NegotiateFormat(std::string_view accept);
std::string_view ContentTypeOf(ExpositionFormat format);

// True when the Accept-Encoding value accepts gzip (by name or by "*") with a non-zero q.
bool GzipAccepted(std::string_view acceptEncoding);

// Renders the families; families without series are left out. Fails on a label value that
// is not valid UTF-8. The OpenMetrics form ends with "# EOF" and leaves out a summary's sum
// when it is negative, which that format forbids.
core::Result<void> Encode(const std::vector<MetricFamily>& families, ExpositionFormat format,
                          std::string& out);

// A complete gzip member (header, deflate data, trailer).
core::Result<std::string> Gzip(std::string_view data);

// What the HTTP layer writes back for one scrape.
struct ExpositionResponse {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  std::string body;
};

// The scrape handler. Its error counter (cause "gathering" or "encoding", both present from
// the start) is registered where the handler is created. Safe for concurrent scrapes.
class MetricsHandler {
 public:
  static inline constexpr std::string_view kErrorCounterName =
      "promhttp_metric_handler_errors_total";

  static core::Result<MetricsHandler> New(std::shared_ptr<const Gatherer> gatherer,
                                          Registerer& registerer);

  ExpositionResponse Serve(std::string_view accept, std::string_view acceptEncoding) const;

 private:
  MetricsHandler(std::shared_ptr<const Gatherer> gatherer, std::shared_ptr<CounterVec> errors);
  ExpositionResponse Fail(Counter& counter, const core::Error& err) const;

  std::shared_ptr<const Gatherer> gatherer_;
  std::shared_ptr<CounterVec> errors_;
  Counter* gatheringErrors_;
  Counter* encodingErrors_;
};

}  // namespace metrics
