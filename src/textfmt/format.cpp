/*
 * Renders typed operands as text under percent directives, and also holds the plain printing,
 * quoting and duration routines that share the same helpers. FormatTo walks the format once,
 * collects flags, width, precision and verb into a Spec, and passes it with the next operand to
 * AppendArg. AppendArg picks a number, text or pointer helper by the operand's kind, and those
 * helpers append to the caller's string after padding. Mistakes in a format or its operands do not
 * stop the work: they appear in the output as "%!" notes. Value keeps an operand for later, with
 * Assign taking it from an Arg and AsArg turning it back into one.
 */
#include "textfmt/format.h"
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace textfmt {
namespace {

using Kind = Arg::Kind;

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";



// Widths count characters, not bytes, so padding works on this count. The loop relies on
// DecodeRune giving a length of at least one for non-empty text.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(core::DecodeRune(s).second);
    ++n;
  }
  return n;
}

// Printable in the sense of a quoted text: letters, marks, numbers, punctuation, symbols and
// the ASCII blank. Non-ASCII code points are taken as printable except the control, format,
// separator and non-character ranges that would make a log line ambiguous or invisible.
bool IsPrintable(std::int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA1) return false;  // C1 controls and no-break space
  if (cp == 0xAD || cp == 0x61C || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces, zero-width marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;  // line/paragraph separators, bidi
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE, U+xxFFFF
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerDigits[b >> 4];
  out += kLowerDigits[b & 0x0F];
}

void AppendEscapedRune(std::string& out, std::int32_t cp, char quote) {
  // This test comes before the printable one because the quote and the backslash are printable
  // themselves. The quote not in use stays bare, so a double quote inside single quotes is not
  // escaped.
  if (cp == quote || cp == '\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrintable(cp)) {
    core::AppendRune(out, cp);
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // ASCII controls without a letter escape take the two-digit form, so 0x01 becomes \x01 and 0x7F
  // becomes \x7f.
  if (cp < 0x80) {
    AppendHexByte(out, static_cast<unsigned char>(cp));
    return;
  }
  const bool small = cp < 0x10000;
  out += small ? "\\u" : "\\U";
  for (int shift = small ? 12 : 28; shift >= 0; shift -= 4)
    out += kLowerDigits[(cp >> shift) & 0xF];
}

void AppendQuotedRune(std::string& out, std::int64_t value) {
  // Negative values, values past the last code point and surrogates are no characters, so U+FFFD
  // stands in for them. The check runs on the 64-bit value, before narrowing could turn a large
  // number into a valid code point.
  const std::int32_t cp = (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
                              ? 0xFFFD
                              : static_cast<std::int32_t>(value);
  out += '\'';
  AppendEscapedRune(out, cp, '\'');
  out += '\'';
}

// Pads `text` to the directive's width (in characters), on the left unless '-' was given.
void AppendPadded(std::string& out, std::string_view text, const Spec& spec) {
  // Counting is skipped when no positive width was given, since the text is then appended as it
  // is. Text longer than the width is not cut.
  const std::size_t runes = spec.width > 0 ? RuneCount(text) : 0;
  if (spec.width <= 0 || runes >= static_cast<std::size_t>(spec.width)) {
    out += text;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width) - runes;
  // The '-' flag wins over '0': filling on the right uses blanks, as zeros there would change a
  // number's value.
  if (spec.minus) {
    out += text;
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += text;
  }
}

// Sign, prefix and digits, with zeros between the prefix and the digits when '0' pads.
void AppendNumber(std::string& out, std::string_view sign, std::string_view prefix,
                  std::string_view digits, const Spec& spec, bool zeroPadAllowed) {
  const std::size_t len = sign.size() + prefix.size() + digits.size();
  // Zeros must go after the sign and prefix, so this case cannot be left to AppendPadded. For -42
  // with "%06d" the length is 3, three zeros are added and the result is "-00042".
  if (spec.zero && !spec.minus && zeroPadAllowed && spec.width > 0 &&
      len < static_cast<std::size_t>(spec.width)) {
    out += sign;
    out += prefix;
    out.append(static_cast<std::size_t>(spec.width) - len, '0');
    out += digits;
    return;
  }
  std::string whole;
  whole.reserve(len);
  whole += sign;
  whole += prefix;
  whole += digits;
  // With the zero flag left on, AppendPadded would put zeros in front of the sign. Clearing it in
  // a copy gives blanks instead.
  Spec spaces = spec;
  spaces.zero = false;
  AppendPadded(out, whole, spaces);
}

void AppendInteger(std::string& out, bool negative, std::uint64_t magnitude, const Spec& spec) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  // Base 2 is the longest form, at most 64 digits for a 64-bit magnitude, so the conversion cannot
  // run out of room and its error code is not checked.
  char buf[72];
  std::string_view digits;
  // An explicit precision of zero prints the number zero with no digits at all; sign and width
  // still apply.
  if (spec.precision == 0 && magnitude == 0) {
    digits = "";
  } else {
    auto res = std::to_chars(buf, buf + sizeof(buf), magnitude, base);
    if (upper) {
      for (char* p = buf; p != res.ptr; ++p) {
        if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
      }
    }
    digits = std::string_view(buf, static_cast<std::size_t>(res.ptr - buf));
  }
  // The digits view may point into this string from here on, so it has to live until AppendNumber
  // returns.
  std::string padded;
  // For integers the precision is a minimum count of digits: 42 with "%.4d" becomes "0042".
  if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision)) {
    padded.assign(static_cast<std::size_t>(spec.precision) - digits.size(), '0');
    padded += digits;
    digits = padded;
  }
  std::string_view prefix;
  // The 'O' verb brings its "0o" prefix without the '#' flag; the other prefixes need the flag.
  if (spec.verb == 'O') {
    prefix = "0o";
  } else if (spec.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 2) prefix = "0b";
    // The octal mark is a leading zero, so it is left out when the digits already start with one:
    // 8 gives "010", while 0 stays "0".
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  std::string_view sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // A given precision turns zero padding off, since it already decides the leading zeros. With
  // "%08.3d" the number 7 becomes five blanks and "007".
  AppendNumber(out, sign, prefix, digits, spec, spec.precision < 0);
}

