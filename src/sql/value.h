#pragma once
// Typed values of result rows and bound parameters.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace sql {

// Binary data (BINARY, VARBINARY, LONG VARBINARY), kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A day of the proleptic Gregorian calendar with astronomical year numbering (1 BC is year
// 0). Unlike std::chrono::year, any year an instant can hold fits.
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  bool Valid() const;  // the month exists and has that day
  bool operator==(const CivilDate&) const = default;
};
// Days since 1970-01-01, and back.
std::int64_t DaysFromCivil(const CivilDate& date);
CivilDate CivilFromDays(std::int64_t days);

// An instant plus the UTC offset it is to be shown in.
struct DateTime {
  std::chrono::sys_time<std::chrono::microseconds> utc{};
  std::chrono::seconds offset{0};

  // The wall clock in the value's own offset.
  std::chrono::local_time<std::chrono::microseconds> Local() const {
    return std::chrono::local_time<std::chrono::microseconds>(utc.time_since_epoch() + offset);
  }
  // RFC 3339: 2024-05-01T10:20:30.5+03:00; fraction only when non-zero, "Z" for offset 0.
  // Years outside 0000..9999 are written in full, with a sign when negative (ISO 8601's
  // expanded form), never cut to four digits.
  std::string Rfc3339() const;
  // The wall clock's calendar day and time of day in the value's own offset.
  CivilDate LocalDate() const;
  std::chrono::microseconds LocalTimeOfDay() const;
  // Clock time of the wall clock, "HH:MM:SS", fraction dropped.
  std::string ClockTime() const;

  bool operator==(const DateTime&) const = default;
};

// NULL, boolean, 64-bit integer, 64-bit float, text, binary data or a date-time.
class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, DateTime>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(DateTime v) : v_(v) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // The value as T, or nullptr when it holds another kind.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  const Storage& Get() const { return v_; }

  // A short human-readable form for logs and test failures.
  std::string DebugString() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

}  // namespace sql
