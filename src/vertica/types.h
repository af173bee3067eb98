#pragma once
// Vertica's type OIDs, the database type names reported for result columns, and the text
// encodings of values in both directions.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sql/value.h"
#include "vertica/timezone.h"

namespace vertica::types {

namespace oid {
constexpr std::uint32_t kUnknown = 4;
constexpr std::uint32_t kBool = 5;
constexpr std::uint32_t kInt = 6;
constexpr std::uint32_t kFloat = 7;
constexpr std::uint32_t kChar = 8;
constexpr std::uint32_t kVarchar = 9;
constexpr std::uint32_t kDate = 10;
constexpr std::uint32_t kTime = 11;
constexpr std::uint32_t kTimestamp = 12;
constexpr std::uint32_t kTimestampTz = 13;
constexpr std::uint32_t kInterval = 14;
constexpr std::uint32_t kTimeTz = 15;
constexpr std::uint32_t kNumeric = 16;
constexpr std::uint32_t kVarbinary = 17;
constexpr std::uint32_t kUuid = 20;
constexpr std::uint32_t kIntervalYm = 114;
constexpr std::uint32_t kLongVarchar = 115;
constexpr std::uint32_t kLongVarbinary = 116;
constexpr std::uint32_t kBinary = 117;
}  // namespace oid

// "INT", "VARCHAR", "INTERVAL DAY TO SECOND", ...; a user-defined type (non-empty
// `userTypeName`) is reported under the server's own name.
std::string DatabaseTypeName(std::uint32_t typeOid, std::int32_t typeModifier,
                             std::string_view userTypeName = {});

// Decodes a value in text format by its column's type. `sessionZone` is the connection's time
// zone, for TIMESTAMP and TIME, which carry no offset: a TIMESTAMP gets the zone's offset at
// that wall-clock time, a TIME (which has no date) the zone's offset now.
core::Result<sql::Value> DecodeText(std::uint32_t typeOid, std::string_view text,
                                    const SessionZone& sessionZone);

// Parses "[-]HH[:MM[:SS]]" offsets as they follow times: "+03", "-05:30", "+05:19:36".
std::optional<std::chrono::seconds> ParseOffset(std::string_view text);

// The text form of a bound parameter; nullopt for NULL.
std::optional<std::string> EncodeParameter(const sql::Value& value);

}  // namespace vertica::types
