#pragma once
// Text helpers of the connector: white-space trimming and query-component escaping.
#include <string>
#include <string_view>

namespace connector {

// `s` without leading and trailing white space (ASCII blanks and controls \t \n \v \f \r, and
// the Unicode space characters such as U+00A0 and U+3000).
std::string_view TrimSpace(std::string_view s);

// Escapes `s` as a URL query component: A-Z a-z 0-9 - _ . ~ stay, a blank becomes "+", every
// other byte "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

}  // namespace connector
