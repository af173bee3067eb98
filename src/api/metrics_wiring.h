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

// Creates the four stages and the scrape handler; fails when the factory cannot register
// them (a wiring fault).
core::Result<MetricsWiring> WireMetrics(const metrics::MetricsFactory& factory);

}  // namespace api
