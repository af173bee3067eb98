#pragma once
// printf-style text formatting for log messages and error texts.
//
//   textfmt::Sprintf("connect %s:%d failed: %v", host, port, err)
//   textfmt::Sprint("a", 1, 2, "b")    -> "a1 2b"   (blank only between two non-strings)
//   textfmt::Sprintln("a", 1)          -> "a 1\n"
//
// Verbs: %v %+v (default text form), %s, %d, %q (double-quoted with escapes), %x %X %o %O %b,
// %c, %t, %e %E %f %F %g %G, %p, %%; flags - + # 0 blank, width and precision (also '*').
// Default text forms: strings as they are, integers in decimal, floats in the shortest form
// that reads back the same value (1e+06 from one million on), bools as true/false, errors by
// their text ("<nil>" for the empty error), durations as 1.5s / 1m0s / 2h3m4s, nullptr and
// null pointers as <nil>. A type with a `String()` member is rendered by it; ranges as
// [a b c]; optionals by their value or <nil>.
// Mistakes in a format do not throw: a missing operand renders %!v(MISSING), an extra one
// %!(EXTRA int64=5), a verb that does not fit %!d(string=x).
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace textfmt {

// One parsed conversion: flags, width, precision and the verb letter.
struct Spec {
  bool minus = false;  // pad on the right
  bool plus = false;   // always print a sign
  bool sharp = false;  // alternate form (0x prefix, ...)
  bool zero = false;   // pad with zeros
  bool space = false;  // blank in place of a plus sign
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  char verb = 'v';
};

// A non-owning view of one operand. Build it with MakeArg; it must not outlive the operand.
class Arg {
 public:
  enum class Kind : std::uint8_t {
    kNil,
    kBool,
    kInt,
    kUint,
    kFloat32,
    kFloat64,
    kChar,
    kString,
    kError,
    kDuration,
    kPointer,
    kCustom,
  };
  // Renders a custom operand's text form (used for %v, %s, %q, ...).
  using TextFn = std::string (*)(const void* object);

  static Arg Nil() { return Arg(Kind::kNil); }
  static Arg Bool(bool v) {
    Arg a(Kind::kBool);
    a.u_ = v;
    return a;
  }
  static Arg Int(std::int64_t v) {
    Arg a(Kind::kInt);
    a.i_ = v;
    return a;
  }
  static Arg Uint(std::uint64_t v) {
    Arg a(Kind::kUint);
    a.u_ = v;
    return a;
  }
  static Arg Float32(float v) {
    Arg a(Kind::kFloat32);
    a.f_ = v;
    return a;
  }
  static Arg Float64(double v) {
    Arg a(Kind::kFloat64);
    a.f_ = v;
    return a;
  }
  static Arg Char(char v) {
    Arg a(Kind::kChar);
    a.i_ = static_cast<unsigned char>(v);
    return a;
  }
  static Arg String(std::string_view v) {
    Arg a(Kind::kString);
    a.s_ = v;
    return a;
  }
  static Arg Err(const core::Error& v) {
    Arg a(Kind::kError);
    a.p_ = &v;
    return a;
  }
  static Arg Duration(std::chrono::nanoseconds v) {
    Arg a(Kind::kDuration);
    a.i_ = v.count();
    return a;
  }
  static Arg Pointer(const void* v) {
    Arg a(Kind::kPointer);
    a.p_ = v;
    return a;
  }
  static Arg Custom(const void* object, TextFn text) {
    Arg a(Kind::kCustom);
    a.p_ = object;
    a.text_ = text;
    return a;
  }

  Kind kind() const { return kind_; }
  bool AsBool() const { return u_ != 0; }
  std::int64_t AsInt() const { return i_; }
  std::uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  std::string_view AsString() const { return s_; }
  const core::Error& AsError() const { return *static_cast<const core::Error*>(p_); }
  const void* AsPointer() const { return p_; }
  std::string CustomText() const { return text_(p_); }

 private:
  explicit Arg(Kind kind) : kind_(kind) {}
  Kind kind_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
  std::string_view s_;
  const void* p_ = nullptr;
  TextFn text_ = nullptr;
};

namespace detail {
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class K, class V>
struct IsPair<std::pair<K, V>> : std::true_type {};
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
inline constexpr bool kAlwaysFalse = false;
}  // namespace detail

class Value;
template <class T>
Arg MakeArg(const T& v);

std::string TextOf(const Arg& arg);  // the %v form

namespace detail {
template <class T>
std::string CustomTextOf(const void* object) {
  const T& v = *static_cast<const T*>(object);
  if constexpr (HasStringMember<T>) {
    return std::string(std::string_view(v.String()));
  } else if constexpr (IsOptional<T>::value) {
    return v.has_value() ? TextOf(MakeArg(*v)) : std::string("<nil>");
  } else {
    // Sequences as [a b c], maps (ranges of pairs) as map[k:v k2:v2].
    using Element = std::remove_cvref_t<std::ranges::range_reference_t<const T>>;
    constexpr bool kIsMap = IsPair<Element>::value;
    std::string out = kIsMap ? "map[" : "[";
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ' ';
      first = false;
      if constexpr (kIsMap) {
        out += TextOf(MakeArg(element.first));
        out += ':';
        out += TextOf(MakeArg(element.second));
      } else {
        out += TextOf(MakeArg(element));
      }
    }
    out += ']';
    return out;
  }
}
}  // namespace detail

