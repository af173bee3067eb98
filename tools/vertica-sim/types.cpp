/*
 * Maps PostgreSQL column types to Vertica type metadata and rewrites PostgreSQL interval text in
 * Vertica's form. MapPgType picks the type id and typmod, and for intervals also the ValueText
 * that says which formatter fits the column. The formatters then take the value's text together
 * with that Vertica typmod, since its range bits decide which fields are printed. Both go through
 * ParseInterval, which keeps months, days and microseconds apart until a formatter combines or
 * drops them. The functions share no state.
 */
#include "types.h"

#include <charconv>
#include <cstdlib>
#include <optional>

namespace vsim {
namespace {

// PostgreSQL built-in type OIDs.
namespace pgoid {
constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                   kInt4 = 23, kText = 25, kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042,
                   kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                   kTimestampTz = 1184, kInterval = 1186, kTimeTz = 1266, kNumeric = 1700,
                   kUuid = 2950;
}  // namespace pgoid

// Integers are 8 bytes whatever their PostgreSQL width, because int2, int4 and int8 all map to
// kInteger. Types not listed, such as numeric and the character and binary ones, count as
// variable.
int16_t FixedSize(uint32_t oid) {
  switch (oid) {
    case vtype::kBoolean:
      return 1;
    case vtype::kInteger:
    case vtype::kFloat:
    case vtype::kDate:
    case vtype::kTime:
    case vtype::kTimestamp:
    case vtype::kTimestampTz:
    case vtype::kInterval:
    case vtype::kTimeTz:
    case vtype::kIntervalYm:
      return 8;
    case vtype::kUuid:
      return 16;
    default:
      return -1;
  }
}

// Splits the PostgreSQL typmod into range bits (high half) and seconds precision (low half). For
// example, 0x1C080003 gives range 0x1C08 << 16, which is day to second, and precision 3. A
// negative typmod keeps the defaults, day to second with precision 6.
VerticaType IntervalType(int32_t pg_typmod) {
  using namespace interval_bits;
  int32_t range = kDayToSecond;
  int32_t precision = 6;
  if (pg_typmod >= 0) {
    int32_t pg_range = (pg_typmod >> 16) & 0x7FFF;
    // 0x7FFF in the range and 0xFFFF in the precision mean "not specified", so the defaults stay.
    if (pg_range != 0x7FFF) range = pg_range << 16;
    int32_t p = pg_typmod & 0xFFFF;
    if (p != 0xFFFF) precision = p;
  }
  VerticaType t;
  // Only a range with no bit outside year and month becomes a year-month interval; one day or time
  // bit is enough to make it day-time.
  if ((range & ~kYearToMonth) == 0) {
    t.oid = vtype::kIntervalYm;
    t.typmod = range;
    t.text = ValueText::kYearMonthInterval;
  } else {
    t.oid = vtype::kInterval;
    // Precision shares the word with the range bits, which start at bit 17, and is kept only when
    // the range includes seconds.
    t.typmod = range | ((range & kSecond) ? precision : 0);
    t.text = ValueText::kDayTimeInterval;
  }
  return t;
}

// Parts of a PostgreSQL interval: months, days and microseconds, each with its own sign.
struct IntervalParts {
  int64_t months = 0;
  int64_t days = 0;
  int64_t micros = 0;
};

// Accepts the whole string or nothing: empty input, trailing characters and overflow all give
// nullopt. The plus sign is stripped first because from_chars takes only a minus.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "[-+]H+:MM:SS[.ffffff]" to signed microseconds.
std::optional<int64_t> ParseClock(std::string_view s) {
  bool negative = false;
  // The sign covers the whole clock value, so it is taken off here and applied at the end. Left on
  // the hours, it would be lost in "-00:00:01", where the hours parse to 0.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t c1 = s.find(':');
  size_t c2 = s.find(':', c1 + 1);
  if (c1 == std::string_view::npos || c2 == std::string_view::npos) return std::nullopt;
  auto h = ParseInt(s.substr(0, c1));
  auto m = ParseInt(s.substr(c1 + 1, c2 - c1 - 1));
  std::string_view sec = s.substr(c2 + 1);
  size_t dot = sec.find('.');
  auto whole = ParseInt(sec.substr(0, dot));
  if (!h || !m || !whole) return std::nullopt;
  int64_t frac = 0;
  if (dot != std::string_view::npos) {
    std::string digits(sec.substr(dot + 1));
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    // Padding on the right turns the digits into microseconds: "5" becomes "500000", so
    // "-02:03:04.5" yields -7384500000.
    digits.resize(6, '0');
    auto f = ParseInt(digits);
    if (!f) return std::nullopt;
    frac = *f;
  }
  int64_t us = ((*h * 60 + *m) * 60 + *whole) * 1'000'000 + frac;
  return negative ? -us : us;
}

// Reads tokens separated by spaces: one with a colon is a clock, anything else must be a number
// followed by its unit. "1 year 2 mons" gives 14 months, and "1 day -02:03:04.5" gives 1 day and
// -7384500000 microseconds. An unknown unit or a missing number rejects the whole text.
std::optional<IntervalParts> ParseInterval(std::string_view text) {
  IntervalParts parts;
  size_t pos = 0;
  auto next_token = [&]() -> std::string_view {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    return text.substr(start, pos - start);
  };
  bool any = false;
  for (std::string_view tok = next_token(); !tok.empty(); tok = next_token()) {
    any = true;
    if (tok.find(':') != std::string_view::npos) {
      auto us = ParseClock(tok);
      if (!us) return std::nullopt;
      parts.micros += *us;
      continue;
    }
    auto n = ParseInt(tok);
    std::string_view unit = next_token();
    if (!n || unit.empty()) return std::nullopt;
    // Prefix matching covers singular and plural, such as "mon" and "mons".
    if (unit.starts_with("year")) {
      parts.months += *n * 12;
    } else if (unit.starts_with("mon")) {
      parts.months += *n;
    } else if (unit.starts_with("day")) {
      parts.days += *n;
    } else {
      return std::nullopt;
    }
  }
  // Separates blank text, which is an error, from a real zero such as "00:00:00".
  if (!any) return std::nullopt;
  return parts;
}

std::string Two(int64_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(0, 1, '0');
  return s;
}

// ".ffffff" with trailing zeros trimmed; empty when there is no fraction.
std::string Fraction(int64_t micros) {
  if (micros == 0) return {};
  std::string digits = std::to_string(micros);
  digits.insert(0, 6 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  digits.insert(0, 1, '.');
  return digits;
}

}  // namespace

VerticaType MapPgType(uint32_t pg_oid, int32_t pg_typmod, std::string_view declared_name) {
  VerticaType t;
  // The declared name is checked before the OID because a domain arrives as its base type, which
  // alone could not tell these types apart.
  if (declared_name == "geometry" || declared_name == "geography") {
    t.oid = vtype::kLongVarbinary;
    t.pool_name = std::string(declared_name);
    t.size = -1;
    return t;
  }
  if (declared_name == "long_varchar") {
    t.oid = vtype::kLongVarchar;
  } else if (declared_name == "long_varbinary") {
    t.oid = vtype::kLongVarbinary;
  } else if (declared_name == "binary") {
    t.oid = vtype::kBinary;
  } else {
    switch (pg_oid) {
      case pgoid::kBool:
        t.oid = vtype::kBoolean;
        break;
      case pgoid::kInt2:
      case pgoid::kInt4:
      case pgoid::kInt8:
      case pgoid::kOid:
        t.oid = vtype::kInteger;
        break;
      case pgoid::kFloat4:
      case pgoid::kFloat8:
        t.oid = vtype::kFloat;
        break;
      case pgoid::kNumeric:
        t.oid = vtype::kNumeric;
        t.typmod = pg_typmod;  // same ((p << 16) | s) + 4 encoding
        break;
      case pgoid::kBpchar:
      case pgoid::kChar:
        t.oid = vtype::kChar;
        t.typmod = pg_typmod;  // n + 4 in both
        break;
      case pgoid::kVarchar:
        t.oid = vtype::kVarchar;
        t.typmod = pg_typmod;
        break;
      case pgoid::kDate:
        t.oid = vtype::kDate;
        break;
      case pgoid::kTime:
        t.oid = vtype::kTime;
        t.typmod = pg_typmod;
        break;
      case pgoid::kTimeTz:
        t.oid = vtype::kTimeTz;
        t.typmod = pg_typmod;
        break;
      case pgoid::kTimestamp:
        t.oid = vtype::kTimestamp;
        t.typmod = pg_typmod;
        break;
      case pgoid::kTimestampTz:
        t.oid = vtype::kTimestampTz;
        t.typmod = pg_typmod;
        break;
      case pgoid::kInterval:
        // Replaces the whole struct, so the text conversion is set along with the id and typmod.
        t = IntervalType(pg_typmod);
        break;
      case pgoid::kBytea:
        t.oid = vtype::kVarbinary;
        break;
      case pgoid::kUuid:
        t.oid = vtype::kUuid;
        break;
      default:  // text, name, unknown, json and everything else: text as PostgreSQL writes it
        t.oid = vtype::kVarchar;
        break;
    }
  }
  // Looked up last, from the final id, so it also holds for the interval kind that the typmod
  // selected.
  t.size = FixedSize(t.oid);
  return t;
}

// With no typmod or declared name, an interval parameter is described as day to second, and the
// long, binary and spatial types are not produced.
uint32_t ParameterTypeId(uint32_t pg_oid) { return MapPgType(pg_oid, -1).oid; }

// Folds the value into one signed microsecond total, then splits its magnitude, so mixed signs
// cancel out. "1 day -02:03:04.5" totals 79015500000, which prints as "21:56:55.5" for day to
// second.
std::string FormatDayTimeInterval(std::string_view pg_text, int32_t typmod) {
  using namespace interval_bits;
  auto parts = ParseInterval(pg_text);
  if (!parts) return std::string(pg_text);
  // Vertica's day-time intervals have no months: a month counts as 30 days, as in PostgreSQL's
  // own interval arithmetic.
  __int128 total =
      (static_cast<__int128>(parts->months) * 30 + parts->days) * 86'400'000'000LL + parts->micros;
  std::string sign = total < 0 ? "-" : "";
  unsigned __int128 abs = total < 0 ? -total : total;
  auto u = [](unsigned __int128 v) { return static_cast<int64_t>(v); };
  const int64_t us_per_s = 1'000'000, us_per_min = 60 * us_per_s, us_per_h = 60 * us_per_min,
                us_per_day = 24 * us_per_h;
  int64_t frac = u(abs % us_per_s);
  int64_t secs = u((abs / us_per_s) % 60);
  int64_t mins = u((abs / us_per_min) % 60);
  int64_t hours = u((abs / us_per_h) % 24);
  int64_t days = u(abs / us_per_day);
  // The totals are not wrapped at the next larger unit; they serve ranges whose leading field must
  // absorb everything above it.
  int64_t total_hours = u(abs / us_per_h);
  int64_t total_mins = u(abs / us_per_min);
  int64_t total_secs = u(abs / us_per_s);
  // All requested bits must be set, so the checks below run from wider to narrower ranges. Tested
  // earlier, has(kDay) would also catch day to second.
  auto has = [&](int32_t bits) { return (typmod & bits) == bits; };
  std::string seconds_part(1, ':');
  seconds_part += Two(secs);
  seconds_part += Fraction(frac);

  if (has(kDay | kHour | kMinute | kSecond)) {
    std::string s = sign;
    // Zero days are left out here, while the narrower day ranges below print them.
    if (days != 0) s += std::to_string(days) + " ";
    s += Two(hours) + ":" + Two(mins);
    if (secs != 0 || frac != 0) s += seconds_part;
    return s;
  }
  if (has(kDay | kHour | kMinute)) {
    return sign + std::to_string(days) + " " + Two(hours) + ":" + Two(mins);
  }
  if (has(kDay | kHour)) return sign + std::to_string(days) + " " + Two(hours);
  if (has(kDay)) return sign + std::to_string(days);
  if (has(kHour | kMinute | kSecond)) {
    // Days are carried in the hours: 1 day 2 hours gives "26:00".
    std::string s = sign + Two(total_hours) + ":" + Two(mins);
    if (secs != 0 || frac != 0) s += seconds_part;
    return s;
  }
  if (has(kHour | kMinute)) return sign + Two(total_hours) + ":" + Two(mins);
  if (has(kHour)) return sign + std::to_string(total_hours);
  if (has(kMinute | kSecond)) return sign + Two(total_mins) + seconds_part;
  if (has(kMinute)) return sign + std::to_string(total_mins);
  if (has(kSecond)) return sign + std::to_string(total_secs) + Fraction(frac);
  // Reached only when the typmod has none of the day, hour, minute or second bits.
  return std::string(pg_text);
}

// Uses only the months part; days and clock time are dropped.
std::string FormatYearMonthInterval(std::string_view pg_text, int32_t typmod) {
  using namespace interval_bits;
  auto parts = ParseInterval(pg_text);
  if (!parts) return std::string(pg_text);
  int64_t months = parts->months;
  std::string sign = months < 0 ? "-" : "";
  // Splitting the magnitude keeps the sign in front only: -14 months gives "-1-2", whereas
  // dividing -14 itself would also leave a negative remainder.
  int64_t abs = months < 0 ? -months : months;
  bool year = (typmod & kYear) != 0, month = (typmod & kMonth) != 0;
  if (year && !month) return sign + std::to_string(abs / 12);
  if (month && !year) return sign + std::to_string(abs);
  return sign + std::to_string(abs / 12) + "-" + std::to_string(abs % 12);
}

}  // namespace vsim
