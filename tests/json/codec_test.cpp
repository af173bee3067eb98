/*
 * Checks JSON writing and reading of plain structs that list their members in a static
 * JsonFields(). The sample records come first, then Marshal, MarshalChecked, Unmarshal and
 * ForEachField are run on them against exact text, which pins key order, null handling and error
 * wording. Write tests go from struct to text, read tests from text to struct, and a round trip
 * joins the two. Unmarshal returns an error that tests true on failure, hence ASSERT_FALSE where
 * success is expected. Tests build their own records and share no state.
 */
#include "json/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct FieldValue {
  std::string name;
  std::string value;
  // The optional around the vector keeps null apart from an empty list: nullopt is written as
  // null, an engaged empty vector as [].
  std::optional<std::vector<std::string>> multi_value;

  // Decoder messages name the type this way, as in []FieldValue, so the expected error texts must
  // be kept in step with it.
  static constexpr std::string_view kJsonName = "FieldValue";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &FieldValue::name),
                        json::Field("value", &FieldValue::value),
                        json::Field("multi_value", &FieldValue::multi_value));
  }
  bool operator==(const FieldValue&) const = default;
};

// The int8_t base sets the range accepted on reading: 300 is refused with a message that names
// int8, not the enum.
enum class SortOrder : std::int8_t { None = 0, Asc = 1, Desc = 2 };

struct RowsRequest {
  std::optional<std::vector<FieldValue>> connect_fields;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string order_by;
  SortOrder sort_order = SortOrder::None;
  double ratio = 0;
  bool flag = false;
  std::uint8_t small = 0;
  json::Raw rule;

  static constexpr std::string_view kJsonName = "RowsRequest";
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("connect_fields", &RowsRequest::connect_fields),
        json::Field("limit", &RowsRequest::limit), json::Field("offset", &RowsRequest::offset),
        json::Field("order_by", &RowsRequest::order_by),
        json::Field("sort_order", &RowsRequest::sort_order),
        json::Field("ratio", &RowsRequest::ratio), json::Field("flag", &RowsRequest::flag),
        json::Field("small", &RowsRequest::small), json::Field("rule", &RowsRequest::rule));
  }
};

struct ColumnInfo {
  std::string Name, Path, Type;
  int BaseType = 0;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("Name", &ColumnInfo::Name), json::Field("Path", &ColumnInfo::Path),
        json::Field("Type", &ColumnInfo::Type), json::Field("BaseType", &ColumnInfo::BaseType));
  }
};

struct ColumnsResponse {
  std::optional<std::vector<ColumnInfo>> columns;
  std::optional<std::int8_t> progress_type;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("columns", &ColumnsResponse::columns),
                        json::Field("progress_type", &ColumnsResponse::progress_type));
  }
};

// code and httpCode are written even when empty or zero, while error and errors carry omitEmpty
// and vanish from the output when they hold nothing.
struct ErrorBody {
  std::string code;
  std::int64_t httpCode = 0;
  std::string error;
  json::Value errors;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &ErrorBody::code),
                        json::Field("httpCode", &ErrorBody::httpCode),
                        json::Field("error", &ErrorBody::error, {.omitEmpty = true}),
                        json::Field("errors", &ErrorBody::errors, {.omitEmpty = true}));
  }
};

TEST(CodecWriteTest, RecordsInDeclaredOrderWithNullAndEmptyLists) {
  ColumnsResponse r;
  r.columns = std::vector<ColumnInfo>{{"id", "id", "INT", 1}};
  EXPECT_EQ(json::Marshal(r), R"({"columns":[{"Name":"id","Path":"id","Type":"INT","BaseType":1}],)"
                              R"("progress_type":null})");

  // An unassigned list and an empty one must differ in the output: columns is null here, but []
  // once emplace() has created the vector.
  ColumnsResponse never;
  EXPECT_EQ(json::Marshal(never), R"({"columns":null,"progress_type":null})");
  ColumnsResponse empty;
  empty.columns.emplace();
  empty.progress_type = 2;
  EXPECT_EQ(json::Marshal(empty), R"({"columns":[],"progress_type":2})");
}

