#pragma once
// PostgreSQL column types as Vertica types: the type id and metadata written into
// RowDescription, and the text form of values where PostgreSQL's output differs.
#include <cstdint>
#include <string>
#include <string_view>

namespace vsim {

// Vertica type ids (the wire OIDs of RowDescription and ParameterDescription).
namespace vtype {
inline constexpr uint32_t kBoolean = 5;
inline constexpr uint32_t kInteger = 6;
inline constexpr uint32_t kFloat = 7;
inline constexpr uint32_t kChar = 8;
inline constexpr uint32_t kVarchar = 9;
inline constexpr uint32_t kDate = 10;
inline constexpr uint32_t kTime = 11;
inline constexpr uint32_t kTimestamp = 12;
inline constexpr uint32_t kTimestampTz = 13;
inline constexpr uint32_t kInterval = 14;
inline constexpr uint32_t kTimeTz = 15;
inline constexpr uint32_t kNumeric = 16;
inline constexpr uint32_t kVarbinary = 17;
inline constexpr uint32_t kUuid = 20;
inline constexpr uint32_t kIntervalYm = 114;
inline constexpr uint32_t kLongVarchar = 115;
inline constexpr uint32_t kLongVarbinary = 116;
inline constexpr uint32_t kBinary = 117;
}  // namespace vtype

// Interval range bits, shared by PostgreSQL's interval typmod and Vertica's.
namespace interval_bits {
inline constexpr int32_t kMonth = 1 << 17;
inline constexpr int32_t kYear = 1 << 18;
inline constexpr int32_t kDay = 1 << 19;
inline constexpr int32_t kHour = 1 << 26;
inline constexpr int32_t kMinute = 1 << 27;
inline constexpr int32_t kSecond = 1 << 28;
inline constexpr int32_t kDayToSecond = kDay | kHour | kMinute | kSecond;
inline constexpr int32_t kYearToMonth = kYear | kMonth;
}  // namespace interval_bits

// How a value's PostgreSQL text is turned into Vertica's text.
enum class ValueText { kAsIs, kDayTimeInterval, kYearMonthInterval };

struct VerticaType {
  uint32_t oid = vtype::kVarchar;
  int16_t size = -1;    // fixed width in bytes, -1 for variable
  int32_t typmod = -1;  // Vertica encoding
  // Non-empty for user-defined types (spatial ones): the name sent in the type pool; `oid`
  // is then the base type id.
  std::string pool_name;
  ValueText text = ValueText::kAsIs;
};

// `pg_oid`/`pg_typmod` as libpq reports them (domains resolved to their base type);
// `declared_name` is the declared type name when the column comes straight from a table (a
// domain's own name such as long_varchar or geometry), else empty.
VerticaType MapPgType(uint32_t pg_oid, int32_t pg_typmod, std::string_view declared_name = {});

// The Vertica type id used to describe a bound parameter of PostgreSQL type `pg_oid`.
uint32_t ParameterTypeId(uint32_t pg_oid);

// Reformats PostgreSQL interval output (IntervalStyle postgres, e.g. "1 day -02:03:04.5")
// into Vertica's text for the column's range (typmod with interval_bits). Returns the input
// unchanged when it cannot be read.
std::string FormatDayTimeInterval(std::string_view pg_text, int32_t vertica_typmod);
std::string FormatYearMonthInterval(std::string_view pg_text, int32_t vertica_typmod);

}  // namespace vsim
