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

void AppendPlainDecimal(std::string& out, double d) {
  // Fixed notation of the largest double needs 309 digits before the point; the smallest
  // subnormal needs 1074 after it.
  char buf[1100];
  // Whole numbers well inside the exact range read the same as integers, and integers are far
  // quicker to write. Negative zero keeps its sign through the general path.
  if (d == std::trunc(d) && std::fabs(d) < 1e15 && (d != 0 || !std::signbit(d))) {
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, res.ptr);
    return;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, res.ptr);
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