TEST(CodecWriteTest, OmitEmptyAndMapsInByteOrder) {
  ErrorBody b{"", 500, "", {}};
  EXPECT_EQ(json::Marshal(b), R"({"code":"","httpCode":500})");
  b.error = "boom";
  b.errors = json::Value::parse(R"({"id":{"key":"required"}})");
  EXPECT_EQ(json::Marshal(b),
            R"({"code":"","httpCode":500,"error":"boom","errors":{"id":{"key":"required"}}})");

  // Keys sort by their bytes, not as a dictionary would: B is 0x42, a is 0x61, b is 0x62 and é
  // starts with 0xC3, so the capital comes first and é last. The map's own insertion order plays
  // no part.
  std::map<std::string, json::Value> row{
      {"b", 1}, {"a", "x"}, {"B", true}, {"\xc3\xa9", nullptr}, {"a<", 2.5}};
  EXPECT_EQ(json::Marshal(row), R"({"B":true,"a":"x","a\u003c":2.5,"b":1,"é":null})");
}

// Marshal puts null in place of NaN and still returns text, whereas MarshalChecked turns the same
// input into an error that names the value.
TEST(CodecWriteTest, MarshalCheckedRefusesNonFiniteFloats) {
  std::vector<double> values{1.5, std::nan("")};
  EXPECT_EQ(json::Marshal(values), "[1.5,null]");
  auto checked = json::MarshalChecked(values);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(*json::MarshalChecked(std::vector<double>{1e21}), "[1e+21]");
}

// The three spellings of limit are assigned in turn, 5, 10 and then 7, so the last one in the
// document wins even over the exact spelling. The unknown key is skipped together with its nested
// value, and the integer 3 is accepted for a double.
TEST(CodecReadTest, KeysMatchWithoutRegardToCaseExactPreferred) {
  RowsRequest r;
  auto err = json::Unmarshal(
      R"({"Connect_Fields":[{"NAME":"host","value":"h"}],"LIMIT":5,"limit":10,"Limit":7,)"
      R"("unknown":{"deep":[1,2]},"sort_order":2,"ratio":3,"FLAG":true})",
      r);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(r.connect_fields);
  EXPECT_EQ(*r.connect_fields, (std::vector<FieldValue>{{"host", "h", std::nullopt}}));
  EXPECT_EQ(r.limit, 7);  // every spelling assigns, in document order
  EXPECT_EQ(r.sort_order, SortOrder::Desc);
  EXPECT_EQ(r.ratio, 3.0);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.offset, 0);
}

TEST(CodecReadTest, AbsentNullAndEmptyAreDistinguishable) {
  RowsRequest absent;
  ASSERT_FALSE(json::Unmarshal("{}", absent));
  EXPECT_FALSE(absent.connect_fields);
  EXPECT_FALSE(absent.rule.Present());

  RowsRequest null;
  // Both members are filled beforehand to make the effect of null visible: the optional list is
  // reset, while limit keeps its 3.
  null.limit = 3;
  null.connect_fields.emplace(1);
  ASSERT_FALSE(json::Unmarshal(R"({"connect_fields":null,"limit":null,"rule":null})", null));
  EXPECT_FALSE(null.connect_fields);
  EXPECT_EQ(null.limit, 3);  // null leaves a scalar as it was
  EXPECT_TRUE(null.rule.Present());
  EXPECT_TRUE(null.rule.IsNull());

  RowsRequest empty;
  ASSERT_FALSE(json::Unmarshal(R"({"connect_fields":[],"rule":{ "a" : [ 1 ] }})", empty));
  ASSERT_TRUE(empty.connect_fields);
  EXPECT_TRUE(empty.connect_fields->empty());
  EXPECT_EQ(empty.rule.text, R"({"a":[1]})");
}

