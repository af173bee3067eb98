#include "vertica/types.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vertica::types {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Interval range bits of the type modifier (PostgreSQL's INTERVAL_MASK(field) << 16).
constexpr std::uint32_t kMonth = 1u << 17, kYear = 1u << 18, kDay = 1u << 19;
constexpr std::uint32_t kHour = 1u << 26, kMinute = 1u << 27, kSecond = 1u << 28;

std::string IntervalRange(std::uint32_t typeOid, std::int32_t typeModifier) {
  auto mod = static_cast<std::uint32_t>(typeModifier);
  auto has = [mod](std::uint32_t mask) { return (mod & mask) == mask; };
  if (typeOid == oid::kIntervalYm) {
    if (has(kYear | kMonth)) return "YEAR TO MONTH";
    if (has(kYear)) return "YEAR";
    if (has(kMonth)) return "MONTH";
    return "YEAR TO MONTH";
  }
  if (has(kDay | kHour | kMinute | kSecond)) return "DAY TO SECOND";
  if (has(kDay | kHour | kMinute)) return "DAY TO MINUTE";
  if (has(kDay | kHour)) return "DAY TO HOUR";
  if (has(kDay)) return "DAY";
  if (has(kHour | kMinute | kSecond)) return "HOUR TO SECOND";
  if (has(kHour | kMinute)) return "HOUR TO MINUTE";
  if (has(kHour)) return "HOUR";
  if (has(kMinute | kSecond)) return "MINUTE TO SECOND";
  if (has(kMinute)) return "MINUTE";
  if (has(kSecond)) return "SECOND";
  return "DAY TO SECOND";
}

// A cursor over value text; each step fails softly and the caller checks ok at the end.
struct Scanner {
  std::string_view s;
  bool ok = true;

  bool Empty() const { return s.empty(); }
  bool Peek(char c) const { return !s.empty() && s.front() == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    s.remove_prefix(1);
    return true;
  }
  void Expect(char c) { ok = ok && Eat(c); }
  // At least `minDigits` decimal digits.
  long long Number(std::size_t minDigits, std::size_t maxDigits = 18) {
    std::size_t n = 0;
    long long v = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) ok = false;
    s.remove_prefix(n);
    return v;
  }
};

