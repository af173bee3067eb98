#include "connector/wire_json.h"

#include <cstring>

#include "sql/value.h"

namespace connector {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

unsigned Two(const char* p) { return static_cast<unsigned>((p[0] - '0') * 10 + (p[1] - '0')); }

// Writes `s` at `p` and returns the end.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
// The same for a length known when compiling (copied inline, not by a library call).
template <std::size_t N>
char* PutFixed(char* p, const char* s) {
  std::memcpy(p, s, N);
  return p + N;
}

// The text as JSON unchanged: a decimal integer in its canonical form (no sign but '-', no
// leading zero, no "-0") of at most 18 digits, so it fits a 64-bit integer.
std::size_t Int(std::string_view text, char* out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 18 || !AllDigits(digits)) return 0;
  if (digits.front() == '0' && text != "0") return 0;
  return static_cast<std::size_t>(Put(out, text) - out);
}

// A text of digits with an optional point, of at most 15 significant digits, reads as the
// 64-bit float whose shortest round-trip digits are those same digits (any decimal of 15
// digits survives the trip through a double), so the JSON is the text without its leading
// and trailing zeros. Declined: exponents, signs other than '-', a negative zero, values
// below 1e-6 (written in exponent form) and anything of more digits.
std::size_t Decimal(std::string_view text, char* out) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view rest = negative ? text.substr(1) : text;
  const std::size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  if (whole.empty() || !AllDigits(whole) || !AllDigits(fraction)) return 0;
  if (point != std::string_view::npos && fraction.empty()) return 0;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::size_t significant = whole.size() + fraction.size();
  if (fraction.empty()) {
    // An integer: its trailing zeros are the exponent's, written out below 1e21.
    if (whole.size() > 21) return 0;
    significant = whole.find_last_not_of('0') + 1;
  }
  if (whole.empty()) {
    if (fraction.empty()) {
      if (negative) return 0;  // -0 keeps its sign as a float
      out[0] = '0';
      return 1;
    }
    const std::size_t zeros = fraction.find_first_not_of('0');
    if (zeros > 5) return 0;  // below 1e-6
    significant -= zeros;
  }
  if (significant > 15) return 0;
  char* p = out;
  if (negative) *p++ = '-';
  p = whole.empty() ? Put(p, "0") : Put(p, whole);
  if (!fraction.empty()) {
    *p++ = '.';
    p = Put(p, fraction);
  }
  return static_cast<std::size_t>(p - out);
}

// "YYYY-MM-DD" of a four-digit year and a day that exists.
bool PlainDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!AllDigits(s.substr(0, 4)) || !AllDigits(s.substr(5, 2)) || !AllDigits(s.substr(8, 2))) {
    return false;
  }
  const unsigned month = Two(s.data() + 5), day = Two(s.data() + 8);
  if (month >= 1 && month <= 12 && day >= 1 && day <= 28) return true;  // every month has it
  sql::CivilDate date{Two(s.data()) * 100 + Two(s.data() + 2), month, day};
  return date.Valid();
}

std::size_t Date(std::string_view text, char* out) {
  if (!PlainDate(text)) return 0;
  char* p = out;
  *p++ = '"';
  p = PutFixed<10>(p, text.data());
  p = PutFixed<11>(p, "T00:00:00Z\"");
  return static_cast<std::size_t>(p - out);
}

// "YYYY-MM-DD HH:MM:SS[.f]+HH[:MM]" with at most six fraction digits (what a date-time keeps),
// a clock before 24:00:00 without leap second and an offset without seconds. The JSON is the
// same wall clock: the fraction without trailing zeros (none when zero), the offset as
// "+HH:MM", or "Z" when it is zero.
std::size_t TimestampTz(std::string_view text, char* out) {
  if (text.size() < 22 || !PlainDate(text.substr(0, 10)) || text[10] != ' ') return 0;
  std::string_view clock = text.substr(11, 8);
  if (clock[2] != ':' || clock[5] != ':' || !AllDigits(clock.substr(0, 2)) ||
      !AllDigits(clock.substr(3, 2)) || !AllDigits(clock.substr(6, 2))) {
    return 0;
  }
  if (Two(clock.data()) > 23 || Two(clock.data() + 3) > 59 || Two(clock.data() + 6) > 59) return 0;
  std::string_view rest = text.substr(19);
  std::string_view fraction;
  if (rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    fraction = rest.substr(1, n - 1);
    if (fraction.empty() || fraction.size() > 6) return 0;
    rest.remove_prefix(n);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // The offset: "+HH" or "+HH:MM".
  if (rest.size() != 3 && rest.size() != 6) return 0;
  if ((rest[0] != '+' && rest[0] != '-') || !AllDigits(rest.substr(1, 2))) return 0;
  std::string_view minutes = "00";
  if (rest.size() == 6) {
    if (rest[3] != ':' || !AllDigits(rest.substr(4, 2)) || Two(rest.data() + 4) > 59) return 0;
    minutes = rest.substr(4, 2);
  }
  const bool utc = Two(rest.data() + 1) == 0 && minutes == "00";

  char* p = out;
  *p++ = '"';
  p = PutFixed<10>(p, text.data());
  *p++ = 'T';
  p = PutFixed<8>(p, clock.data());
  if (!fraction.empty()) {
    *p++ = '.';
    p = Put(p, fraction);
  }
  if (utc) {
    *p++ = 'Z';
  } else {
    p = PutFixed<3>(p, rest.data());
    *p++ = ':';
    p = PutFixed<2>(p, minutes.data());
  }
  *p++ = '"';
  return static_cast<std::size_t>(p - out);
}

}  // namespace

WireForm WireFormOf(std::string_view type) {
  if (type == "BOOL") return WireForm::kBool;
  if (type == "INT") return WireForm::kInt;
  if (type == "FLOAT" || type == "NUMERIC") return WireForm::kDecimal;
  if (type == "DATE") return WireForm::kDate;
  if (type == "TIMESTAMPTZ") return WireForm::kTimestampTz;
  return WireForm::kNone;
}

std::size_t WireJson(WireForm form, std::string_view text, char (&out)[kWireJsonMax]) {
  // Every handled text is short; a longer one is left to the decoder.
  if (text.size() > 32) return 0;
  switch (form) {
    case WireForm::kBool: {
      // The decoder's rule: true when the text starts with t, T, 1, y or Y.
      const bool v = !text.empty() && (text[0] == 't' || text[0] == 'T' || text[0] == '1' ||
                                       text[0] == 'y' || text[0] == 'Y');
      return static_cast<std::size_t>(v ? PutFixed<4>(out, "true") - out
                                         : PutFixed<5>(out, "false") - out);
    }
    case WireForm::kInt:
      return Int(text, out);
    case WireForm::kDecimal:
      return Decimal(text, out);
    case WireForm::kDate:
      return Date(text, out);
    case WireForm::kTimestampTz:
      return TimestampTz(text, out);
    case WireForm::kNone:
      break;
  }
  return 0;
}

}  // namespace connector
