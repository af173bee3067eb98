#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace json {
namespace {

// 0: copied as it is; 1: needs an escape; 2: start of a multi-byte sequence (checked).
constexpr std::array<std::uint8_t, 256> MakeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClassTable();
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xf],
                 kHex[(code >> 8) & 0xf],
                 kHex[(code >> 4) & 0xf],
                 kHex[code & 0xf]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when the byte
// does not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
// `code` receives the code point of a valid sequence.
std::size_t ValidSequence(const unsigned char* s, std::size_t n, std::size_t i, unsigned& code) {
  const unsigned char b0 = s[i];
  // The bounds test comes first, so a sequence cut off by the end of the input is invalid and
  // nothing past n is read.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, so they fall through to the final
  // return 0, as stray continuation bytes do.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return 0;
    code = ((b0 & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
    return 2;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // After 0xe0, a second byte below 0xa0 would encode less than U+0800 (overlong); after 0xed,
    // one above 0x9f would be a surrogate.
    unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    // For example e2 80 a8 gives (2 << 12) | (0 << 6) | 0x28 = 0x2028.
    code = ((b0 & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
    return 3;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // 0xf0 needs at least 0x90 to reach U+10000; 0xf4 allows at most 0x8f to stay within U+10FFFF.
    unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    code = ((b0 & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) |
           (s[i + 3] & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace

// Copies unescaped bytes in runs: a run from start to i is flushed only when an escape must follow
// it, and the rest after the loop. `s` must not point into `out`, because reserve may move that
// buffer.
void Writer::AppendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      unsigned code = 0;
      std::size_t len = ValidSequence(p, n, i, code);
      if (len != 0 && code != 0x2028 && code != 0x2029) {
        i += len;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (len == 0) {
        out.append("\\ufffd");
        i += 1;
      } else {
        AppendUnicodeEscape(out, code);
        i += len;
      }
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (p[i]) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        AppendUnicodeEscape(out, p[i]);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits, in scientific form: "-1.2345e+07".
  char buf[64];
  // Without a precision, to_chars yields at most 17 significant digits, which fit both buffers. It
  // writes no terminating zero, hence the explicit end.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', end - buf));
  const double a = std::fabs(v);
  // Zero is below 1e-6 but belongs in plain form: 0e+00 ends up as 0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(buf, e - buf + 2);  // mantissa, 'e', sign
    const char* exp = e + 2;
    while (exp + 1 < end && *exp == '0') ++exp;  // e-07 -> e-7
    out.append(exp, end - exp);
    return;
  }
  // Plain decimal from the same digits: place the point, pad with zeros.
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so only '+' is stepped over.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp10);
  const int pointAt = exp10 + 1;  // digits before the decimal point
  // Three layouts: 1.5e-03 has pointAt -2 and gives 0.0015; 1.2345e+07 has five digits and pointAt
  // 8, so three zeros follow, 12345000; 1.2345e+02 has pointAt 3 and gives 123.45.
  if (pointAt <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out.append(digits, n);
  } else if (pointAt >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(pointAt - n), '0');
  } else {
    out.append(digits, pointAt);
    out.push_back('.');
    out.append(digits + pointAt, n - pointAt);
  }
}

bool Writer::AppendRfc3339(std::string& out, std::chrono::sys_seconds utc, std::uint32_t nanos,
                           int offsetSeconds) {
  using namespace std::chrono;
  // RFC 3339 offsets are whole minutes. A zone's offset with seconds (local mean time before
  // standard time, as in 1900 Kolkata's +05:21:10) cannot be written without moving the
  // instant, so the instant is written in UTC instead.
  if (offsetSeconds % 60 != 0) offsetSeconds = 0;
  const auto local = utc + seconds(offsetSeconds);
  const auto day = floor<days>(local);
  // Checked on the day count first: year_month_day wraps years past +-32767 into other years.
  constexpr sys_days kFirstDay{year{0} / January / 1};
  constexpr sys_days kLastDay{year{9999} / December / 31};
  if (day < kFirstDay || day > kLastDay) return false;
  const year_month_day ymd(day);
  const int y = static_cast<int>(ymd.year());
  const unsigned secs = static_cast<unsigned>((local - day).count());  // [0, 86400)
  unsigned frac = nanos % 1'000'000'000u;

  // Written into a local buffer and appended once: this runs for every date-time of a row.
  char buf[40];
  char* p = buf;
  auto put2 = [&p](unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    p += 2;
  };
  put2(static_cast<unsigned>(y) / 100);
  put2(static_cast<unsigned>(y) % 100);
  *p++ = '-';
  put2(static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  put2(static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  put2(secs / 3600);
  *p++ = ':';
  put2(secs / 60 % 60);
  *p++ = ':';
  put2(secs % 60);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *p++ = '.';
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += width;
  }
  if (offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    int off = offsetSeconds / 60;  // whole minutes (see above)
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put2(static_cast<unsigned>(off / 60));
    *p++ = ':';
    put2(static_cast<unsigned>(off % 60));
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
  return true;
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  needComma_ = true;
}

void Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  needComma_ = true;
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // Only the first failure is kept. Null() adds its own comma, so this branch must return before
    // Separate().
    if (unsupportedWhat_.empty()) AppendDouble(unsupportedWhat_, v);
    Null();
    return;
  }
  Separate();
  AppendDouble(out_, v);
  needComma_ = true;
}

void Writer::FiniteOrNull(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  Separate();
  AppendDouble(out_, v);
  needComma_ = true;
}

void Writer::DateTime(std::chrono::sys_time<std::chrono::nanoseconds> utc, int offsetSeconds) {
  using namespace std::chrono;
  // floor keeps the remainder within 0..999999999 before 1970 too: -1 ns is second -1 plus
  // 999999999 ns.
  const auto secs = floor<seconds>(utc);
  DateTime(secs, static_cast<std::uint32_t>((utc - secs).count()), offsetSeconds);
}

void Writer::DateTime(std::chrono::sys_seconds utc, std::uint32_t nanos, int offsetSeconds) {
  Separate();
  out_.push_back('"');
  if (!AppendRfc3339(out_, utc, nanos, offsetSeconds)) {
    if (unsupportedWhat_.empty()) unsupportedWhat_ = "year outside of range [0,9999]";
    // A failed AppendRfc3339 has appended nothing, so this removes just the opening quote and
    // leaves the comma for the null.
    out_.pop_back();
    out_.append("null");
    needComma_ = true;
    return;
  }
  out_.push_back('"');
  needComma_ = true;
}

}  // namespace json
