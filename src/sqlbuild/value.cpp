#include "sqlbuild/value.h"

#include <charconv>
#include <cmath>

namespace sqlbuild {

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Value::Kind::kText:
      return a.AsText() == b.AsText();
    case Value::Kind::kList:
      return a.AsList() == b.AsList();
    case Value::Kind::kObject:
      return a.AsObject() == b.AsObject();
  }
  return false;
}

char* FormatPlainDecimal(char* at, double d) {
  char* const end = at + kMaxPlainDecimalSize;
  // Whole numbers well inside the exact range read the same as integers, and integers are far
  // quicker to write. Negative zero keeps its sign through the general path.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && (d != 0 || !std::signbit(d))) {
    return std::to_chars(at, end, static_cast<std::int64_t>(d)).ptr;
  }
  // Below 2^53 the fixed form holds just the shortest digits. Above it, it would spell out the
  // exact binary value (1e23 as 99999999999999991611392), so the shortest digits are padded
  // with zeros instead.
  if (std::fabs(d) < 0x1p53) return std::to_chars(at, end, d, std::chars_format::fixed).ptr;
  char scientific[32];  // "-d.dddddddddddddddde+308"
  const char* sci_end =
      std::to_chars(scientific, scientific + sizeof scientific, d, std::chars_format::scientific)
          .ptr;
  const char* p = scientific;
  if (*p == '-') *at++ = *p++;
  char digits[24];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);
  // The exponent is at least 15 here and there are at most 17 digits: all of them belong to
  // the whole part, except when the exponent is 15 and a fraction digit is needed.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  for (std::size_t i = 0; i < whole; ++i) *at++ = i < count ? digits[i] : '0';
  if (count > whole) {
    *at++ = '.';
    for (std::size_t i = whole; i < count; ++i) *at++ = digits[i];
  }
  return at;
}

void AppendPlainDecimal(std::string& out, double d) {
  char buf[kMaxPlainDecimalSize];
  out.append(buf, FormatPlainDecimal(buf, d));
}

namespace {

// Shortest round-trip digits choosing exponent form like printf's %g with the precision
// taken as 6 for the decision (exponent < -4 or >= 6).
void AppendShortestGeneral(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  std::size_t e = text.find('e');
  const char* digits = text.data() + e + 1;
  if (*digits == '+') ++digits;
  int exponent = 0;
  std::from_chars(digits, sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;  // mantissa, 'e', sign, at least two exponent digits
    return;
  }
  AppendPlainDecimal(out, d);
}

}  // namespace

void AppendDefaultTextForm(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Value::Kind::kFloat:
      AppendShortestGeneral(out, v.AsFloat());
      return;
    case Value::Kind::kText:
      out += v.AsText();
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendDefaultTextForm(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendDefaultTextForm(out, item);
      }
      out += ']';
      return;
    }
  }
}

std::string DefaultTextForm(const Value& v) {
  std::string out;
  AppendDefaultTextForm(out, v);
  return out;
}

}  // namespace sqlbuild