TEST(CodecReadTest, WrongTypesFailWithDecoderMessages) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Blank input gives EOF, but input that stops inside a value gives unexpected EOF. Several
  // numbers lie just outside a range: 9223372036854775808 is one above the int64 maximum and 256
  // one above that of uint8. 1e2 is refused for an integer although it equals 100, and the message
  // shows it reformatted as 100.0.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n\t", "EOF"},
      {R"({"limit":)", "unexpected EOF"},
      {R"({"limit":"10"})",
       "json: cannot unmarshal string into field RowsRequest.limit of type int64"},
      {R"({"limit":1.5})",
       "json: cannot unmarshal number 1.5 into field RowsRequest.limit of type int64"},
      {R"({"limit":1e2})",
       "json: cannot unmarshal number 100.0 into field RowsRequest.limit of type int64"},
      {R"({"limit":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field RowsRequest.limit of type "
       "int64"},
      {R"({"small":256})",
       "json: cannot unmarshal number 256 into field RowsRequest.small of type uint8"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into field RowsRequest.small of type uint8"},
      {R"({"sort_order":300})",
       "json: cannot unmarshal number 300 into field RowsRequest.sort_order of type int8"},
      {R"({"flag":"true"})",
       "json: cannot unmarshal string into field RowsRequest.flag of type bool"},
      {R"({"ratio":"1"})",
       "json: cannot unmarshal string into field RowsRequest.ratio of type float64"},
      {R"({"connect_fields":{}})",
       "json: cannot unmarshal object into field RowsRequest.connect_fields of type "
       "[]FieldValue"},
      {R"({"connect_fields":[{"name":1}]})",
       "json: cannot unmarshal number 1 into field FieldValue.connect_fields.name of type "
       "string"},
      {R"([1])", "json: cannot unmarshal array into value of type RowsRequest"},
  };
  for (const auto& c : cases) {
    RowsRequest r;
    auto err = json::Unmarshal(c.body, r);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Text(), c.want) << c.body;
  }
}

TEST(CodecReadTest, SyntaxErrorsAndTrailingData) {
  RowsRequest r;
  auto err = json::Unmarshal(R"({"limit":x})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("json: parse error", 0), 0u) << err.Text();

  // Like a stream decoder, only the first value is read.
  RowsRequest first;
  ASSERT_FALSE(json::Unmarshal(R"({"limit":4} {"limit":5})", first));
  EXPECT_EQ(first.limit, 4);
}

TEST(CodecReadTest, InvalidUtf8InTextReadsAsReplacementCharacters) {
  RowsRequest r;
  // The stray 0xFF and the truncated pair 0xE2 0x82 give one U+FFFD for each bad byte, three in
  // all, and the z after them survives.
  ASSERT_FALSE(json::Unmarshal("{\"order_by\":\"a\xff\xe2\x82z\"}", r));
  EXPECT_EQ(r.order_by, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  // Outside a string it is still a syntax error.
  EXPECT_TRUE(json::Unmarshal("{\"limit\":1\xff}", r));
}

TEST(CodecRoundTripTest, WriteThenReadGivesTheSameRecord) {
  RowsRequest in;
  in.connect_fields = std::vector<FieldValue>{{"host", "a<b&\"c\"\n", std::nullopt},
                                              {"multi", "", std::vector<std::string>{"x", ""}}};
  // The smallest int64 is built by subtraction because the literal 9223372036854775808 does not
  // fit a signed 64-bit type before the minus applies.
  in.limit = -9223372036854775807 - 1;
  in.offset = 42;
  in.order_by = "Имя\xe2\x80\xa8";
  in.sort_order = SortOrder::Asc;
  // The sum is 0.30000000000000004 and not 0.3, so it survives only if the writer emits enough
  // digits to read back exactly.
  in.ratio = 0.1 + 0.2;
  in.small = 255;
  // Already free of blanks, because reading stores raw JSON in compact form and the comparison
  // with out.rule would fail otherwise.
  in.rule.text = R"({"op":"and"})";
  RowsRequest out;
  auto err = json::Unmarshal(json::Marshal(in), out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.connect_fields, in.connect_fields);
  EXPECT_EQ(out.limit, in.limit);
  EXPECT_EQ(out.offset, in.offset);
  EXPECT_EQ(out.order_by, in.order_by);
  EXPECT_EQ(out.sort_order, in.sort_order);
  EXPECT_EQ(out.ratio, in.ratio);
  EXPECT_EQ(out.small, in.small);
  EXPECT_EQ(out.rule, in.rule);
}

// Each visited field leaves its key, with ? added for omitEmpty and =empty for an empty value. The
// error field appears here although Marshal would leave it out: ForEachField hands over the
// options and filters nothing itself.
TEST(CodecTest, ForEachFieldVisitsDeclaredFieldsWithOptions) {
  ErrorBody b{"c", 400, "", {}};
  std::vector<std::string> seen;
  json::ForEachField(b, [&](const auto& field, const auto& value) {
    seen.push_back(std::string(field.key) + (field.options.omitEmpty ? "?" : "") +
                   (json::IsEmptyValue(value) ? "=empty" : ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"code", "httpCode", "error?=empty", "errors?=empty"}));
}

}  // namespace
