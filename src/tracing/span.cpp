#include "tracing/span.h"

namespace tracing {
namespace {

template <std::size_t N>
std::string HexOf(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(N * 2, '0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

template <std::size_t N>
bool AllZero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

bool SpanContext::Valid() const { return !AllZero(traceId) && !AllZero(spanId); }

std::string ToHex(const TraceId& id) { return HexOf(id); }
std::string ToHex(const SpanId& id) { return HexOf(id); }

core::Context ContextWithSpanContext(const core::Context& parent, SpanContext span) {
  return core::Context::WithValue(parent, kSpanContextKey, std::move(span));
}

const SpanContext* SpanContextFromContext(const core::Context& ctx) {
  return ctx.ValueAs<SpanContext>(kSpanContextKey);
}

std::string TraceIdHex(const core::Context& ctx) {
  const SpanContext* span = SpanContextFromContext(ctx);
  return span ? ToHex(span->traceId) : std::string(32, '0');
}

}  // namespace tracing