// Classifies one operand. Types without a text form fail to compile with a clear message.
template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Arg>) {
    return v;
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.AsArg();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Arg::Bool(v);
  } else if constexpr (std::is_same_v<U, char>) {
    return Arg::Char(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Arg::Int(v);
  } else if constexpr (std::is_integral_v<U>) {
    return Arg::Uint(v);
  } else if constexpr (std::is_same_v<U, float>) {
    return Arg::Float32(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return Arg::Float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v == nullptr ? Arg::Nil() : Arg::String(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Arg::String(std::string_view(v));
  } else if constexpr (std::is_same_v<U, core::Error>) {
    return Arg::Err(v);
  } else if constexpr (detail::IsDuration<U>::value) {
    return Arg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Arg::Nil();
  } else if constexpr (detail::HasStringMember<U> || detail::IsOptional<U>::value) {
    return Arg::Custom(&v, &detail::CustomTextOf<U>);
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return Arg::String(v.what());
  } else if constexpr (std::is_enum_v<U>) {
    return MakeArg(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::ranges::input_range<const U>) {
    return Arg::Custom(&v, &detail::CustomTextOf<U>);
  } else if constexpr (std::is_pointer_v<U>) {
    return Arg::Pointer(static_cast<const void*>(v));
  } else {
    static_assert(detail::kAlwaysFalse<U>, "textfmt: no text form for this type; add String()");
  }
}

// Appends the formatted text to `out`.
void FormatTo(std::string& out, std::string_view format, std::span<const Arg> args);
// Appends operands in their default text form: a blank between two operands only when
// neither is a string (Sprint), or a blank between every two and a final line feed (Sprintln).
void PrintTo(std::string& out, std::span<const Arg> args);
void PrintlnTo(std::string& out, std::span<const Arg> args);

template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  FormatTo(out, format, list);
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

template <class... Args>
std::string Sprint(const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  std::string out;
  PrintTo(out, list);
  return out;
}

template <class... Args>
std::string Sprintln(const Args&... args) {
  const std::array<Arg, sizeof...(Args)> list{MakeArg(args)...};
  std::string out;
  PrintlnTo(out, list);
  return out;
}

// The %q form: double quotes, backslash escapes for quotes, backslashes and non-printable
// characters (\n, \t, \x1b, \u2028), printable non-ASCII characters unchanged, each byte of
// invalid UTF-8 as \xNN.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// Duration text: "0s", "1.5µs", "250ms", "1s", "1m0s", "2h3m4.5s".
std::string DurationString(std::chrono::nanoseconds d);

// Value: an owned copy of one operand, for data that outlives the call that made it (log
// record fields, for example). Types without a kind of their own are kept as their text.
class Value {
 public:
  Value() = default;  // nil
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
      Value(const T& v) {  // NOLINT(google-explicit-constructor): values convert implicitly
    Assign(MakeArg(v));
  }

  Arg AsArg() const;
  // The default text form (%v).
  std::string Text() const { return TextOf(AsArg()); }
  // The string when the value holds one (log lines write strings as they are).
  const std::string* AsString() const { return std::get_if<std::string>(&data_); }

 private:
  void Assign(const Arg& arg);
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, char, std::string,
               core::Error, std::chrono::nanoseconds, const void*>
      data_;
};

}  // namespace textfmt