void AppendSigned(std::string& out, std::int64_t v, const Spec& spec) {
  const bool negative = v < 0;
  // The negation is done on unsigned values because the smallest 64-bit integer has no positive
  // counterpart; its magnitude comes out as 9223372036854775808 without signed overflow.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  AppendInteger(out, negative, magnitude, spec);
}

// Floats: %v and shortest %g switch to the exponent form below 1e-4 and from 1e+06 on;
// exponents have at least two digits.
template <class F>
void AppendFloat(std::string& out, F v, const Spec& spec) {
  // NaN and the infinities are padded with blanks even under '0', as zeros would make no sense
  // before a word. A NaN's own sign bit is not shown.
  if (std::isnan(v)) {
    Spec spaces = spec;
    spaces.zero = false;
    AppendPadded(out, spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN", spaces);
    return;
  }
  if (std::isinf(v)) {
    Spec spaces = spec;
    spaces.zero = false;
    // Positive infinity carries its plus sign even without the '+' flag.
    AppendPadded(out, v > 0 ? "+Inf" : "-Inf", spaces);
    return;
  }
  // The sign bit is read instead of comparing with zero, so negative zero keeps its minus sign.
  const bool negative = std::signbit(v);
  const F magnitude = negative ? -v : v;
  // The largest double has 309 digits before the point and fits with the default six decimals. A
  // very large precision can exceed the buffer, which the error check after the switch catches.
  char buf[512];
  std::to_chars_result res{};
  char verb = spec.verb;
  const bool upper = verb == 'E' || verb == 'G';
  switch (verb) {
    case 'e':
    case 'E':
      res = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::scientific,
                          spec.precision < 0 ? 6 : spec.precision);
      break;
    case 'f':
    case 'F':
      res = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::fixed,
                          spec.precision < 0 ? 6 : spec.precision);
      break;
    default:  // v, g, G, s
      if (spec.precision >= 0) {
        res = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::general,
                            spec.precision);
      } else {
        // The shortest exponent form is made first to learn the exponent, then replaced by the
        // fixed form if it is in range. 1234.5 gives "1.2345e+03", exponent 3, and so "1234.5";
        // 1000000 has exponent 6 and stays "1e+06".
        res = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::scientific);
        const char* e = static_cast<const char*>(std::memchr(buf, 'e', res.ptr - buf));
        int exponent = 0;
        // std::from_chars accepts a minus sign but no plus sign, so a '+' is stepped over and a
        // '-' is kept.
        if (e != nullptr) std::from_chars(e + (e[1] == '+' ? 2 : 1), res.ptr, exponent);
        if (exponent >= -4 && exponent < 6) {
          res = std::to_chars(buf, buf + sizeof(buf), magnitude, std::chars_format::fixed);
        }
      }
      break;
  }
  // The value did not fit the buffer, so a marker is written in place of partial digits.
  if (res.ec != std::errc()) {
    AppendPadded(out, "%!(BADFLOAT)", spec);
    return;
  }
  if (upper) {
    for (char* p = buf; p != res.ptr; ++p) {
      if (*p == 'e') *p = 'E';
    }
  }
  std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string_view sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Unlike integers, floats keep zero padding when a precision is given: -3.14159 with "%08.2f"
  // gives "-0003.14".
  AppendNumber(out, sign, "", digits, spec, true);
}

