#pragma once
// A small, fast JSON writer that appends to a caller-owned std::string.
//
// The wire format it produces:
// - keys in the order written (callers that write maps pass them in byte order);
// - strings with '"', '\\' and control characters escaped, '<' '>' '&' written as
//   \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and every byte that is not part of
//   valid UTF-8 as \ufffd;
// - floats in the shortest form that reads back to the same double, in plain decimal notation
//   unless |x| < 1e-6 or |x| >= 1e21 (then 1e-7, 1.5e+21);
// - non-finite floats cannot be represented: Double() writes null and marks the writer as
//   failed (Unsupported()), FiniteOrNull() writes null without failing.
//
// The writer keeps no nesting stack: one flag says whether the next value needs a comma.
// It does not check that Begin/End calls balance; the record codecs (json/codec.h) do that by
// construction.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() {
    Separate();
    out_.push_back('{');
    needComma_ = false;
  }
  void EndObject() {
    out_.push_back('}');
    needComma_ = true;
  }
  void BeginArray() {
    Separate();
    out_.push_back('[');
    needComma_ = false;
  }
  void EndArray() {
    out_.push_back(']');
    needComma_ = true;
  }
  // An object member's key; the value follows with the next call.
  void Key(std::string_view key) {
    Separate();
    AppendQuoted(out_, key);
    out_.push_back(':');
    needComma_ = false;
  }

  void Null() { Literal("null"); }
  void Bool(bool v) { Literal(v ? std::string_view("true") : std::string_view("false")); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // A non-finite value is written as null and sets Unsupported().
  void Double(double v);
  // A non-finite value is written as null; the writer stays healthy.
  void FiniteOrNull(double v);
  void String(std::string_view v) {
    Separate();
    AppendQuoted(out_, v);
    needComma_ = true;
  }
  // A date-time in RFC 3339 form (see AppendRfc3339), as a JSON string: `utc` whole seconds
  // plus `nanos` (0..999999999), shown at `offsetSeconds` east of UTC.
  void DateTime(std::chrono::sys_seconds utc, std::uint32_t nanos, int offsetSeconds = 0);
  // The same for a time point within the nanosecond clock's range (years 1678..2261).
  void DateTime(std::chrono::sys_time<std::chrono::nanoseconds> utc, int offsetSeconds = 0);
  // Pre-encoded JSON text, written as it is (must be one complete value).
  void Raw(std::string_view json) { Literal(json); }

  // True once a value could not be represented (a NaN or an infinity given to Double(), a
  // year outside 0..9999 given to DateTime()).
  bool Unsupported() const { return !unsupportedWhat_.empty(); }
  // "NaN", "+Inf", "-Inf" or "year outside of range [0,9999]": what could not be written.
  const std::string& UnsupportedWhat() const { return unsupportedWhat_; }

  std::string& Buffer() { return out_; }

 private:
  void Separate() {
    if (needComma_) out_.push_back(',');
  }
  void Literal(std::string_view text) {
    Separate();
    out_.append(text);
    needComma_ = true;
  }

  std::string& out_;
  bool needComma_ = false;
  std::string unsupportedWhat_;

 public:
  // The building blocks, usable without a Writer.

  // Appends `s` as a quoted JSON string with the escapes described above.
  static void AppendQuoted(std::string& out, std::string_view s);
  // Appends the shortest round-trip form of a finite double (see above). Non-finite values
  // are the caller's business: this appends "NaN", "+Inf" or "-Inf" for them.
  static void AppendDouble(std::string& out, double v);
  // Appends 2006-01-02T15:04:05.999999999+07:00 style text: fractional seconds only when not
  // zero, trailing zeros dropped; "Z" for a zero offset. An offset that is not a whole number
  // of minutes has no RFC 3339 form: the same instant is written in UTC ("Z"). Returns false
  // (and appends nothing) when the local year is outside 0..9999.
  static bool AppendRfc3339(std::string& out, std::chrono::sys_seconds utc, std::uint32_t nanos,
                            int offsetSeconds);
};

}  // namespace json
