/*
 * Turns trace and baggage headers into context values and back. On the way in, a propagator reads
 * a header from a carrier, a parser checks it piece by piece, and the result is stored in a new
 * context; on the way out, the context value is formatted and written to the carrier. A bad header
 * never raises an error to the caller of Extract: the context comes back as it was, without that
 * data. The splitting and trimming helpers return views into the header text, so that text must
 * stay alive until the parser has copied what it keeps.
 */
#include "tracing/propagation.h"
#include "core/text.h"

#include <set>

namespace tracing {
namespace {

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces: "a,,b" gives three parts and an empty input gives one empty part. The result
// therefore has at least one element, which lets Baggage::Parse read parts[0] without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// tracestate keys: simple "[a-z][_0-9a-z-*/]{0,255}" or "tenant@system"
// "[a-z0-9][_0-9a-z-*/]{0,240}@[a-z][_0-9a-z-*/]{0,13}".
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}
// The first '@' decides between the two key forms. The limits count the first character too:
// 1+255, 1+240 and 1+13. In "a@b@c" the second part is "b@c" and is refused, because '@' is not a
// key character; "a@" fails on its empty second part.
bool ValidTracestateKey(std::string_view key) {
  std::size_t at = key.find('@');
  auto validPart = [](std::string_view part, bool digitFirst, std::size_t maxLen) {
    if (part.empty() || part.size() > maxLen) return false;
    char f = part[0];
    if (!((f >= 'a' && f <= 'z') || (digitFirst && f >= '0' && f <= '9'))) return false;
    for (char c : part) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  };
  if (at == std::string_view::npos) return validPart(key, false, 256);
  return validPart(key.substr(0, at), true, 241) && validPart(key.substr(at + 1), false, 14);
}
bool ValidTracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (char c : v) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative numbers they fall
    // below 0x20, as positive ones they lie above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return v.back() != ' ';
}

