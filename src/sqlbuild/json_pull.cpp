#include "sqlbuild/json_pull.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sqlbuild::json_pull {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto in = [](unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
  };
  unsigned char lead = p[0];
  std::size_t left = static_cast<std::size_t>(end - p);
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(p[1], low, high) && in(p[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], low, high) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool Reader::ReadBool(bool& out) {
  char c = Peek();
  if (c == 't' && Literal("true")) {
    out = true;
    return true;
  }
  if (c == 'f' && Literal("false")) {
    out = false;
    return true;
  }
  return false;
}

namespace {

// Bytes that end a run of plain characters inside a string.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stops;
}();

// Eight bytes at a time while they last: a byte is flagged when it is a quote, a backslash,
// below 0x20 or above 0x7F. The lowest flagged byte is exact (borrows only run upwards).
const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions (every x86-64 does): most
  // keys and names end within the first block. In a signed compare the bytes above 0x7F are
  // negative, so "below 0x20" flags them as well.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    auto flags = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (flags != 0) return p + std::countr_zero(flags);
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    std::uint64_t flags = zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
                          ((v - kOnes * 0x20) & ~v & kHighs) | (v & kHighs);
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(flags) / 8;
      } else {
        break;  // the byte loop below finds it
      }
    }
    p += 8;
  }
  while (p != end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

bool Reader::ScanString(std::string_view& raw, bool& escaped) {
  // The usual string holds plain characters only: one skip reaches its closing quote. The rest
  // (escapes, UTF-8 sequences, failures) is left to a separate function, which keeps this one
  // small enough to stay in registers.
  const char* p = SkipPlain(p_, end_);
  if (p != end_ && *p == '"') [[likely]] {
    raw = std::string_view(p_, static_cast<std::size_t>(p - p_));
    escaped = false;
    p_ = p + 1;
    return true;
  }
  return ScanStringFrom(p, raw, escaped);
}

bool Reader::ScanStringFrom(const char* p, std::string_view& raw, bool& escaped) {
  const char* const start = p_;
  const char* const end = end_;
  bool any_escape = false;
  for (;;) {
    if (p == end) return false;
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return false;  // control characters must be escaped
    if (c == '\\') {
      if (++p == end) return false;
      any_escape = true;
      ++p;
    } else {
      std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                              reinterpret_cast<const unsigned char*>(end));
      if (length == 0) return false;
      p += length;
    }
    p = SkipPlain(p, end);
  }
  raw = std::string_view(start, static_cast<std::size_t>(p - start));
  escaped = any_escape;
  p_ = p + 1;
  return true;
}

bool Reader::Unescape(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    switch (raw[++i]) {  // ScanString guarantees a character after the backslash
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:  // "\u" (surrogate pairs and their failures) is left to the full parser
        return false;
    }
  }
  return true;
}

bool Reader::ReadStringOutOfLine(std::string& out) {
  ++p_;
  std::string_view raw;
  bool escaped = false;
  if (!ScanString(raw, escaped)) return false;
  if (escaped) return Unescape(raw, out);
  out.assign(raw);
  return true;
}

bool Reader::ReadString(std::string_view& out, std::string& scratch) {
  if (Peek() != '"') return false;
  ++p_;
  bool escaped = false;
  if (!ScanString(out, escaped)) return false;
  if (!escaped) return true;
  if (!Unescape(out, scratch)) return false;
  out = scratch;
  return true;
}

bool Reader::SkipString() {
  std::string_view raw;
  std::string scratch;
  return ReadString(raw, scratch);
}

bool Reader::ScanNumber(std::string_view& text, bool& integral) {
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

namespace {

// The magnitude of an integer text (sign dropped), or false when it exceeds 64 bits.
bool Magnitude(std::string_view text, std::uint64_t& out) {
  if (text.front() == '-') text.remove_prefix(1);
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

constexpr std::uint64_t kInt64Limit = std::uint64_t{1} << 63;  // magnitude of the lowest int64

}  // namespace

bool Reader::ReadInt64(std::int64_t& out) {
  Peek();
  std::string_view text;
  bool integral = false;
  std::uint64_t magnitude = 0;
  if (!ScanNumber(text, integral) || !integral || !Magnitude(text, magnitude)) return false;
  if (text.front() == '-') {
    if (magnitude > kInt64Limit) return false;
    out = static_cast<std::int64_t>(0 - magnitude);  // two's complement, also for the lowest
    return true;
  }
  if (magnitude >= kInt64Limit) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

bool Reader::ReadDouble(double& out) {
  Peek();
  std::string_view text;
  bool integral = false;
  if (!ScanNumber(text, integral)) return false;
  std::uint64_t magnitude = 0;
  // Integers that fit 64 bits go through the integer they are; "-0" keeps its sign, so that
  // it is written back as -0.
  if (integral && Magnitude(text, magnitude)) {
    if (text.front() != '-') {
      out = static_cast<double>(magnitude);
      return true;
    }
    if (magnitude == 0) {
      out = -0.0;
      return true;
    }
    if (magnitude <= kInt64Limit) {
      out = static_cast<double>(static_cast<std::int64_t>(0 - magnitude));
      return true;
    }
  }
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size() && std::isfinite(out);
}

bool Reader::Skip() {
  // Iterative, so that the depth is bounded by kMaxDepth and not by the stack.
  char closers[kMaxDepth];
  int open = 0;
  for (;;) {
    // A value.
    char c = Peek();
    if (c == '{' || c == '[') {
      if (depth_ + open == kMaxDepth) return false;
      ++p_;
      closers[open++] = c == '{' ? '}' : ']';
      char next = Peek();
      if (next == closers[open - 1]) {
        ++p_;
        --open;
      } else if (c == '{') {
        if (!SkipString() || Peek() != ':') return false;
        ++p_;
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!SkipString()) return false;
    } else if (c == 't') {
      if (!Literal("true")) return false;
    } else if (c == 'f') {
      if (!Literal("false")) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else {
      double unused = 0;
      if (!ReadDouble(unused)) return false;
    }
    // After a value: close containers or move on to the next member or item.
    for (;;) {
      if (open == 0) return true;
      char next = Peek();
      if (next == closers[open - 1]) {
        ++p_;
        --open;
        continue;
      }
      if (next != ',') return false;
      ++p_;
      if (closers[open - 1] == '}') {
        if (!SkipString() || Peek() != ':') return false;
        ++p_;
      }
      break;
    }
  }
}

}  // namespace sqlbuild::json_pull
