#pragma once
// The JSON form of a row value written straight from the text the server sent, where that
// text already is the JSON form or needs only rearranging: integers, booleans, decimals of
// up to 15 significant digits, dates and date-times with their own offset. Decoding such a
// value first and encoding it again gives the same bytes at several times the cost; any text
// outside these simple forms is declined, and the caller decodes it as usual.
#include <cstddef>
#include <string_view>

namespace connector {

enum class WireForm : unsigned char {
  kNone,         // always decoded
  kBool,         // BOOL
  kInt,          // INT
  kDecimal,      // FLOAT, NUMERIC: shortest form of the 64-bit float the text reads as
  kDate,         // DATE: midnight UTC
  kTimestampTz,  // TIMESTAMPTZ: RFC 3339 with the text's own offset
};

// The form of a column by its database type name (TIMESTAMP takes the connection's offset,
// which the text does not hold: it is decoded).
WireForm WireFormOf(std::string_view databaseTypeName);

// Room for the longest JSON a text of a handled form yields.
inline constexpr std::size_t kWireJsonMax = 48;

// Writes the JSON of the non-NULL value `text` of `form` into `out` and returns its length,
// or 0 when the text is not in the simple form (the value must then be decoded).
std::size_t WireJson(WireForm form, std::string_view text, char (&out)[kWireJsonMax]);

}  // namespace connector