void AppendHexString(std::string& out, std::string_view s, const Spec& spec) {
  const char* digits = spec.verb == 'X' ? kUpperDigits : kLowerDigits;
  std::string hex;
  hex.reserve(s.size() * 2 + 2);
  // The '#' prefix is written once for the whole text, not per byte, and also for empty text.
  // Precision has no effect on hex output.
  if (spec.sharp) hex += spec.verb == 'X' ? "0X" : "0x";
  for (unsigned char c : s) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0F];
  }
  AppendPadded(out, hex, spec);
}

// Text operands (strings, errors, custom types, durations): %v %s %q %x %X.
bool AppendText(std::string& out, std::string_view text, const Spec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      // For text the precision is a maximum number of characters. The cut moves by whole decoded
      // characters, so a multi-byte one is kept or dropped whole.
      if (spec.precision >= 0) {
        std::size_t cut = 0;
        for (int n = 0; n < spec.precision && cut < text.size(); ++n) {
          cut += core::DecodeRune(text.substr(cut)).second;
        }
        text = text.substr(0, cut);
      }
      AppendPadded(out, text, spec);
      return true;
    }
    case 'q': {
      std::string quoted;
      AppendQuoted(quoted, text);
      AppendPadded(out, quoted, spec);
      return true;
    }
    case 'x':
    case 'X':
      AppendHexString(out, text, spec);
      return true;
    default:
      return false;
  }
}

std::string_view KindName(const Arg& arg) {
  switch (arg.kind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kChar:
      return "char";
    case Kind::kString:
      return "string";
    case Kind::kError:
      return "error";
    case Kind::kDuration:
      return "duration";
    case Kind::kPointer:
      return "pointer";
    case Kind::kCustom:
      return "value";
  }
  return "value";
}

// "%!d(string=abc)": the verb does not fit the operand.
void AppendBadVerb(std::string& out, const Arg& arg, char verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.kind() == Kind::kNil) {
    out += "<nil>";
  } else {
    out += KindName(arg);
    out += '=';
    out += TextOf(arg);
  }
  out += ')';
}

bool IsIntegerVerb(char verb) {
  return verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'O' || verb == 'b';
}
bool IsFloatVerb(char verb) {
  return verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' || verb == 'G';
}

void AppendPointer(std::string& out, const void* p, const Spec& spec) {
  // A null pointer reads "<nil>" under 'v', but 'p' asks for the address and goes on to the hex
  // form, giving "0x0".
  if (p == nullptr && spec.verb != 'p') {
    AppendPadded(out, "<nil>", spec);
    return;
  }
  Spec hex = spec;
  hex.verb = 'x';
  hex.sharp = true;
  AppendInteger(out, false, reinterpret_cast<std::uintptr_t>(p), hex);
}

