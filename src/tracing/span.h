#pragma once
// Trace and span identities carried by a core::Context. Spans are kept in process only
// (used for log correlation, error bodies and metric exemplars); nothing is exported.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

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

// ---- spans and tracers ----------------------------------------------------------------------

// Fresh random ids (never all zero), from a per-thread generator seeded by the system.
TraceId NewTraceId();
SpanId NewSpanId();
// Parses lower-case hexadecimal ids (32 and 16 digits); nullopt for anything else or all zeros.
std::optional<TraceId> ParseTraceId(std::string_view hex);
std::optional<SpanId> ParseSpanId(std::string_view hex);

inline constexpr std::uint8_t kFlagSampled = 0x01;

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kError, kOk };

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;
using Attribute = std::pair<std::string, AttributeValue>;

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;
};

// What a recording span holds. Spans stay in the process: nothing is exported.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parentSpanId{};
  std::string instrumentation;  // name of the tracer that started it
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  bool ended = false;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string statusDescription;
};

// A handle to a span. A default-constructed Span is a no-op with an invalid context; a span
// that was not sampled has a valid context but records nothing. Copies share the span; the
// methods are safe to call from several threads.
class Span {
 public:
  Span() = default;

  const SpanContext& Context() const { return context_; }
  bool IsRecording() const;

  void SetName(std::string name);
  void SetAttribute(std::string key, AttributeValue value);
  void AddEvent(std::string name, std::vector<Attribute> attributes = {});
  // Adds an "exception" event with the error's text.
  void RecordError(const core::Error& err);
  // An error status keeps its description; setting kOk later overrides it, kUnset never does.
  void SetStatus(StatusCode code, std::string description = {});
  // Records the end time once; later calls do nothing.
  void End();

  // A copy of what the span recorded (empty for a non-recording span); for tests and tools.
  SpanData Snapshot() const;

 private:
  friend class Tracer;
  struct Recorder {
    std::mutex mutex;
    SpanData data;
  };
  SpanContext context_;
  std::shared_ptr<Recorder> recorder_;
};

// The context key of the current Span (next to its SpanContext under kSpanContextKey).
inline constexpr const char* kSpanKey = "tracing.span";

// Both the span and its context, so TraceIdHex and SpanContextFromContext see it.
core::Context ContextWithSpan(const core::Context& parent, const Span& span);
// The current span, or a no-op span.
Span SpanFromContext(const core::Context& ctx);

class TracerProvider;

// Starts spans. The sampler follows the parent's decision and samples every root span.
class Tracer {
 public:
  Tracer(std::string instrumentation, std::shared_ptr<const TracerProvider> provider)
      : instrumentation_(std::move(instrumentation)), provider_(std::move(provider)) {}

  // A child of the span context in `parent` (remote or local), or a new root when it has
  // none. Returns the span and a context that carries it.
  std::pair<core::Context, Span> Start(const core::Context& parent, std::string name,
                                       SpanKind kind = SpanKind::kInternal) const;

 private:
  std::string instrumentation_;
  std::shared_ptr<const TracerProvider> provider_;
};

}  // namespace tracing
