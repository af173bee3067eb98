#pragma once
// Conversions of configuration values (from a file or the environment) to member types.
//
// Text to whole number: optional sign (signed targets only), then decimal digits, or a 0x
// (hexadecimal), 0o or leading 0 (octal) or 0b (binary) prefix; underscores may separate
// digits; the empty text is 0. Text to flag: 1 t T TRUE true True / 0 f F FALSE false False,
// the empty text is false. Numbers convert to the member type with the fraction dropped; a
// number for a text member becomes its decimal text, a flag "1" or "0".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace config {

// One setting as it came from a layer. Monostate: null; Complex: a section or list where a
// single value was expected (its JSON text, for messages).
struct Complex {
  std::string text;
};
using RawValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double, Complex>;

// The errors read "parsing \"abc\": invalid syntax" / "parsing \"300\": value out of range".
core::Result<std::int64_t> ParseInt(std::string_view text, std::int64_t min, std::int64_t max);
core::Result<std::uint64_t> ParseUint(std::string_view text, std::uint64_t max);
core::Result<bool> ParseBool(std::string_view text);

// Conversions of a raw value to a member type. `typeName` names the target in messages.
core::Result<std::string> ToText(const RawValue& v);
core::Result<bool> ToBool(const RawValue& v);
core::Result<std::int64_t> ToInt(const RawValue& v, std::int64_t min, std::int64_t max);
core::Result<std::uint64_t> ToUint(const RawValue& v, std::uint64_t max);

}  // namespace config