// A case returns once it has written the operand; a break means the verb does not fit and leads to
// the bad-verb note at the end. A new kind must keep to this.
void AppendArg(std::string& out, const Arg& arg, const Spec& spec) {
  const char verb = spec.verb;
  switch (arg.kind()) {
    case Kind::kNil:
      if (verb == 'v' || verb == 's' || verb == 'p') return AppendPadded(out, "<nil>", spec);
      break;
    case Kind::kBool:
      if (verb == 'v' || verb == 's' || verb == 't') {
        return AppendPadded(out, arg.AsBool() ? "true" : "false", spec);
      }
      break;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kChar: {
      const bool isChar = arg.kind() == Kind::kChar;
      const std::int64_t asInt = arg.AsInt();
      // Under 'v' and 's' a char is written as its single byte, while 'd' and the other integer
      // verbs show its number.
      if (isChar && (verb == 'v' || verb == 's')) {
        const char c = static_cast<char>(asInt);
        return AppendPadded(out, std::string_view(&c, 1), spec);
      }
      if (verb == 'v' || verb == 's' || IsIntegerVerb(verb)) {
        Spec s = spec;
        if (s.verb == 'v' || s.verb == 's') s.verb = 'd';
        // Unsigned operands skip the signed path, so values above the signed maximum do not come
        // out negative.
        if (arg.kind() == Kind::kUint) return AppendInteger(out, false, arg.AsUint(), s);
        return AppendSigned(out, asInt, s);
      }
      if (verb == 'c') {
        std::string rune;
        core::AppendRune(rune, arg.kind() == Kind::kUint && arg.AsUint() > 0x10FFFF
                             ? -1
                             : static_cast<std::int32_t>(asInt));
        return AppendPadded(out, rune, spec);
      }
      if (verb == 'q') {
        std::string quoted;
        // An unsigned value past the last code point is passed as -1, which AppendQuotedRune turns
        // into U+FFFD.
        AppendQuotedRune(quoted, arg.kind() == Kind::kUint && arg.AsUint() > 0x10FFFF ? -1 : asInt);
        return AppendPadded(out, quoted, spec);
      }
      if (IsFloatVerb(verb)) {
        return arg.kind() == Kind::kUint ? AppendFloat(out, static_cast<double>(arg.AsUint()), spec)
                                         : AppendFloat(out, static_cast<double>(asInt), spec);
      }
      break;
    }
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (verb == 'v' || verb == 's' || IsFloatVerb(verb)) {
        // Narrowing back to float selects the float conversion, whose shortest digits for 0.1f are
        // "0.1"; as a double it would print 0.10000000149011612.
        return arg.kind() == Kind::kFloat32
                   ? AppendFloat(out, static_cast<float>(arg.AsFloat()), spec)
                   : AppendFloat(out, arg.AsFloat(), spec);
      }
      break;
    case Kind::kString:
      if (AppendText(out, arg.AsString(), spec)) return;
      break;
    case Kind::kError: {
      const core::Error& err = arg.AsError();
      // An error object that holds no error reads "<nil>" under 'v' and 's' instead of its text.
      if (!err && (verb == 'v' || verb == 's')) return AppendPadded(out, "<nil>", spec);
      if (AppendText(out, err.Text(), spec)) return;
      break;
    }
    case Kind::kDuration:
      // Integer verbs, hex included, show the nanosecond count, so this test must precede
      // AppendText, which would also accept 'x' and turn the duration's text into hex.
      if (IsIntegerVerb(verb)) return AppendSigned(out, arg.AsInt(), spec);
      if (AppendText(out, DurationString(std::chrono::nanoseconds(arg.AsInt())), spec)) return;
      break;
    case Kind::kPointer:
      if (verb == 'v' || verb == 'p') return AppendPointer(out, arg.AsPointer(), spec);
      break;
    case Kind::kCustom:
      if (AppendText(out, arg.CustomText(), spec)) return;
      break;
  }
  AppendBadVerb(out, arg, verb);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at format[i]; stops at a non-digit. Returns -1 when there is none.
int ParseNumber(std::string_view format, std::size_t& i) {
  if (i >= format.size() || !IsDigit(format[i])) return -1;
  int n = 0;
  while (i < format.size() && IsDigit(format[i])) {
    // Growth stops once the number reaches a million, which keeps it below ten million and clear
    // of overflow. The remaining digits are still consumed, so they are not mistaken for the verb.
    if (n < 1'000'000) n = n * 10 + (format[i] - '0');
    ++i;
  }
  return n;
}

// A '*' operand: an integer that gives a width or a precision. It is used up even when it is
// not an integer, so the operands after it keep their places.
bool TakeStarOperand(std::span<const Arg> args, std::size_t& next, int& value) {
  if (next >= args.size()) return false;
  const Arg& a = args[next++];
  if (a.kind() != Kind::kInt && a.kind() != Kind::kUint) return false;
  const std::int64_t v = a.kind() == Kind::kInt ? a.AsInt() : static_cast<std::int64_t>(a.AsUint());
  // Bounds the width or precision an operand can ask for, and lets the caller negate it without
  // overflow. On failure `value` is left as it was.
  if (v > 1'000'000 || v < -1'000'000) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

std::string TextOf(const Arg& arg) {
  std::string out;
  AppendArg(out, arg, Spec{});
  return out;
}

// `next` is the next unused operand and `i` the position in the format. A star and a verb each
// take one operand, strictly from left to right.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Spec spec;
    // Flags may come in any order and may repeat. A '0' here is a flag, not part of the width, so
    // "%08d" means zero padding and width 8.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!TakeStarOperand(args, next, spec.width)) {
        out += "%!(BADWIDTH)";
        spec.width = -1;
      } else if (spec.width < 0) {
        // A negative width operand means left alignment: -5 acts like the '-' flag with width 5.
        spec.minus = true;
        spec.width = -spec.width;
      }
    } else {
      spec.width = ParseNumber(format, i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (!TakeStarOperand(args, next, spec.precision) || spec.precision < 0) {
          if (spec.precision < 0) out += "%!(BADPREC)";
          spec.precision = -1;
        }
      } else {
        spec.precision = ParseNumber(format, i);
        // A dot without digits means precision zero, so "%.f" prints no decimals.
        if (spec.precision < 0) spec.precision = 0;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    std::size_t verbLen = 1;
    if (static_cast<unsigned char>(verb) >= 0x80) verbLen = core::DecodeRune(format.substr(i)).second;
    // A literal percent sign takes no operand of its own, and flags or width before it have no
    // effect.
    if (verb == '%') {
      out += '%';
      ++i;
      continue;
    }
    // The note keeps the verb and the scan goes on, so "%d %s" with the single operand 7 gives "7
    // %!s(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out.append(format.substr(i, verbLen));
      out += "(MISSING)";
      i += verbLen;
      continue;
    }
    if (verbLen > 1) {
      // A multi-byte verb is never valid: report it whole.
      out += "%!";
      out.append(format.substr(i, verbLen));
      out += '(';
      out += KindName(args[next]);
      out += '=';
      out += TextOf(args[next]);
      out += ')';
      ++next;
      i += verbLen;
      continue;
    }
    spec.verb = verb;
    AppendArg(out, args[next++], spec);
    ++i;
  }
  // Unused operands are listed after the text: the format "x" with 3 and "a" gives "x%!(EXTRA
  // int64=3, string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k != next) out += ", ";
      if (args[k].kind() == Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += KindName(args[k]);
      out += '=';
      out += TextOf(args[k]);
    }
    out += ')';
  }
}