// RFC 7230 token characters (baggage keys).
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  // Iterating as unsigned char makes non-ASCII bytes land at 0x80 or above, where IsTokenChar's
  // upper bound refuses them.
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}
// baggage-octet: printable ASCII except blank, '"', ',', ';' and '\'.
bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// A baggage value: baggage-octets and percent-escapes; returns the decoded text.
std::optional<std::string> DecodeBaggageValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '%') {
      // Both digits must lie inside the text. For "%41" the test is 2 >= 3 and passes on; for "%4"
      // it is 2 >= 2, so the cut-off escape is refused.
      if (i + 2 >= v.size()) return std::nullopt;
      int hi = core::HexValue(v[i + 1]);
      int lo = core::HexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2C" gives 2 << 4 | 12 = 0x2c, a comma. The decoded byte is not checked against the octet
      // set, since escapes exist to carry bytes outside it.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      continue;
    }
    if (!IsBaggageOctet(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string EncodeBaggageValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    // '%' is itself a baggage-octet, so it needs its own test. Written raw, a value holding the
    // literal text "%41" would be decoded as "A" by the receiver.
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- trace context ----

std::optional<SpanContext> ParseTraceparent(std::string_view header) {
  header = TrimOws(header);
  // The fixed part is 2+1+32+1+16+1+2 = 55 characters, with dashes at 2, 35 and 52. Checking the
  // length first makes the indexing below stay in range.
  if (header.size() < 55) return std::nullopt;
  if (!IsLowerHex(header[0]) || !IsLowerHex(header[1]) || header[2] != '-') return std::nullopt;
  const std::string_view version = header.substr(0, 2);
  if (version == "ff") return std::nullopt;
  if (version == "00" && header.size() != 55) return std::nullopt;
  // Only versions other than 00 get here with more than 55 characters; extra data must be set off
  // by a dash and is otherwise ignored.
  if (header.size() > 55 && header[55] != '-') return std::nullopt;
  if (header[35] != '-' || header[52] != '-') return std::nullopt;
  auto traceId = ParseTraceId(header.substr(3, 32));
  auto spanId = ParseSpanId(header.substr(36, 16));
  if (!traceId || !spanId) return std::nullopt;
  if (!IsLowerHex(header[53]) || !IsLowerHex(header[54])) return std::nullopt;
  // Both digits were checked just above, so neither lookup can yield a negative number. For
  // example, "1f" becomes 1 << 4 | 15 = 31 before the mask is applied.
  const int flags = core::HexValue(header[53]) << 4 | core::HexValue(header[54]);
  SpanContext sc;
  sc.traceId = *traceId;
  sc.spanId = *spanId;
  sc.flags = static_cast<std::uint8_t>(flags & kFlagSampled);
  sc.remote = true;
  return sc;
}

// Writes version 00 whatever version was received, and masks the flags again, so other bits set in
// the span context do not leave the process.
std::string FormatTraceparent(const SpanContext& sc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "00-";
  out += ToHex(sc.traceId);
  out += '-';
  out += ToHex(sc.spanId);
  out += '-';
  const std::uint8_t flags = sc.flags & kFlagSampled;
  out.push_back(kHex[flags >> 4]);
  out.push_back(kHex[flags & 0xf]);
  return out;
}

// One bad member rejects the whole list. Blanks around members and empty members vanish while
// order is kept: "a=1, ,b=2" becomes "a=1,b=2". Input with no members gives an empty string, not
// nullopt.
std::optional<std::string> NormalizeTracestate(std::string_view header) {
  std::string out;
  std::set<std::string, std::less<>> keys;
  for (std::string_view member : Split(header, ',')) {
    member = TrimOws(member);
    if (member.empty()) continue;
    std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq);
    std::string_view value = member.substr(eq + 1);
    if (!ValidTracestateKey(key) || !ValidTracestateValue(value)) return std::nullopt;
    if (!keys.emplace(key).second) return std::nullopt;
    // Counted after the insertion, so the 33rd distinct key fails; empty members do not count.
    if (keys.size() > 32) return std::nullopt;
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

// ---- baggage ----

core::Result<Baggage> Baggage::Parse(std::string_view header) {
  Baggage b;
  // A blank header is an empty baggage rather than an error. Past this point an empty member does
  // fail, as in "a=1,", because it has no '='.
  if (TrimOws(header).empty()) return b;
  if (header.size() > 8192) return core::Fail("baggage: too large (more than 8192 bytes)");
  auto members = Split(header, ',');
  // Counts the members as written, before Set merges those with equal keys.
  if (members.size() > 180) return core::Fail("baggage: more than 180 members");
  for (std::string_view raw : members) {
    if (raw.size() > 4096) return core::Fail("baggage: member larger than 4096 bytes");
    auto parts = Split(raw, ';');
    std::string_view kv = TrimOws(parts[0]);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) {
      return core::Fail("baggage: invalid member \"" + std::string(TrimOws(raw)) + "\"");
    }
    BaggageMember m;
    std::string_view key = TrimOws(kv.substr(0, eq));
    if (!ValidToken(key)) return core::Fail("baggage: invalid key \"" + std::string(key) + "\"");
    auto value = DecodeBaggageValue(TrimOws(kv.substr(eq + 1)));
    if (!value) {
      return core::Fail("baggage: invalid value \"" + std::string(kv.substr(eq + 1)) + "\"");
    }
    m.key = std::string(key);
    m.value = std::move(*value);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string_view prop = TrimOws(parts[i]);
      BaggageProperty p;
      std::size_t peq = prop.find('=');
      // Without '=' peq is npos, and substr then takes the whole property as the key. Its value
      // stays unset, which String() uses to tell "p" from "p=".
      std::string_view pkey = TrimOws(prop.substr(0, peq));
      if (!ValidToken(pkey)) {
        return core::Fail("baggage: invalid property \"" + std::string(prop) + "\"");
      }
      p.key = std::string(pkey);
      if (peq != std::string_view::npos) {
        auto pv = DecodeBaggageValue(TrimOws(prop.substr(peq + 1)));
        if (!pv) return core::Fail("baggage: invalid property \"" + std::string(prop) + "\"");
        p.value = std::move(*pv);
      }
      m.properties.push_back(std::move(p));
    }
    b.Set(std::move(m));
  }
  return b;
}

// The pointer refers into members_, so a later Set may leave it dangling or change what it points
// to.
const BaggageMember* Baggage::Member(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// A replaced member keeps its place in the order, but its old value and properties are dropped as
// a whole, not merged.
void Baggage::Set(BaggageMember member) {
  for (auto& m : members_) {
    if (m.key == member.key) {
      m = std::move(member);
      return;
    }
  }
  members_.push_back(std::move(member));
}

std::string Baggage::String() const {
  std::string out;
  for (const auto& m : members_) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    out += EncodeBaggageValue(m.value);
    for (const auto& p : m.properties) {
      out += ';';
      out += p.key;
      if (p.value) {
        out += '=';
        out += EncodeBaggageValue(*p.value);
      }
    }
  }
  return out;
}

core::Context ContextWithBaggage(const core::Context& parent, Baggage baggage) {
  return core::Context::WithValue(parent, kBaggageKey, std::move(baggage));
}

Baggage BaggageFromContext(const core::Context& ctx) {
  const Baggage* b = ctx.ValueAs<Baggage>(kBaggageKey);
  return b ? *b : Baggage();
}

// ---- carriers and propagators ----

MapCarrier::MapCarrier(std::map<std::string, std::string> values) {
  // Keys that differ only in case collapse into one, and the last in map order wins. Upper case
  // sorts first, so "baggage" overrides "Baggage".
  for (auto& [k, v] : values) values_[Lower(k)] = std::move(v);
}

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = values_.find(Lower(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) {
  values_[Lower(key)] = std::move(value);
}

core::Context TraceContextPropagator::Extract(const core::Context& ctx,
                                              const TextMapCarrier& carrier) const {
  auto header = carrier.Get("traceparent");
  // Without a valid traceparent the tracestate is not even read, since it has no meaning on its
  // own.
  if (!header) return ctx;
  auto sc = ParseTraceparent(*header);
  if (!sc) return ctx;
  if (auto state = carrier.Get("tracestate")) {
    // A malformed tracestate is dropped; the trace itself still continues.
    if (auto normal = NormalizeTracestate(*state)) sc->traceState = std::move(*normal);
  }
  return ContextWithSpanContext(ctx, std::move(*sc));
}

void TraceContextPropagator::Inject(const core::Context& ctx, TextMapCarrier& carrier) const {
  const SpanContext* sc = SpanContextFromContext(ctx);
  // With no valid span context the carrier is left untouched, so a header already in it stays.
  if (sc == nullptr || !sc->Valid()) return;
  carrier.Set("traceparent", FormatTraceparent(*sc));
  if (!sc->traceState.empty()) carrier.Set("tracestate", sc->traceState);
}

core::Context BaggagePropagator::Extract(const core::Context& ctx,
                                         const TextMapCarrier& carrier) const {
  auto header = carrier.Get("baggage");
  if (!header) return ctx;
  auto parsed = Baggage::Parse(*header);
  // The failure test must come first: parsed-> may be used only when a result is there. Baggage
  // already in ctx survives an empty or malformed header.
  if (!parsed || parsed->Empty()) return ctx;
  return ContextWithBaggage(ctx, std::move(*parsed));
}

void BaggagePropagator::Inject(const core::Context& ctx, TextMapCarrier& carrier) const {
  Baggage b = BaggageFromContext(ctx);
  if (!b.Empty()) carrier.Set("baggage", b.String());
}

core::Context CompositePropagator::Extract(const core::Context& ctx,
                                           const TextMapCarrier& carrier) const {
  core::Context out = ctx;
  // Each part receives the context returned by the one before, so their results add up; where two
  // parts store the same value, the later one wins.
  for (const auto& p : parts_) out = p->Extract(out, carrier);
  return out;
}

void CompositePropagator::Inject(const core::Context& ctx, TextMapCarrier& carrier) const {
  for (const auto& p : parts_) p->Inject(ctx, carrier);
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> out;
  for (const auto& p : parts_) {
    for (auto& f : p->Fields()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tracing
