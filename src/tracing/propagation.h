#pragma once
// W3C trace context (traceparent, tracestate) and W3C baggage: parsing, formatting, and
// propagators that read them from and write them to a carrier (HTTP headers, message headers).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "tracing/span.h"

namespace tracing {

// ---- trace context ----

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>". Higher versions are accepted with
// trailing data after a '-'; version ff, upper-case hex and all-zero ids are refused. Only
// the sampled flag is kept. The result is marked remote; its traceState is empty.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
std::string FormatTraceparent(const SpanContext& sc);
// A tracestate value in normal form ("k1=v1,k2=v2"), or nullopt when it breaks the W3C rules
// (keys, values, at most 32 members, no duplicate keys).
std::optional<std::string> NormalizeTracestate(std::string_view header);

// ---- baggage ----

struct BaggageProperty {
  std::string key;
  std::optional<std::string> value;
};
struct BaggageMember {
  std::string key;
  std::string value;  // decoded (percent-escapes resolved)
  std::vector<BaggageProperty> properties;
};

class Baggage {
 public:
  // Parses a baggage header: members "key=value;prop;prop=v" separated by commas; at most 180
  // members, 4096 bytes per member, 8192 bytes in all. A later member replaces an earlier one
  // with the same key.
  static core::Result<Baggage> Parse(std::string_view header);

  const std::vector<BaggageMember>& Members() const { return members_; }
  const BaggageMember* Member(std::string_view key) const;
  // Adds or replaces a member.
  void Set(BaggageMember member);
  bool Empty() const { return members_.empty(); }
  // The header form, values percent-encoded where needed.
  std::string String() const;

 private:
  std::vector<BaggageMember> members_;
};

inline constexpr const char* kBaggageKey = "tracing.baggage";
core::Context ContextWithBaggage(const core::Context& parent, Baggage baggage);
// The baggage in `ctx`, or an empty one.
Baggage BaggageFromContext(const core::Context& ctx);

// ---- carriers and propagators ----

// Header access; implementations compare names without regard to letter case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// A carrier over a map; keys are stored in lower case.
class MapCarrier : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string> values);
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // A context carrying what the carrier holds; `ctx` itself when it holds nothing valid.
  virtual core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const = 0;
  virtual void Inject(const core::Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};

// traceparent + tracestate. Extract stores a remote span context; Inject writes the current
// span context when it is valid.
class TraceContextPropagator : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// baggage. A malformed header is ignored as a whole.
class BaggagePropagator : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

// Runs its parts in order.
class CompositePropagator : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts)
      : parts_(std::move(parts)) {}
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override;
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

}  // namespace tracing
