/*
 * Converts loosely typed configuration values, held in a RawValue variant, to text, booleans and
 * bounded whole numbers. The To* functions pick a path by the alternative held: strings go through
 * the matching Parse* function, numbers are checked against the bounds of a whole-number target,
 * null becomes the zero value, and a Complex value is refused with an error naming its kind.
 * ParseInt and ParseUint share ParseMagnitude, which reports overflow apart from syntax errors, so
 * each caller applies its own sign and limits.
 */
#include "config/convert.h"

#include <cmath>
#include <limits>

#include "json/writer.h"

namespace config {
namespace {

core::Error Syntax(std::string_view text) {
  return core::Error::New("parsing \"" + std::string(text) + "\": invalid syntax");
}
core::Error Range(std::string_view text) {
  return core::Error::New("parsing \"" + std::string(text) + "\": value out of range");
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above each base in use, so the caller's d >= base test rejects signs, dots and spaces
  // just like digits too large for the base.
  return 99;
}

// Magnitude of an unsigned whole number with an optional base prefix. `overflow` is set when
// it does not fit in 64 bits.
core::Result<std::uint64_t> ParseMagnitude(std::string_view full, std::string_view s,
                                           bool& overflow) {
  overflow = false;
  if (s.empty()) return core::Fail(Syntax(full));
  int base = 10;
  bool prefixed = false;
  bool leadingZero = false;  // the old octal form "0777": its zero is a digit of the number
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit folds ASCII letters to lower case, so "0X1F" and "0x1F" both give 31.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
      leadingZero = true;
    }
  }
  // Underscores only between digits (or right after a prefix), never doubled or trailing.
  bool lastWasDigit = prefixed;
  bool anyDigit = false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      // "1_000" gives 1000 and "0x_1F" gives 31, while "_1" and "1__0" fail here; the trailing one
      // in "1_" is caught after the loop.
      if (!lastWasDigit) return core::Fail(Syntax(full));
      lastWasDigit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return core::Fail(Syntax(full));
    anyDigit = true;
    lastWasDigit = true;
    // Tests whether value * base + d would pass the 64-bit limit without computing it, since the
    // product itself could wrap. In base 10, 1844674407370955161 may still take the digit 5 but
    // not 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base)) {
      // Scanning goes on, so a bad character further along still gives a syntax error; value means
      // nothing once this is set.
      overflow = true;
    } else {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  // "0x", "0o" and "0b" need digits after them; a lone leading zero is a number already.
  if (!lastWasDigit || (!anyDigit && !leadingZero)) return core::Fail(Syntax(full));
  return value;
}

const char* KindOf(const RawValue& v) {
  // The cases follow the order of RawValue's alternatives, so a reordering there must be repeated
  // here.
  switch (v.index()) {
    case 0:
      return "null";
    case 1:
      return "string";
    case 2:
      return "bool";
    case 3:
    case 4:
      return "int";
    case 5:
      return "float64";
    default:
      return "map";
  }
}

core::Error Unconvertible(const RawValue& v, std::string_view target) {
  std::string msg =
      "expected type '" + std::string(target) + "', got unconvertible type '" + KindOf(v) + "'";
  if (auto* c = std::get_if<Complex>(&v)) msg += ", value: '" + c->text + "'";
  return core::Error::New(std::move(msg));
}

}  // namespace

// Callers need min <= 0 <= max: empty text gives 0 unchecked, and a number without a minus sign is
// compared with max only.
core::Result<std::int64_t> ParseInt(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return 0;
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool overflow = false;
  auto mag = ParseMagnitude(text, s, overflow);
  if (!mag) return mag;
  if (overflow) return core::Fail(Range(text));
  if (negative) {
    // A negative magnitude may reach 2^63, one more than the largest positive value.
    if (*mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return core::Fail(Range(text));
    }
    // Negates in unsigned arithmetic, where wrapping is defined: 5 becomes 2^64 - 5, which casts
    // to -5, and 2^63 becomes the smallest int64.
    std::int64_t v = static_cast<std::int64_t>(0 - *mag);
    if (v < min) return core::Fail(Range(text));
    return v;
  }
  if (*mag > static_cast<std::uint64_t>(max)) return core::Fail(Range(text));
  return static_cast<std::int64_t>(*mag);
}

