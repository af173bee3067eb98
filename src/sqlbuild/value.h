#pragma once
// Value: an operand written inline into SQL text (a filter value, a literal).
// Lists and objects are held through shared pointers so that copies of a rule model share them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sqlbuild {

class Value;
using ValueList = std::vector<Value>;
// An object's members, keys in ascending byte order. Objects cannot be written as SQL values;
// they are kept so that the build can fail on them with a clear message.
using ValueObject = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kObject };

  Value() = default;  // null
  static Value Null() { return Value(); }
  // Each made in place: a value is built once, not moved through temporaries.
  static Value Bool(bool b) { return Value(std::in_place_index<1>, b); }
  static Value Int(std::int64_t i) { return Value(std::in_place_index<2>, i); }
  static Value Float(double d) { return Value(std::in_place_index<3>, d); }
  static Value Text(std::string s) { return Value(std::in_place_index<4>, std::move(s)); }
  static Value List(ValueList items) {
    return Value(std::in_place_index<5>, std::make_shared<const ValueList>(std::move(items)));
  }
  static Value Object(ValueObject members) {
    return Value(std::in_place_index<6>, std::make_shared<const ValueObject>(std::move(members)));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsText() const { return kind() == Kind::kText; }
  bool IsList() const { return kind() == Kind::kList; }

  // Accessors; each requires the matching kind().
  bool AsBool() const { return std::get<1>(data_); }
  std::int64_t AsInt() const { return std::get<2>(data_); }
  double AsFloat() const { return std::get<3>(data_); }
  const std::string& AsText() const { return std::get<4>(data_); }
  const ValueList& AsList() const { return *std::get<5>(data_); }
  const ValueObject& AsObject() const { return *std::get<6>(data_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                            std::shared_ptr<const ValueList>, std::shared_ptr<const ValueObject>>;
  template <std::size_t kIndex, class Arg>
  Value(std::in_place_index_t<kIndex> index, Arg&& arg) : data_(index, std::forward<Arg>(arg)) {}
  Data data_;
};

// The shortest decimal text that reads back as `d`, never in exponent form:
// 100 -> "100", 1e21 -> "1" and 21 zeros, 1e-7 -> "0.0000001".
void AppendPlainDecimal(std::string& out, double d);
// The same written at `at`, which needs room for kMaxPlainDecimalSize characters; returns the
// end of the text. (Fixed notation of the largest double needs 309 digits before the point; the
// smallest subnormal needs 1074 after it.)
inline constexpr std::size_t kMaxPlainDecimalSize = 1100;
char* FormatPlainDecimal(char* at, double d);

// The default text form of a value, as used inside LIKE patterns: texts as they are, numbers
// in shortest form with an exponent when the decimal exponent is below -4 or at least 6
// (1.5e+06, 1e-05), true/false, "<nil>" for null, "[a b]" for lists, "map[k:v]" for objects.
std::string DefaultTextForm(const Value& v);
void AppendDefaultTextForm(std::string& out, const Value& v);

}  // namespace sqlbuild