void PrintTo(std::string& out, std::span<const Arg> args) {
  bool previousIsText = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const bool isText = args[k].kind() == Kind::kString || args[k].kind() == Kind::kChar;
    // A blank goes between two operands when neither is a string or char, so 1, 2, "a", 3 prints
    // as "1 2a3". Errors and custom values do not count as text here.
    if (k > 0 && !isText && !previousIsText) out += ' ';
    AppendArg(out, args[k], Spec{});
    previousIsText = isText;
  }
}

// Differs from PrintTo in putting a blank between operands of any kind; with no operands it still
// writes the line end.
void PrintlnTo(std::string& out, std::span<const Arg> args) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    AppendArg(out, args[k], Spec{});
  }
  out += '\n';
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto [cp, len] = core::DecodeRune(text);
    // A negative code point marks bytes that do not decode. The raw byte is shown, for example
    // \xff, so it stays distinct from a real U+FFFD in the text.
    if (cp < 0) {
      AppendHexByte(out, static_cast<unsigned char>(text[0]));
    } else {
      AppendEscapedRune(out, cp, '"');
    }
    text.remove_prefix(len);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

std::string DurationString(std::chrono::nanoseconds d) {
  // Written from the right: fraction, seconds, minutes, hours.
  char buf[40];
  std::size_t w = sizeof(buf);
  const bool negative = d.count() < 0;
  // Unsigned negation again covers the smallest count. Its text, "-2562047h47m16.854775808s", is
  // 25 characters long and fits the buffer.
  std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(d.count()) + 1 : static_cast<std::uint64_t>(d.count());
  auto putInt = [&](std::uint64_t v) {
    // The loop below writes nothing for zero, yet inner parts need their digit, as in "1h0m0s".
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // The fraction of v / 10^prec without trailing zeros (and without the dot when it is zero).
  auto putFraction = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = v % 10;
      // Digits arrive lowest first, so the zeros skipped before the first non-zero digit are the
      // trailing ones. For 1500 with three places, 0 and 0 are skipped, ".5" is written and 1 is
      // returned, giving "1.5".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  buf[--w] = 's';
  // Below one second the unit is chosen so that the whole part is not zero: 1500000 nanoseconds
  // becomes "1.5ms".
  if (u < kSecond) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills from right to left, so the character's second byte is stored before its
      // first.
      buf[--w] = '\xB5';  // micro sign, U+00B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = putFraction(u, prec);
    putInt(u);
  } else {
    u = putFraction(u, 9);
    putInt(u % 60);
    u /= 60;
    // Minutes and hours appear once they are reached, and hours do not roll over into days: 90061
    // seconds gives "25h1m1s".
    if (u > 0) {
      buf[--w] = 'm';
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Arg Value::AsArg() const {
  struct Visitor {
    Arg operator()(std::monostate) const { return Arg::Nil(); }
    Arg operator()(bool v) const { return Arg::Bool(v); }
    Arg operator()(std::int64_t v) const { return Arg::Int(v); }
    Arg operator()(std::uint64_t v) const { return Arg::Uint(v); }
    Arg operator()(float v) const { return Arg::Float32(v); }
    Arg operator()(double v) const { return Arg::Float64(v); }
    Arg operator()(char v) const { return Arg::Char(v); }
    Arg operator()(const std::string& v) const { return Arg::String(v); }
    Arg operator()(const core::Error& v) const { return Arg::Err(v); }
    Arg operator()(std::chrono::nanoseconds v) const { return Arg::Duration(v); }
    Arg operator()(const void* v) const { return Arg::Pointer(v); }
  };
  return std::visit(Visitor{}, data_);
}

// Stores an operand by kind so that it can outlast the call. Strings are copied, but for a pointer
// just the address is kept and its target is not owned.
void Value::Assign(const Arg& arg) {
  switch (arg.kind()) {
    case Kind::kNil:
      data_ = std::monostate{};
      break;
    case Kind::kBool:
      data_ = arg.AsBool();
      break;
    case Kind::kInt:
      data_ = arg.AsInt();
      break;
    case Kind::kUint:
      data_ = arg.AsUint();
      break;
    case Kind::kFloat32:
      // The casts to float here and to char below select the matching alternative; without them
      // the wider type would be stored and AsArg would report another kind.
      data_ = static_cast<float>(arg.AsFloat());
      break;
    case Kind::kFloat64:
      data_ = arg.AsFloat();
      break;
    case Kind::kChar:
      data_ = static_cast<char>(arg.AsInt());
      break;
    case Kind::kString:
      data_ = std::string(arg.AsString());
      break;
    case Kind::kError:
      data_ = arg.AsError();
      break;
    case Kind::kDuration:
      data_ = std::chrono::nanoseconds(arg.AsInt());
      break;
    case Kind::kPointer:
      data_ = arg.AsPointer();
      break;
    case Kind::kCustom:
      // A custom operand is reduced to its text at this moment, so AsArg later returns it as a
      // string and later changes to the original do not show.
      data_ = arg.CustomText();
      break;
  }
}

}  // namespace textfmt