// "YYYY-MM-DD" (four or more year digits; Vertica's years go up to about 294277).
std::optional<sql::CivilDate> ScanDate(Scanner& sc) {
  long long y = sc.Number(1, 9);
  sc.Expect('-');
  long long m = sc.Number(2, 2);
  sc.Expect('-');
  long long d = sc.Number(2, 2);
  if (!sc.ok) return std::nullopt;
  sql::CivilDate date{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
  if (!date.Valid()) return std::nullopt;
  return date;
}

// "HH:MM[:SS[.ffffff]]" as time since midnight; 24:00:00 is allowed.
std::optional<microseconds> ScanClock(Scanner& sc) {
  long long h = sc.Number(2, 2);
  sc.Expect(':');
  long long m = sc.Number(2, 2);
  long long s = 0, frac = 0;
  if (sc.Eat(':')) {
    s = sc.Number(2, 2);
    if (sc.Eat('.')) {
      std::size_t before = sc.s.size();
      long long digits = sc.Number(1, 9);
      std::size_t n = before - sc.s.size();
      while (n < 6) digits *= 10, ++n;
      while (n > 6) digits /= 10, --n;  // finer than microseconds: truncated
      frac = digits;
    }
  }
  if (!sc.ok || h > 24 || m > 59 || s > 60) return std::nullopt;
  if (h == 24 && (m != 0 || s != 0 || frac != 0)) return std::nullopt;  // only 24:00:00
  return hours(h) + minutes(m) + seconds(s) + microseconds(frac);
}

// The offset right at the cursor: "+HH", "-HH:MM", "+HH:MM:SS" (also without colons).
std::optional<seconds> ScanOffset(Scanner& sc) {
  int sign = sc.Eat('-') ? -1 : (sc.Eat('+') ? 1 : 0);
  if (sign == 0) return std::nullopt;
  long long h = sc.Number(2, 2), m = 0, s = 0;
  if (sc.Eat(':') || (!sc.Empty() && sc.s.front() >= '0' && sc.s.front() <= '9')) {
    m = sc.Number(2, 2);
    if (sc.Eat(':') || (!sc.Empty() && sc.s.front() >= '0' && sc.s.front() <= '9')) {
      s = sc.Number(2, 2);
    }
  }
  if (!sc.ok || m > 59 || s > 59) return std::nullopt;
  return seconds(sign * (h * 3600 + m * 60 + s));
}

// A trailing " BC" turns year Y into the proleptic year 1 - Y.
bool ScanEra(Scanner& sc) {
  if (sc.s == " BC") {
    sc.s.remove_prefix(3);
    return true;
  }
  return false;
}

// The instant of a wall-clock time, with the offset `offsetAt` gives for that wall clock (in
// seconds since 1970-01-01 00:00 on it), or nullopt when it lies outside what a date-time can
// hold (years beyond about 294,000 either way). A " BC" year Y is the astronomical year 1 - Y,
// so that 1 BC is year 0 as ISO 8601 counts.
template <class OffsetAt>
std::optional<sql::DateTime> ToDateTime(sql::CivilDate date, bool bc, microseconds timeOfDay,
                                        const OffsetAt& offsetAt) {
  if (bc) date.year = 1 - date.year;
  // One day short of the limits of the microsecond count, so that adding the time of day
  // and the offset cannot overflow.
  constexpr std::int64_t kMaxDays = INT64_MAX / 86'400'000'000 - 1;
  const std::int64_t dayNumber = sql::DaysFromCivil(date);
  if (dayNumber > kMaxDays || dayNumber < -kMaxDays) return std::nullopt;
  const microseconds wall = days(dayNumber) + timeOfDay;
  const seconds offset = offsetAt(std::chrono::floor<seconds>(wall).count());
  return sql::DateTime{std::chrono::sys_time<microseconds>(wall - offset), offset};
}

core::Error DecodeError(std::string_view type, std::string_view text) {
  return core::Error::New(fmt::format("vertica: cannot decode {} value \"{}\"", type, text));
}

core::Error OutOfRangeError(std::string_view type, std::string_view text) {
  return core::Error::New(
      fmt::format("vertica: cannot decode {} value \"{}\": the year is out of range", type, text));
}

core::Result<sql::Value> DecodeDate(std::string_view text) {
  Scanner sc{text};
  auto date = ScanDate(sc);
  bool bc = ScanEra(sc);
  if (!date || !sc.Empty()) return core::Fail(DecodeError("DATE", text));
  auto value = ToDateTime(*date, bc, microseconds(0), [](std::int64_t) { return seconds(0); });
  if (!value) return core::Fail(OutOfRangeError("DATE", text));
  return sql::Value(*value);
}

// TIMESTAMP (no offset in the text: the session zone's at that time applies) and TIMESTAMPTZ
// (own offset).
core::Result<sql::Value> DecodeTimestamp(std::string_view text, bool withZone,
                                         const SessionZone& sessionZone) {
  if (text == "infinity" || text == "-infinity") return sql::Value(text);  // no date-time for it
  std::string_view type = withZone ? "TIMESTAMPTZ" : "TIMESTAMP";
  Scanner sc{text};
  auto date = ScanDate(sc);
  sc.Expect(' ');
  auto clock = sc.ok ? ScanClock(sc) : std::nullopt;
  std::optional<seconds> ownOffset;
  if (withZone) ownOffset = ScanOffset(sc);
  bool bc = ScanEra(sc);
  if (!date || !clock || (withZone && !ownOffset) || !sc.Empty()) {
    return core::Fail(DecodeError(type, text));
  }
  auto value = withZone ? ToDateTime(*date, bc, *clock, [&](std::int64_t) { return *ownOffset; })
                        : ToDateTime(*date, bc, *clock, [&](std::int64_t localSeconds) {
                            return sessionZone.OffsetAtLocal(localSeconds);
                          });
  if (!value) return core::Fail(OutOfRangeError(type, text));
  return sql::Value(*value);
}

// TIME and TIMETZ become a date-time on 0000-01-01, the way the clock time is kept elsewhere.
// A TIME has no date to look the zone's offset up at: today's is taken.
core::Result<sql::Value> DecodeTime(std::string_view text, bool withZone,
                                    const SessionZone& sessionZone) {
  Scanner sc{text};
  auto clock = ScanClock(sc);
  std::optional<seconds> offset;
  if (withZone) {
    offset = ScanOffset(sc);
  } else if (sessionZone.Named()) {
    offset = sessionZone.OffsetAt(
        std::chrono::floor<seconds>(std::chrono::system_clock::now()));
  } else {
    offset = sessionZone.OffsetAtLocal(0);
  }
  if (!clock || !offset || !sc.Empty()) {
    return core::Fail(DecodeError(withZone ? "TIMETZ" : "TIME", text));
  }
  std::chrono::sys_days day{std::chrono::year(0) / 1 / 1};
  return sql::Value(sql::DateTime{day + *clock - *offset, *offset});
}

// "\\" is a backslash, "\ooo" an octal byte, anything else itself.
core::Result<sql::Value> DecodeBinary(std::string_view text) {
  sql::Bytes out;
  out.data.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.data.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.data.push_back('\\');
      ++i;
      continue;
    }
    auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
    if (octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out.data.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    out.data.push_back('\\');  // a lone backslash: kept, as the other drivers do
  }
  return sql::Value(std::move(out));
}

// Decimal text, "Infinity", "-Infinity" or "NaN". A value beyond the range of a double (a
// NUMERIC may have up to 1,024 digits) becomes an infinity of its sign, which is answered as
// null like any other; one too small for it becomes zero or a subnormal, like any digits a
// double cannot keep.
core::Result<sql::Value> DecodeFloat(std::string_view text, std::string_view type) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || end != digits.data() + digits.size() || digits.front() == '+') {
    return core::Fail(DecodeError(type, text));
  }
  if (ec == std::errc()) return sql::Value(v);
  if (ec != std::errc::result_out_of_range) return core::Fail(DecodeError(type, text));
  std::string copy(text);
  return sql::Value(std::strtod(copy.c_str(), nullptr));  // +-HUGE_VAL, or the tiny value
}

