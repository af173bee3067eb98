/*
 * Creates trace and span ids, stores the current span in a core::Context and records what happens
 * to sampled spans. Tracer::Start reads the parent's identity from the context, derives the
 * child's and returns a context carrying both the span and its identity for the next Start to
 * find. Copies of a Span share one Recorder through a shared_ptr; its mutex guards the data, and a
 * null recorder turns the recording methods into no-ops. After End the recorded data no longer
 * changes.
 */
#include "tracing/span.h"

#include <random>
#include <thread>

#include "tracing/provider.h"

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

// ---- ids ----

namespace {

// One generator per thread needs no lock. The thread id is mixed into the seed so that threads
// differ even if std::random_device were to repeat itself.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{
        rd(), rd(), rd(), rd(),
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  return gen;
}

// Each draw fills eight bytes, so a trace id takes two draws and a span id one. An all-zero result
// is drawn again because Valid() treats it as no id.
template <std::size_t N>
void FillRandom(std::array<std::uint8_t, N>& bytes) {
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = Generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        bytes[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (AllZero(bytes));
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> ParseHex(std::string_view hex) {
  // The length is checked first, so the indexing below stays in bounds. Upper-case digits are
  // refused: the pair "0a" becomes 10, while "0A" makes the whole id nullopt.
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (AllZero(out)) return std::nullopt;
  return out;
}

}  // namespace

TraceId NewTraceId() {
  TraceId id;
  FillRandom(id);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  FillRandom(id);
  return id;
}

std::optional<TraceId> ParseTraceId(std::string_view hex) { return ParseHex<16>(hex); }
std::optional<SpanId> ParseSpanId(std::string_view hex) { return ParseHex<8>(hex); }

// ---- spans ----

bool Span::IsRecording() const {
  if (!recorder_) return false;
  std::lock_guard lock(recorder_->mutex);
  return !recorder_->data.ended;
}

void Span::SetName(std::string name) {
  if (!recorder_) return;
  std::lock_guard lock(recorder_->mutex);
  if (!recorder_->data.ended) recorder_->data.name = std::move(name);
}

void Span::SetAttribute(std::string key, AttributeValue value) {
  if (!recorder_) return;
  std::lock_guard lock(recorder_->mutex);
  if (recorder_->data.ended) return;
  // A linear search keeps keys unique: setting a key again replaces its value and keeps its
  // position.
  for (auto& [k, v] : recorder_->data.attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  recorder_->data.attributes.emplace_back(std::move(key), std::move(value));
}

void Span::AddEvent(std::string name, std::vector<Attribute> attributes) {
  if (!recorder_) return;
  std::lock_guard lock(recorder_->mutex);
  if (recorder_->data.ended) return;
  recorder_->data.events.push_back(
      SpanEvent{std::move(name), std::chrono::system_clock::now(), std::move(attributes)});
}

// An empty error adds nothing. The span's status is left alone, and AddEvent does the locking,
// since the mutex is not recursive.
void Span::RecordError(const core::Error& err) {
  if (!err) return;
  AddEvent("exception", {{"exception.message", err.Text()}});
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!recorder_) return;
  std::lock_guard lock(recorder_->mutex);
  auto& d = recorder_->data;
  // After kError with "timeout", kOk replaces it and clears the description; a later kError is
  // then ignored, because kOk is final. A second kError before that replaces the first one's
  // description.
  if (d.ended || code == StatusCode::kUnset || d.status == StatusCode::kOk) return;
  d.status = code;
  d.statusDescription = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() {
  if (!recorder_) return;
  std::lock_guard lock(recorder_->mutex);
  if (recorder_->data.ended) return;
  recorder_->data.end = std::chrono::system_clock::now();
  recorder_->data.ended = true;
}

SpanData Span::Snapshot() const {
  if (!recorder_) return {};
  std::lock_guard lock(recorder_->mutex);
  return recorder_->data;
}

core::Context ContextWithSpan(const core::Context& parent, const Span& span) {
  core::Context withSpan = core::Context::WithValue(parent, kSpanKey, span);
  return ContextWithSpanContext(withSpan, span.Context());
}

// A context that carries just a remote caller's SpanContext has no Span, so this returns a no-op
// even though SpanContextFromContext finds an identity.
Span SpanFromContext(const core::Context& ctx) {
  const Span* span = ctx.ValueAs<Span>(kSpanKey);
  return span ? *span : Span();
}

std::pair<core::Context, Span> Tracer::Start(const core::Context& parent, std::string name,
                                             SpanKind kind) const {
  const SpanContext* parentSc = SpanContextFromContext(parent);
  // An invalid span context counts as no parent, so a new trace starts.
  const bool hasParent = parentSc != nullptr && parentSc->Valid();

  Span span;
  span.context_.traceId = hasParent ? parentSc->traceId : NewTraceId();
  span.context_.spanId = NewSpanId();
  span.context_.traceState = hasParent ? parentSc->traceState : std::string();
  // Parent-based sampling: roots are sampled, children follow their parent.
  const bool sampled = hasParent ? (parentSc->flags & kFlagSampled) != 0 : true;
  // Parent flags of 0x03 give a sampled child, and just the sampled bit is passed on. With 0x00
  // the child still gets ids for propagation but no recorder.
  span.context_.flags = sampled ? kFlagSampled : 0;
  span.context_.remote = false;
  if (sampled) {
    // No lock is needed yet, as no other handle shares this recorder. The context is copied in
    // after its flags are set.
    span.recorder_ = std::make_shared<Span::Recorder>();
    SpanData& d = span.recorder_->data;
    d.name = std::move(name);
    d.kind = kind;
    d.context = span.context_;
    if (hasParent) d.parentSpanId = parentSc->spanId;
    d.instrumentation = instrumentation_;
    d.start = std::chrono::system_clock::now();
  }
  return {ContextWithSpan(parent, span), span};
}

}  // namespace tracing
