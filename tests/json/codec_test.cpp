/*
 * Exercises a JSON codec in both directions: records written to text, text bound to records, and a
 * round trip through both. The sample structs list their members in JsonFields(), and the tests
 * hand them to Marshal, MarshalChecked, Unmarshal and ForEachField. Unmarshal fills the record
 * passed to it and returns an error that tests true on failure, so ASSERT_FALSE(err) means the
 * text was bound. Many expectations compare whole output or error strings, so a changed key, field
 * order, member type or kJsonName breaks them.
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
  std::optional<std::vector<std::string>> multi_value;

  // Error texts are built from this name: it appears in "type []FieldValue" and in "field
  // FieldValue.connect_fields.name", so the expected messages below depend on it.
  static constexpr std::string_view kJsonName = "FieldValue";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &FieldValue::name),
                        json::Field("value", &FieldValue::value),
                        json::Field("multi_value", &FieldValue::multi_value));
  }
  // Lets the tests compare whole lists of records. It compares multi_value as an optional, so a
  // missing list and an empty one are unequal.
  bool operator==(const FieldValue&) const = default;
};

// Travels as its number: 2 reads as Desc. The underlying type sets the accepted range and the type
// named in errors, so 300 is refused as not fitting int8.
enum class SortOrder : std::int8_t { None = 0, Asc = 1, Desc = 2 };

// Holds one member for each kind of value the reader treats differently. The initializers matter,
// because a key absent from the text leaves its member as it was.
struct RowsRequest {
  std::optional<std::vector<FieldValue>> connect_fields;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::string order_by;
  SortOrder sort_order = SortOrder::None;
  double ratio = 0;
  bool flag = false;
  std::uint8_t small = 0;
  // Keeps the member's JSON as text without binding it, and tells an absent key from an explicit
  // null. Spaces between tokens are dropped on reading.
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
  // The order of these members matters to the brace initialization {"id", "id", "INT", 1} in the
  // first write test.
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
  // Written as a number although int8_t is a character type: a value of 2 comes out as 2.
  std::optional<std::int8_t> progress_type;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("columns", &ColumnsResponse::columns),
                        json::Field("progress_type", &ColumnsResponse::progress_type));
  }
};

struct ErrorBody {
  std::string code;
  std::int64_t httpCode = 0;
  std::string error;
  json::Value errors;
  // Just the last two fields carry omitEmpty, so an empty code is still written as "" while an
  // empty error or errors disappears from the output.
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

  ColumnsResponse never;
  EXPECT_EQ(json::Marshal(never), R"({"columns":null,"progress_type":null})");
  ColumnsResponse empty;
  // Engages the optional with a list of no elements, which is written as []; the untouched
  // optional above is written as null.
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

  // The expected order follows std::string comparison, which treats bytes as unsigned: B (0x42), a
  // (0x61), a<, b (0x62), then é, whose first byte is 0xc3. Sorting uses the key itself, not its
  // escaped form, and "<" is escaped in keys while é is written as is.
  std::map<std::string, json::Value> row{
      {"b", 1}, {"a", "x"}, {"B", true}, {"\xc3\xa9", nullptr}, {"a<", 2.5}};
  EXPECT_EQ(json::Marshal(row), R"({"B":true,"a":"x","a\u003c":2.5,"b":1,"é":null})");
}

TEST(CodecWriteTest, MarshalCheckedRefusesNonFiniteFloats) {
  // The same list goes through both writers: Marshal puts null in place of the NaN and carries on,
  // MarshalChecked returns an error instead of text.
  std::vector<double> values{1.5, std::nan("")};
  EXPECT_EQ(json::Marshal(values), "[1.5,null]");
  auto checked = json::MarshalChecked(values);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "json: unsupported value: NaN");
  EXPECT_EQ(*json::MarshalChecked(std::vector<double>{1e21}), "[1e+21]");
}

TEST(CodecReadTest, KeysMatchWithoutRegardToCaseExactPreferred) {
  // The exact spelling in the middle assigns 10, so the 7 expected below can come just from the
  // later "Limit". The unknown member with nested content is skipped, and the integer 3 is
  // accepted for a double.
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
  null.limit = 3;
  // Starts with one default element, so that null has something to clear. The two prefilled
  // members show the difference: null empties an optional but does not touch a plain integer.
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
  // Text with no value at all gives "EOF", a value cut off midway gives "unexpected EOF". An
  // integer field refuses a fraction or exponent even when the value is whole, and 1e2 is reported
  // as 100.0. The range cases sit one past the limit: 9223372036854775808 for int64, 256 and -1
  // for uint8. For a nested failure the message names the innermost record, then the path from the
  // top, as in FieldValue.connect_fields.name.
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
  // rfind with position 0 is a starts-with test, so the rest of the message is left open.
  EXPECT_EQ(err.Text().rfind("json: parse error", 0), 0u) << err.Text();

  // The whole body is one value: a second value, or any text after the first, fails.
  for (const char* body : {R"({"limit":4} {"limit":5})", R"({"limit":4} xyz)", R"({"limit":4}})",
                           R"({"limit":"x"} xyz)"}) {
    // The fourth body has both a wrong type for limit and trailing text; the trailing text must be
    // what is reported.
    RowsRequest trailing;
    auto failure = json::Unmarshal(body, trailing);
    ASSERT_TRUE(failure) << body;
    EXPECT_EQ(failure.Text().rfind("json: parse error at line 1, column ", 0), 0u)
        << failure.Text();
    EXPECT_NE(failure.Text().find("after the top-level value"), std::string::npos)
        << failure.Text();
  }
  // White space around the value is fine.
  RowsRequest spaced;
  ASSERT_FALSE(json::Unmarshal(" \r\n{\"limit\":4}\n\t ", spaced));
  EXPECT_EQ(spaced.limit, 4);
}

TEST(CodecReadTest, InvalidUtf8InTextReadsAsReplacementCharacters) {
  RowsRequest r;
  // Each bad byte becomes its own replacement character: 0xff gives one, and the cut-off sequence
  // 0xe2 0x82 gives two, hence three in the result. The letter after \x82 must not be a hex digit,
  // or the compiler would read it as part of the escape.
  ASSERT_FALSE(json::Unmarshal("{\"order_by\":\"a\xff\xe2\x82z\"}", r));
  EXPECT_EQ(r.order_by, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  // Outside a string it is still a syntax error.
  EXPECT_TRUE(json::Unmarshal("{\"limit\":1\xff}", r));
}

TEST(CodecReadTest, EscapesAndLoneSurrogates) {
  const std::string kBad = "\xef\xbf\xbd";
  struct Case {
    const char* text;  // inside the quotes of order_by
    std::string want;
  };
  const Case cases[] = {
      {R"(\ud800x)", kBad + "x"},
      {R"(\udfff)", kBad},
      {R"(\ud800\ud800)", kBad + kBad},
      {R"(\ud800\u0041)", kBad + "A"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\u00e9\u20ac\/\"\\\b\f\n\r\t)", "\xc3\xa9\xe2\x82\xac/\"\\\b\f\n\r\t"},
  };
  for (const auto& c : cases) {
    RowsRequest r;
    auto err = json::Unmarshal(std::string(R"({"order_by":")") + c.text + "\"}", r);
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    EXPECT_EQ(r.order_by, c.want) << c.text;
  }
  for (const char* broken : {R"({"order_by":"\x"})", R"({"order_by":"\u12"})",
                             "{\"order_by\":\"a\nb\"}"}) {
    RowsRequest r;
    auto err = json::Unmarshal(broken, r);
    ASSERT_TRUE(err) << broken;
    EXPECT_EQ(err.Text().rfind("json: parse error", 0), 0u) << err.Text();
  }
}

TEST(CodecReadTest, NumbersForIntegerAndFloatFields) {
  struct Case {
    std::string body;
    std::string want;  // "" when the body binds
  };
  // -0 is an integer, but -0.0 and 1.0 are not, because the spelling decides. One below the int64
  // minimum is reported in rounded floating-point form. A double too large is refused, while
  // 1e-400, too small to represent, binds. The number with 100,000 zeros checks that the message
  // quotes just its beginning.
  const Case cases[] = {
      {R"({"limit":-0})", ""},
      {R"({"limit":-9223372036854775808})", ""},
      {R"({"limit":-0.0})",
       "json: cannot unmarshal number -0.0 into field RowsRequest.limit of type int64"},
      {R"({"limit":1.0})",
       "json: cannot unmarshal number 1.0 into field RowsRequest.limit of type int64"},
      {R"({"limit":-9223372036854775809})",
       "json: cannot unmarshal number -9.223372036854776e+18 into field RowsRequest.limit of "
       "type int64"},
      {R"({"small":-0})", ""},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into field RowsRequest.ratio of type float64"},
      {R"({"ratio":1e-400})", ""},
      {R"({"limit":1)" + std::string(100000, '0') + "}",
       "json: cannot unmarshal number 1000000000000000000000000000000000000000... into field "
       "RowsRequest.limit of type int64"},
      {R"({"ratio":-12.5e-1})", ""},
      // The text is checked as a whole before a type error counts: a syntax error wins.
      {R"({"limit":"x","flag":tru})", "json: parse error"},
      {R"({"limit":"x","flag":true)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    RowsRequest r;
    auto err = json::Unmarshal(c.body, r);
    // Success needs its own branch: an empty prefix would match any error text in the check below.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.body;
    // Compares a prefix, since parse errors go on with details, and shortens the body so that a
    // failure does not print the huge number.
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.body.substr(0, 60) << ": " << err.Text();
  }
  RowsRequest r;
  ASSERT_FALSE(json::Unmarshal(R"({"ratio":-12.5e-1,"limit":-9223372036854775808})", r));
  EXPECT_EQ(r.ratio, -1.25);
  EXPECT_EQ(r.limit, INT64_MIN);
}

// Nesting far past any real body, in each kind of member: refused with a bounded answer, and
// never walked by recursion (100,000 levels would overflow a thread's stack).
TEST(CodecReadTest, DeepNestingIsRefusedInEveryKindOfMember) {
  // The brackets are never closed, so the nesting error has to be raised before the end of the
  // text is reached; otherwise the answer would be "unexpected EOF".
  const std::string deep_arrays(100000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  // Covers a skipped member, a raw one, a list inside a record, a list of records and the top
  // level. In the last two the inner arrays also have the wrong type, yet the nesting error is the
  // one expected.
  const std::string bodies[] = {
      R"({"unknown":)" + deep_arrays,
      R"({"unknown":)" + deep_objects,
      R"({"rule":)" + deep_arrays,
      R"({"connect_fields":[{"multi_value":)" + deep_arrays,
      R"({"connect_fields":)" + deep_arrays,
      deep_arrays,
  };
  for (const std::string& body : bodies) {
    RowsRequest r;
    auto err = json::Unmarshal(body, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "json: nesting deeper than 512 levels") << body.substr(0, 40);
  }
  ErrorBody e;
  auto err = json::Unmarshal(R"({"errors":)" + deep_objects, e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: nesting deeper than 512 levels");

  // Up to the limit a document is read, and written back, whole.
  std::string nested = std::string(500, '[') + std::string(500, ']');
  // The enclosing object adds a level to the 500 arrays, giving 501, below the limit of 512.
  ASSERT_FALSE(json::Unmarshal(R"({"errors":)" + nested + "}", e));
  EXPECT_EQ(json::Marshal(e.errors), nested);
  ASSERT_FALSE(json::Unmarshal(R"({"rule":)" + nested + "}", e)) << "an unknown member";
}

// The memory a body takes when bound is bounded by a multiple of its size: a body of many tiny
// items that would each become a large record is refused once it passes the budget.
TEST(CodecReadTest, BindingABodyTakesBoundedMemory) {
  // Builds a list of empty records: empties(2) is {"connect_fields":[{},{}]}. Each item costs
  // about 3 bytes of text but a whole FieldValue once bound.
  auto empties = [](std::size_t count) {
    std::string body = R"({"connect_fields":[)";
    for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
    return body + "]}";
  };
  RowsRequest small;
  // About 300 kB of text, so 8 times its size would be 2.4 MB, while the records need around 10 MB
  // at roughly 100 bytes each. It is the fixed minimum of the budget that lets this through.
  ASSERT_FALSE(json::Unmarshal(empties(100000), small));  // within the floor of the budget
  EXPECT_EQ(small.connect_fields->size(), 100000u);

  const std::string body = empties(1000000);  // 3 MB that would take about 100 MB as records
  RowsRequest big;
  auto err = json::Unmarshal(body, big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: binding the body needs more than 8 times its size in memory");
  // The list is still present after the refusal, holding what was bound so far. Capacity is
  // measured, not size, because reserved space takes memory too.
  EXPECT_LE(big.connect_fields->capacity() * sizeof(FieldValue), json::MemoryBudget(body.size()));

  // The same check still lets a syntax error be the failure.
  RowsRequest broken;
  // Replaces the final brace with x, putting the syntax error at the very last byte, long after
  // the budget has run out. It must still be the error returned.
  auto syntax = json::Unmarshal(body.substr(0, body.size() - 1) + "x", broken);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax.Text().rfind("json: parse error", 0), 0u) << syntax.Text();
}

TEST(CodecRoundTripTest, WriteThenReadGivesTheSameRecord) {
  RowsRequest in;
  // Quotes, a newline, < and & need care in writing, and the second record checks that an empty
  // string inside a list survives.
  in.connect_fields = std::vector<FieldValue>{{"host", "a<b&\"c\"\n", std::nullopt},
                                              {"multi", "", std::vector<std::string>{"x", ""}}};
  // Written as a subtraction because 9223372036854775808 does not fit int64, so the minimum cannot
  // be spelled as a negated literal.
  in.limit = -9223372036854775807 - 1;
  in.offset = 42;
  // The trailing bytes are U+2028, a line separator, after non-ASCII letters.
  in.order_by = "Имя\xe2\x80\xa8";
  in.sort_order = SortOrder::Asc;
  // The sum is 0.30000000000000004, not 0.3, so a writer that used too few digits would give back
  // a different double.
  in.ratio = 0.1 + 0.2;
  in.small = 255;
  // Already free of spaces; with spaces it would come back compacted and differ from the input.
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

// Any JSON read into a document member is written back as the same text, the zeros with a
// sign included (a row read back from the stream and written again).
TEST(CodecRoundTripTest, DocumentMembersWriteBackTheTextTheyRead) {
  // Includes the largest uint64, which does not fit int64, and signed zeros both alone and nested.
  for (std::string_view text : {"-0", "-0.0", "-0.0e300", "0", "-1", "1.5", "18446744073709551615",
                                "-9223372036854775808", "[-0,{\"a\":-0}]"}) {
    std::map<std::string, json::Value> once;
    ASSERT_FALSE(json::Unmarshal(std::string(R"({"v":)") + std::string(text) + "}", once)) << text;
    // The loop compares the second writing with the first, so it checks that the text is stable
    // once written. The case after the loop compares -0 with its original spelling.
    const std::string written = json::Marshal(once);
    std::map<std::string, json::Value> again;
    ASSERT_FALSE(json::Unmarshal(written, again)) << written;
    EXPECT_EQ(json::Marshal(again), written) << text;
  }
  std::map<std::string, json::Value> zero;
  ASSERT_FALSE(json::Unmarshal(R"({"v":-0})", zero));
  EXPECT_EQ(json::Marshal(zero), R"({"v":-0})");
}

TEST(CodecTest, ForEachFieldVisitsDeclaredFieldsWithOptions) {
  ErrorBody b{"c", 400, "", {}};
  std::vector<std::string> seen;
  // Builds one string per field: the key, "?" if it has omitEmpty, "=empty" if the value counts as
  // empty. Empty omitEmpty fields are visited too, so leaving them out is up to the caller. The
  // parameters are auto because field types differ.
  json::ForEachField(b, [&](const auto& field, const auto& value) {
    seen.push_back(std::string(field.key) + (field.options.omitEmpty ? "?" : "") +
                   (json::IsEmptyValue(value) ? "=empty" : ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"code", "httpCode", "error?=empty", "errors?=empty"}));
}

}  // namespace
