#include "json/reader.h"

#include "core/text.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto [cp, length] = core::DecodeRune(
      std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
  return cp < 0 ? 0 : length;
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return Utf8SequenceLength(p + i, p + s.size());
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The four hex digits at s[i..i+4) (checked by the scan).
std::uint32_t Hex4(std::string_view s, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<std::uint32_t>(core::HexValue(s[i + k]));
  return v;
}

// Bytes that end a run of plain characters inside a string.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 256; ++c) stops[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return stops;
}();

// The first byte at or after p that is a quote, a backslash, below 0x20 or above 0x7F.
const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time (every x86-64 has the instructions); in a signed compare the bytes
  // above 0x7F are negative, so "below 0x20" flags them as well.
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
  // Eight bytes at a time while they last; the lowest flagged byte is exact (borrows only run
  // upwards).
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

bool Reader::Fail(std::string_view where) {
  if (!error_.empty()) return false;
  if (p_ >= end_) {
    error_ = "unexpected EOF";
    return false;
  }
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  error_ = "json: parse error at line " + std::to_string(line) + ", column " +
           std::to_string(p_ - line_start + 1) + ": invalid character ";
  auto c = static_cast<unsigned char>(*p_);
  if (c >= 0x20 && c < 0x7F) {
    error_ += '\'';
    error_ += static_cast<char>(c);
    error_ += '\'';
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    error_ += "0x";
    error_ += kHex[c >> 4];
    error_ += kHex[c & 15];
  }
  error_ += ' ';
  error_ += where;
  return false;
}

bool Reader::FailWith(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool Reader::TooDeep() {
  return FailWith("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
}

bool Reader::ExpectEnd() {
  if (Failed()) return false;
  if (Peek() != 0) return Fail("after the top-level value");
  return true;
}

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
  return Fail("in a literal");
}

bool Reader::ScanString(std::string_view& raw, bool& decode) {
  // The usual string holds plain characters only: one skip reaches its closing quote. The rest
  // (escapes, UTF-8 sequences, failures) is left to a separate function, which keeps this one
  // small enough to stay in registers.
  const char* p = SkipPlain(p_, end_);
  if (p != end_ && *p == '"') [[likely]] {
    raw = std::string_view(p_, static_cast<std::size_t>(p - p_));
    decode = false;
    p_ = p + 1;
    return true;
  }
  return ScanStringFrom(p, raw, decode);
}

bool Reader::ScanStringFrom(const char* p, std::string_view& raw, bool& decode) {
  const char* const start = p_;
  const char* const end = end_;
  bool needs_decode = false;
  for (;;) {
    if (p == end) {
      p_ = end;
      return Fail("in a string");
    }
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) {  // control characters must be escaped
      p_ = p;
      return Fail("in a string");
    }
    if (c == '\\') {
      needs_decode = true;
      if (++p == end) {
        p_ = end;
        return Fail("in a string escape");
      }
      char e = *p;
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k) {
          if (p + k == end) {
            p_ = end;
            return Fail("in a \\u escape");
          }
          if (core::HexValue(p[k]) < 0) {
            p_ = p + k;
            return Fail("in a \\u escape");
          }
        }
        p += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++p;
      } else {
        p_ = p;
        return Fail("in a string escape");
      }
    } else if (c >= 0x80) {
      std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                              reinterpret_cast<const unsigned char*>(end));
      if (length == 0) {
        needs_decode = true;  // read as U+FFFD
        length = 1;
      }
      p += length;
    } else {
      ++p;
    }
    p = SkipPlain(p, end);
  }
  raw = std::string_view(start, static_cast<std::size_t>(p - start));
  decode = needs_decode;
  p_ = p + 1;
  return true;
}