// A date-time parameter as the server reads it: "YYYY-MM-DD HH:MM:SS[.ffffff]+HH:MM", a year
// of any length, and " BC" for years before 1.
std::string EncodeDateTime(const sql::DateTime& v) {
  sql::CivilDate date = v.LocalDate();
  const bool bc = date.year <= 0;
  if (bc) date.year = 1 - date.year;
  std::chrono::hh_mm_ss<microseconds> tod{v.LocalTimeOfDay()};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto frac = tod.subseconds().count(); frac != 0) out += fmt::format(".{:06}", frac);
  const long total = static_cast<long>(v.offset.count());
  const long abs = total < 0 ? -total : total;
  out += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  if (abs % 60 != 0) out += fmt::format(":{:02}", abs % 60);
  if (bc) out += " BC";
  return out;
}

}  // namespace

std::string DatabaseTypeName(std::uint32_t typeOid, std::int32_t typeModifier,
                             std::string_view userTypeName) {
  if (!userTypeName.empty()) return std::string(userTypeName);
  switch (typeOid) {
    case oid::kBool:
      return "BOOL";
    case oid::kInt:
      return "INT";
    case oid::kFloat:
      return "FLOAT";
    case oid::kChar:
      return "CHAR";
    case oid::kVarchar:
      return "VARCHAR";
    case oid::kDate:
      return "DATE";
    case oid::kTime:
      return "TIME";
    case oid::kTimestamp:
      return "TIMESTAMP";
    case oid::kTimestampTz:
      return "TIMESTAMPTZ";
    case oid::kInterval:
    case oid::kIntervalYm:
      return "INTERVAL " + IntervalRange(typeOid, typeModifier);
    case oid::kTimeTz:
      return "TIMETZ";
    case oid::kNumeric:
      return "NUMERIC";
    case oid::kVarbinary:
      return "VARBINARY";
    case oid::kUuid:
      return "UUID";
    case oid::kLongVarchar:
      return "LONG VARCHAR";
    case oid::kLongVarbinary:
      return "LONG VARBINARY";
    case oid::kBinary:
      return "BINARY";
    case 300:
      return "ROW";
    case 301:
      return "ARRAY";
    case 302:
      return "MAP";
    default:
      break;
  }
  if (typeOid >= 1505 && typeOid <= 1522) return "ARRAY";
  if (typeOid >= 2705 && typeOid <= 2722) return "SET";
  return "UNKNOWN";
}

core::Result<sql::Value> DecodeText(std::uint32_t typeOid, std::string_view text,
                                    const SessionZone& sessionZone) {
  switch (typeOid) {
    case oid::kBool:
      return sql::Value(!text.empty() && (text[0] == 't' || text[0] == 'T' || text[0] == '1' ||
                                          text[0] == 'y' || text[0] == 'Y'));
    case oid::kInt: {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return core::Fail(DecodeError("INT", text));
      }
      return sql::Value(v);
    }
    case oid::kFloat:
      return DecodeFloat(text, "FLOAT");
    case oid::kNumeric:
      return DecodeFloat(text, "NUMERIC");
    case oid::kDate:
      return DecodeDate(text);
    case oid::kTimestamp:
      return DecodeTimestamp(text, false, sessionZone);
    case oid::kTimestampTz:
      return DecodeTimestamp(text, true, sessionZone);
    case oid::kTime:
      return DecodeTime(text, false, sessionZone);
    case oid::kTimeTz:
      return DecodeTime(text, true, sessionZone);
    case oid::kVarbinary:
    case oid::kLongVarbinary:
    case oid::kBinary:
      return DecodeBinary(text);
    default:
      return sql::Value(text);  // text types, UUID, intervals, complex and unknown types
  }
}

std::optional<seconds> ParseOffset(std::string_view text) {
  Scanner sc{text};
  auto offset = ScanOffset(sc);
  if (!offset || !sc.Empty()) return std::nullopt;
  return offset;
}

std::optional<std::string> EncodeParameter(const sql::Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::string> operator()(bool v) const { return v ? "1" : "0"; }
    std::optional<std::string> operator()(std::int64_t v) const { return std::to_string(v); }
    std::optional<std::string> operator()(double v) const {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
      return fmt::format("{}", v);
    }
    std::optional<std::string> operator()(const std::string& v) const { return v; }
    std::optional<std::string> operator()(const sql::Bytes& v) const {
      std::string out;
      out.reserve(v.data.size());
      for (char c : v.data) {
        if (c == '\\') {
          out += "\\134";
        } else {
          out.push_back(c);
        }
      }
      return out;
    }
    std::optional<std::string> operator()(const sql::DateTime& v) const {
      return EncodeDateTime(v);
    }
  };
  return std::visit(Visitor{}, value.Get());
}

}  // namespace vertica::types
