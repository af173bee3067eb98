#pragma once
// Puts the HTTP metrics factory's measuring stages and scrape handler into the router chain.
#include "api/router.h"
#include "core/result.h"
#include "metrics/http_metrics.h"

namespace api {

// One chain stage around a measuring stage: it measures the rest of the chain and observes
// the request's final method, route pattern, status and sizes, with the request context
// (and so the trace id exemplar).
http::HandlerFunc MeasuringStage(metrics::RequestStage stage);

// GET /metrics_v2 over the factory's scrape handler (format from Accept, gzip when accepted).
http::HandlerFunc ExpositionHandler(metrics::MetricsHandler handler);

// The routes whose rows and bytes plugin_rows_streamed_total / plugin_bytes_streamed_total count.
inline constexpr std::string_view kStreamedRoutes[] = {"/api/v1/load-data", "/api/v1/get-rows",
                                                       "/api/v1/aggregate"};

// Creates the four stages (the duration stage also feeds the wide histogram), the scrape
// handler and the service's state series (build info, streamed rows and bytes); fails when the factory cannot register
// them (a wiring fault).
core::Result<MetricsWiring> WireMetrics(const metrics::MetricsFactory& factory);

}  // namespace api
