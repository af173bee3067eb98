#pragma once
// Trace and span identities carried by a core::Context. Spans are kept in process only
// (used for log correlation, error bodies and metric exemplars); nothing is exported.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"

namespace tracing {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId traceId{};
  SpanId spanId{};
  std::uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;     // continued from a caller's headers
  std::string traceState;  // W3C tracestate, kept as received

  bool Valid() const;  // non-zero trace and span ids
};

// Lower-case hexadecimal, two digits per byte, most significant nibble first.
std::string ToHex(const TraceId& id);
std::string ToHex(const SpanId& id);

// The context key under which the current span context is stored.
inline constexpr const char* kSpanContextKey = "tracing.spanContext";

core::Context ContextWithSpanContext(const core::Context& parent, SpanContext span);
// The current span context, or nullptr when the context carries none.
const SpanContext* SpanContextFromContext(const core::Context& ctx);
// The current trace id as 32 hex digits; 32 zeros when there is no span.
std::string TraceIdHex(const core::Context& ctx);

}  // namespace tracing
