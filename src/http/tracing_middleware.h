#pragma once
// The tracing stage: one server span per request, named after the matched route, continuing
// the caller's W3C trace context and baggage. The span's context replaces the request context
// for the rest of the chain, so log lines, error bodies and metric exemplars carry its trace id.
#include <string>

#include "http/exchange.h"

namespace http {

// `serverName` is recorded on every span. Uses the process-wide tracer provider and
// propagator as they are when the stage is created.
HandlerFunc TracingMiddleware(std::string serverName);

}  // namespace http
