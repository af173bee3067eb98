#pragma once
// Small byte-level text helpers shared by the parsers of several layers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Equality ignoring ASCII letter case (header names, JSON keys); other bytes compare as is.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The value of one hexadecimal digit, or -1 when `c` is not one.
int HexValue(char c);

// Decodes the UTF-8 sequence at the start of a non-empty `s`: the code point and its length.
// An invalid or cut-off sequence, an overlong form or a surrogate gives {-1, 1}, so that the
// caller can treat the first byte on its own.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view s);

// Appends code point `cp` in UTF-8; a surrogate or a value outside the Unicode range is
// written as U+FFFD.
void AppendRune(std::string& out, std::int32_t cp);

}  // namespace core
