#pragma once
// Metrics of the HTTP server itself (below the router): what it refused to serve. The
// families live for the process and are part of every metrics factory's registry, so the
// scrape of GET /metrics_v2 shows them beside the request metrics.
#include <memory>
#include <string_view>

#include "metrics/metric_vec.h"

namespace metrics {

// http_server_refusals_total{reason}: connections or requests the server answered 503
// instead of serving. Reasons: "connection_limit" (the open-connection cap was reached and no
// idle connection could make room), "handler_limit" (a whole request arrived while every
// handler thread was busy and the wait queue was full).
std::shared_ptr<CounterVec> HttpServerRefusals();

inline constexpr std::string_view kRefusalConnectionLimit = "connection_limit";
inline constexpr std::string_view kRefusalHandlerLimit = "handler_limit";

}  // namespace metrics