// Escapes, surrogate pairs, and bytes that are not UTF-8 (each as U+FFFD, as is a lone
// surrogate escape). `raw` has been checked by ScanString.
void Reader::Decode(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x80) {
      std::size_t length = Utf8SequenceLength(raw, i);
      if (length == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(raw.substr(i, length));
        i += length;
      }
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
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
      case 'u': {
        std::uint32_t cp = Hex4(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate counts only with a low one right after it.
          if (i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            std::uint32_t low = Hex4(raw, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              core::AppendRune(out, static_cast<std::int32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
              i += 6;
              break;
            }
          }
          out += kReplacement;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          out += kReplacement;
        } else {
          core::AppendRune(out, static_cast<std::int32_t>(cp));
        }
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
}

bool Reader::ReadStringOutOfLine(std::string& out) {
  if (Peek() != '"') return Fail("looking for the beginning of a string");
  ++p_;
  std::string_view raw;
  bool decode = false;
  if (!ScanString(raw, decode)) return false;
  if (decode) {
    Decode(raw, out);
  } else {
    out.assign(raw);
  }
  return true;
}

bool Reader::ReadString(std::string_view& out, std::string& scratch) {
  if (Peek() != '"') return Fail("looking for the beginning of a string");
  ++p_;
  bool decode = false;
  if (!ScanString(out, decode)) return false;
  if (!decode) return true;
  Decode(out, scratch);
  out = scratch;
  return true;
}

bool Reader::SkipString() {
  ++p_;  // the opening quote, seen by the caller
  std::string_view raw;
  bool decode = false;
  return ScanString(raw, decode);
}

bool Reader::ReadNumberText(std::string_view& text, bool& integral) {
  Peek();
  const char* start = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !IsDigit(*p_)) return Fail("in a number");
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail("after the decimal point of a number");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return Fail("in the exponent of a number");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::Skip() {
  char c = Peek();
  switch (c) {
    case '{':
    case '[':
      return SkipContainer();
    case '"':
      return SkipString();
    case 't':
    case 'f': {
      bool unused = false;
      return ReadBool(unused);
    }
    case 'n':
      return ReadPeekedNull();
    default: {
      if (c != '-' && !IsDigit(c)) return Fail("looking for the beginning of a value");
      std::string_view text;
      bool integral = false;
      return ReadNumberText(text, integral);
    }
  }
}

bool Reader::SkipTaking(std::string_view& text) {
  Peek();
  const char* start = p_;
  if (!Skip()) return false;
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool Reader::SkipContainer() {
  // The containers opened here sit on the same stack as the caller's, so the limit counts the
  // whole nesting; the loop ends when the depth is back where it started.
  const int base = depth_;
  if (!Enter(Peek())) return false;
  // Right after an opening: an empty container, or its first member or item.
  auto after_open = [&]() -> int {  // 1 go on, 0 closed, -1 failed
    char next = Peek();
    if (next == closers_[depth_ - 1]) {
      Leave();
      return 0;
    }
    if (closers_[depth_ - 1] == '}') {
      if (next != '"') return Fail("looking for the beginning of an object key") ? 1 : -1;
      if (!SkipString()) return -1;
      if (Peek() != ':') return Fail("after an object key") ? 1 : -1;
      ++p_;
    }
    return 1;
  };
  int state = after_open();
  if (state < 0) return false;
  for (;;) {
    if (state == 1) {
      // A value.
      char c = Peek();
      if (c == '{' || c == '[') {
        if (!Enter(c)) return false;
        state = after_open();
        if (state < 0) return false;
        continue;
      }
      if (!Skip()) return false;  // a scalar: no recursion
    }
    // After a value: close containers or move on to the next member or item.
    if (depth_ == base) return true;
    char next = Peek();
    if (next == closers_[depth_ - 1]) {
      Leave();
      state = 0;
      continue;
    }
    if (next != ',') {
      return Fail(closers_[depth_ - 1] == '}' ? "after an object member" : "after an array item");
    }
    ++p_;
    if (closers_[depth_ - 1] == '}') {
      if (Peek() != '"') return Fail("looking for the beginning of an object key");
      if (!SkipString()) return false;
      if (Peek() != ':') return Fail("after an object key");
      ++p_;
    }
    state = 1;
  }
}

bool Reader::SkipRest() {
  if (Failed()) return false;
  while (depth_ > 0) {
    char next = Peek();
    if (next == closers_[depth_ - 1]) {
      Leave();
      continue;
    }
    if (next != ',') {
      return Fail(closers_[depth_ - 1] == '}' ? "after an object member" : "after an array item");
    }
    ++p_;
    if (closers_[depth_ - 1] == '}') {
      if (Peek() != '"') return Fail("looking for the beginning of an object key");
      if (!SkipString()) return false;
      if (Peek() != ':') return Fail("after an object key");
      ++p_;
    }
    if (!Skip()) return false;
  }
  return ExpectEnd();
}

std::string CompactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c == '\\') {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      if (c >= 0x80) {
        std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
          out += kReplacement;
          ++i;
        } else {
          out.append(text.substr(i, length));
          i += length;
        }
        continue;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace json
