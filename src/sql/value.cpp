/*
 * Converts between day counts and calendar dates, and turns database values into text. A DateTime
 * holds a UTC instant and an offset; LocalMicros adds them, and LocalDate and LocalTimeOfDay split
 * the sum with FloorDiv, so date and time agree before 1970 too. Rfc3339 and ClockTime format
 * those parts.
 */
#include "sql/value.h"

#include <fmt/format.h>

#include <cstdio>

namespace sql {

namespace {

std::string FormatOffset(std::chrono::seconds offset, bool zulu) {
  long total = static_cast<long>(offset.count());
  if (total == 0 && zulu) return "Z";
  char sign = total < 0 ? '-' : '+';
  // The sign is split off first, so -19800 seconds gives "-05:30".
  if (total < 0) total = -total;
  long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (s != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, h, m, s);
  return fmt::format("{}{:02}:{:02}", sign, h, m);
}

}  // namespace

bool CivilDate::Valid() const {
  // Must come first, as the month indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1] + (month == 2 && leap ? 1u : 0u);
}

// The usual era-based conversion (400-year cycles), in 64 bits.
std::int64_t DaysFromCivil(const CivilDate& date) {
  // Years start in March here, which puts the leap day last: January and February belong to the
  // year before.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Rounds down for negative years: -1 falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  // Day of the March-based year, from 0: 1 April has mp 1 and gives 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years. For 1970-01-01, era 4 and doe 135080 sum to 719468, so the result
  // is 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing, so the last day of an era, 146096, gives year 399 and
  // not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February get back the year that the March-based count took off.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t LocalMicros(const DateTime& v) {
  return v.utc.time_since_epoch().count() +
         std::chrono::duration_cast<std::chrono::microseconds>(v.offset).count();
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // Plain division rounds towards zero, which would put one microsecond before 1970 on 1 January;
  // this gives day -1.
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

CivilDate DateTime::LocalDate() const {
  return CivilFromDays(FloorDiv(LocalMicros(*this), kMicrosPerDay));
}

std::chrono::microseconds DateTime::LocalTimeOfDay() const {
  const std::int64_t local = LocalMicros(*this);
  return std::chrono::microseconds(local - FloorDiv(local, kMicrosPerDay) * kMicrosPerDay);
}

std::string DateTime::Rfc3339() const {
  using namespace std::chrono;
  const CivilDate date = LocalDate();
  hh_mm_ss<microseconds> tod{LocalTimeOfDay()};
  // Years outside four digits carry a sign: 10000 gives "+10000", -1 gives "-0001".
  std::string out = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                        : fmt::format("{:+05}", date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
  if (long long frac = tod.subseconds().count(); frac != 0) {
    // Padded before trimming: 500 microseconds become "000500", then ".0005". A nonzero fraction
    // never trims to nothing.
    std::string digits = fmt::format("{:06}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += FormatOffset(offset, true);
  return out;
}

// The fraction is cut off, not rounded, and the offset is not shown.
std::string DateTime::ClockTime() const {
  using namespace std::chrono;
  hh_mm_ss<microseconds> tod{LocalTimeOfDay()};
  return fmt::format("{:02}:{:02}:{:02}", tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

std::string Value::DebugString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    // Quotes inside are not escaped: the text is for reading, not for parsing back.
    std::string operator()(const std::string& v) const { return "\"" + v + "\""; }
    std::string operator()(const Bytes& v) const {
      std::string out = "0x";
      for (unsigned char c : v.data) out += fmt::format("{:02x}", c);
      return out;
    }
    std::string operator()(const DateTime& v) const { return v.Rfc3339(); }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace sql