// Accepts no sign: "+1" and "-1" are syntax errors.
core::Result<std::uint64_t> ParseUint(std::string_view text, std::uint64_t max) {
  if (text.empty()) return 0;
  bool overflow = false;
  auto mag = ParseMagnitude(text, text, overflow);
  if (!mag) return mag;
  if (overflow || *mag > max) return core::Fail(Range(text));
  return *mag;
}

core::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return core::Fail(Syntax(text));
}

core::Result<std::string> ToText(const RawValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  // Both of these forms are read back by ParseBool.
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) {
    std::string out;
    json::Writer::AppendDouble(out, *d);
    return out;
  }
  if (std::holds_alternative<std::monostate>(v)) return std::string();
  return core::Fail(Unconvertible(v, "string"));
}

core::Result<bool> ToBool(const RawValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return ParseBool(*s);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* u = std::get_if<std::uint64_t>(&v)) return *u != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0;
  if (std::holds_alternative<std::monostate>(v)) return false;
  return core::Fail(Unconvertible(v, "bool"));
}

core::Result<std::int64_t> ToInt(const RawValue& v, std::int64_t min, std::int64_t max) {
  if (auto* s = std::get_if<std::string>(&v)) return ParseInt(*s, min, max);
  // The bounds are not consulted for a bool, nor for null below.
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  auto range = [&](auto x) -> core::Result<std::int64_t> {
    return core::Fail(core::Error::New("value " + std::to_string(x) + " out of range"));
  };
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    if (*i < min || *i > max) return range(*i);
    return *i;
  }
  if (auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > static_cast<std::uint64_t>(max)) return range(*u);
    return static_cast<std::int64_t>(*u);
  }
  if (auto* d = std::get_if<double>(&v)) {
    // Drops the fraction before the check, so 255.9 passes a max of 255 and gives 255.
    double t = std::trunc(*d);
    // The negated form also refuses NaN, whose comparisons are all false. The 2^63 test is needed
    // because the largest int64 rounds up to 2^63 as a double, so the comparison with max alone
    // would admit a value the cast cannot represent.
    if (!(t >= static_cast<double>(min) && t <= static_cast<double>(max)) ||
        t >= 9223372036854775808.0) {
      // Reports the value before truncation, such as 300.700000.
      return range(*d);
    }
    return static_cast<std::int64_t>(t);
  }
  if (std::holds_alternative<std::monostate>(v)) return 0;
  return core::Fail(Unconvertible(v, "int"));
}

core::Result<std::uint64_t> ToUint(const RawValue& v, std::uint64_t max) {
  if (auto* s = std::get_if<std::string>(&v)) return ParseUint(*s, max);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1u : 0u;
  auto range = [&](auto x) -> core::Result<std::uint64_t> {
    return core::Fail(core::Error::New("value " + std::to_string(x) + " out of range"));
  };
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    // The sign is tested first because -1 cast to unsigned is 2^64 - 1, which would pass a max of
    // that size.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return range(*i);
    return static_cast<std::uint64_t>(*i);
  }
  if (auto* u = std::get_if<std::uint64_t>(&v)) {
    if (*u > max) return range(*u);
    return *u;
  }
  if (auto* d = std::get_if<double>(&v)) {
    double t = std::trunc(*d);
    // NaN and the rounded-up limit, here 2^64, are refused as in ToInt. A value such as -0.5
    // truncates to negative zero, which satisfies t >= 0 and gives 0.
    if (!(t >= 0 && t <= static_cast<double>(max)) || t >= 18446744073709551616.0) {
      return range(*d);
    }
    return static_cast<std::uint64_t>(t);
  }
  if (std::holds_alternative<std::monostate>(v)) return 0u;
  return core::Fail(Unconvertible(v, "uint"));
}

}  // namespace config
