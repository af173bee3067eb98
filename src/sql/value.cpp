#include "sql/value.h"

#include <fmt/format.h>

#include <cstdio>

namespace sql {

namespace {

std::string FormatOffset(std::chrono::seconds offset, bool zulu) {
  long total = static_cast<long>(offset.count());
  if (total == 0 && zulu) return "Z";
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (s != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, h, m, s);
  return fmt::format("{}{:02}:{:02}", sign, h, m);
}

}  // namespace

std::string DateTime::Rfc3339() const {
  using namespace std::chrono;
  local_time<microseconds> local = Local();
  local_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (long long frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:06}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += FormatOffset(offset, true);
  return out;
}

std::string DateTime::ClockTime() const {
  using namespace std::chrono;
  local_time<microseconds> local = Local();
  hh_mm_ss<microseconds> tod{local - floor<days>(local)};
  return fmt::format("{:02}:{:02}:{:02}", tod.hours().count(), tod.minutes().count(),
                     tod.seconds().count());
}

std::string Value::DebugString() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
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
