// Decoding a rule group straight from its text: the same rules as its document gives, and a
// failure with a message that names the fault and its place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sqlbuild/aggregate.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::types {
namespace {

// The same rule group through a document of it: parsed by a general JSON library, whose text
// (compact, keys in byte order, one of each key) is then decoded. Decoding the original text
// must give the same rules.
core::Result<std::vector<Rule>> DecodeThroughDocument(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string(e.what()));
  }
  return DecodeRuleGroup(parsed);
}

// The filter values in their text form, which tells -0 from 0 where == does not.
void AppendValueTexts(std::string& out, const std::vector<RuleFilter>& filters) {
  for (const RuleFilter& f : filters) {
    AppendDefaultTextForm(out, f.value);
    out += ';';
    AppendValueTexts(out, f.child);
  }
}

std::string ValueTexts(const std::vector<Rule>& rules) {
  std::string out;
  for (const Rule& r : rules) AppendValueTexts(out, r.filter);
  return out;
}

void ExpectSameAsDocument(const std::string& text) {
  auto direct = DecodeRuleGroup(std::string_view(text));
  ASSERT_TRUE(direct.has_value()) << text << ": " << direct.error().Text();
  auto document = DecodeThroughDocument(text);
  ASSERT_TRUE(document.has_value()) << text << ": " << document.error().Text();
  EXPECT_TRUE(*direct == *document) << text;
}

std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(TextDecodeTest, UsualRuleGroupsDecodeAsTheirDocument) {
  const std::vector<std::string> cases = {
      "null",
      " [ ] ",
      "[null, {}]",
      R"([{"table_name": ["public", "sales"], "alias": "s", "from_query": "SELECT 1",
           "join_type": "LEFT", "foreign_key": ["k"], "join_table": ["t"], "join_column": ["c"],
           "with": [{"alias": "w", "table_name": "x", "query": "q", "columns": [{"name": "a",
                     "as": "b"}, null]}, null],
           "group": ["g", null], "select": ["a"], "limit": -9223372036854775808, "offset": 0,
           "column": [{"name": "n", "as": "a", "fun": "SUM"}, null],
           "sort": [{"name": "n", "direction": -1}, {"direction": null}, null],
           "filter": [{"name": "f", "action": "IN", "logical": "or", "group_uid": "g",
                       "table_name": "t", "value": [1, -0, 0.5, -2.5e-3, 1E+2, true, false, null,
                                                    "x", [[]], 18446744073709551615,
                                                    18446744073709551616, -9223372036854775809,
                                                    1.7976931348623157e308]},
                      {"child": [{"child": null, "value": null}]}, null]}])",
      R"([{"filter": [{"value": [4.9e-324, 1e-400]}, {"value": {}}]}])",
      R"([{"join_type": null, "foreign_key": null, "join_table": [], "limit": null}])",
      // -0 where an integer is read is 0.
      R"([{"limit": -0, "offset": -0, "sort": [{"direction": -0}]}])",
      R"([{"LIMIT": -0, "Offset": -0, "sort": [{"Direction": -0}]}])",
      // Escapes, non-ASCII text and white space of every kind.
      "[{\"alias\": \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\", \"table_name\": [\"Z\xC3\xBCrich\", "
      "\"\xE2\x82\xAC\", \"\xF0\x9F\x98\x80\", \"\x7F\"]}]\r\n\t",
      R"([{"al\u0069as": "a", "table_name": ["\ud83d\ude00", "\u00e9"]}])",
      // Unknown members of every kind are skipped, however deep.
      R"([{"unknown": {"a": [1, {"b": null}], "c": "\"}"}, "x": [], "y": {}, "z": -1.5e3,
           "t": true, "f": false, "n": null, "filter": []}])",
      "[{\"unknown\": " + Nested("[{\"k\": ", "1", "}]", 200) + "}]",
      // Letter case and repeated keys: exact matches win, then the lowest key in byte order;
      // the last of equal keys wins.
      R"([{"TABLE_NAME": ["t"], "Alias": "a", "alias": "exact", "ALIAS": "other"}])",
      R"([{"alias": "exact", "aLIAS": "b", "Alias": "a"}])",
      R"([{"aLIAS": "b", "Alias": "a", "ALIAS": "c"}])",
      R"([{"Alias": "a", "Alias": "again"}])",
      R"([{"alias": "first", "alias": "second"}])",
      R"([{"limit": 4, "limit": null}])",
      R"([{"filter": [{"value": 1, "value": [2]}, {"VALUE": "a", "Value": "b"}]}])",
      R"([{"column": [{"NAME": "n", "name": "exact", "Fun": "SUM"}]}])",
      // Deep filter trees are fine up to the nesting limit.
      R"([{"filter": )" + Nested(R"([{"child": )", "null", "}]", 100) + "}]",
      R"([{"filter": [{"value": )" + Nested("[", "1", "]", 500) + "}]}]",
      "\xEF\xBB\xBF[]",
  };
  for (const std::string& text : cases) ExpectSameAsDocument(text);
}

// Text that is not UTF-8, and escapes of lone surrogates, read as U+FFFD (each bad byte one),
// as everywhere in the request bodies.
TEST(TextDecodeTest, BrokenTextReadsAsReplacementCharacters) {
  const std::string kBad = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xC0\xAF", kBad + kBad},
      {"\xED\xA0\x80", kBad + kBad + kBad},
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"a\xE2\x82", "a" + kBad + kBad},
      {"\\ud800", kBad},
      {"\\ud800x", kBad + "x"},
      {"\\udc00\\ud800", kBad + kBad},
      {"\\ud800\\u0041", kBad + "A"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, want] : cases) {
    auto rules = DecodeRuleGroup(std::string_view(R"([{"alias": ")" + text + R"(", "filter": [{"value": ")" + text + R"("}]}])"));
    ASSERT_TRUE(rules.has_value()) << text << ": " << rules.error().Text();
    EXPECT_EQ(rules->at(0).alias, want) << text;
    EXPECT_EQ(rules->at(0).filter.at(0).value, Value::Text(want)) << text;
  }
}

// Strings are scanned several bytes at a time: put each kind of special byte at every offset
// of a block, in names and in values; each reads as `decoded` (empty: the text is refused).
TEST(TextDecodeTest, SpecialBytesAtEveryOffsetOfAString) {
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\\\"", "\""},         {"\\\\", "\\"},      {"\\n", "\n"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\x7F", "\x7F"},
      {"\x01", ""},             {"\xC3", "\xEF\xBF\xBD"}, {"\xFF", "\xEF\xBF\xBD"},
      {"\\u0041", "A"},         {"\\x", ""},
  };
  for (const auto& [special, decoded] : specials) {
    for (int offset = 0; offset < 20; ++offset) {
      std::string text = std::string(offset, 'a') + special + "bcdefghij";
      auto rules = DecodeRuleGroup(std::string_view(R"([{"alias": ")" + text +
                                                    R"(", "filter": [{"value": ")" + text +
                                                    R"("}]}])"));
      if (decoded.empty()) {
        EXPECT_FALSE(rules.has_value()) << text;
        continue;
      }
      ASSERT_TRUE(rules.has_value()) << text << ": " << rules.error().Text();
      std::string want = std::string(offset, 'a') + decoded + "bcdefghij";
      EXPECT_EQ(rules->at(0).alias, want) << text;
      EXPECT_EQ(rules->at(0).filter.at(0).value, Value::Text(want)) << text;
    }
  }
}

TEST(TextDecodeTest, FailuresNameTheFaultAndItsPlace) {
  const std::string kSyntax = "rule_group: invalid JSON: ";
  const std::string kParse = kSyntax + "json: parse error at line 1, column ";
  const std::string kTooDeep = kSyntax + "json: nesting deeper than 512 levels";
  struct Case {
    std::string text;
    std::string want;  // the start of the failure text
  };
  const std::vector<Case> cases = {
      {"", kSyntax + "unexpected EOF"},
      {"   ", kSyntax + "unexpected EOF"},
      {"[", kSyntax + "unexpected EOF"},
      {"[] x", kParse + "4: invalid character 'x' after the top-level value"},
      {"[]]", kParse + "3: invalid character ']' after the top-level value"},
      {"[{},]", kParse + "5: invalid character ']' looking for the beginning of a value"},
      {"[{\"alias\": \"a\",}]",
       kParse + "16: invalid character '}' looking for the beginning of an object key"},
      {"{}", "rule_group: expected an array, got an object"},
      {"1", "rule_group: expected an array, got a number"},
      {"[1]", "rule_group[0]: expected an object, got a number"},
      {R"([{"alias" "a"}])", kParse + "11: invalid character '\"' after an object key"},
      {R"([{alias: "a"}])", kParse + "3: invalid character 'a'"},
      {R"([{"alias": 'a'}])", kParse + "12: invalid character '\''"},
      {R"([{"alias": "a"} /* comment */])", kParse + "17: invalid character '/' after an array item"},
      {"[{\"alias\": \"a\x01\"}]", kParse + "14: invalid character 0x01 in a string"},
      {R"([{"alias": "\x"}])", kParse + "14: invalid character 'x' in a string escape"},
      {R"([{"alias": "\u12"}])", kParse + "17: invalid character '\"' in a \\u escape"},
      {R"([{"unknown": "\q"}])", kParse},
      {R"([{"unknown": [1, 2}])", kParse + "19: invalid character '}' after an array item"},
      {R"([{"unknown": {"a" 1}}])", kParse + "19: invalid character '1' after an object key"},
      {R"([{"unknown": tru}])", kParse},
      {R"([{"limit": 01}])", kParse + "13: invalid character '1' after an object member"},
      {R"([{"limit": 1.}])", kParse + "14: invalid character '}' after the decimal point"},
      {R"([{"limit": .5}])", kParse + "12: invalid character '.'"},
      {R"([{"limit": -}])", kParse + "13: invalid character '}' in a number"},
      {R"([{"limit": 1e}])", kParse + "14: invalid character '}' in the exponent"},
      {R"([{"limit": +1}])", kParse + "12: invalid character '+'"},
      {R"([{"filter": [{"value": nul}]}])", kParse},
      {R"([{"limit": 1.0}])", "rule_group[0].limit: expected an integer, got a fraction"},
      {R"([{"limit": -0.0}])", "rule_group[0].limit: expected an integer, got a fraction"},
      {R"([{"limit": 1e2}])", "rule_group[0].limit: expected an integer, got a fraction"},
      {R"([{"limit": 9223372036854775808}])",
       "rule_group[0].limit: number out of range for a signed 64-bit integer"},
      {R"([{"limit": -9223372036854775809}])",
       "rule_group[0].limit: expected an integer, got a fraction"},
      {R"([{"filter": [{"value": 1e400}]}])",
       "rule_group[0].filter[0].value: number out of range for a 64-bit float"},
      {R"([{"filter": [{"value": [1, -1e400]}]}])",
       "rule_group[0].filter[0].value[1]: number out of range for a 64-bit float"},
      {R"([{"filter": [{"value": {"b": [1, 2e999]}}]}])",
       "rule_group[0].filter[0].value.b[1]: number out of range for a 64-bit float"},
      // The first failure in the text is the one named, and a syntax error anywhere wins.
      {R"([{"limit": "x", "alias": 1}])",
       "rule_group[0].limit: expected an integer, got a string"},
      {R"([{"alias": "a"}, {"select": [1]}])",
       "rule_group[1].select[0]: expected a string, got a number"},
      {R"([{"sort": [{"direction": "1"}]}])",
       "rule_group[0].sort[0].direction: expected an integer, got a string"},
      {R"([{"with": [{"columns": [{"as": 2}]}]}])",
       "rule_group[0].with[0].columns[0].as: expected a string, got a number"},
      {R"([{"join_type": ["LEFT"]}])", "rule_group[0].join_type: expected a string, got an array"},
      {R"([{"join_type": true}])", "rule_group[0].join_type: expected a string, got a boolean"},
      {R"([{"filter": [{"child": {}}]}])",
       "rule_group[0].filter[0].child: expected an array, got an object"},
      {R"([{"filter": [{"value": {"b": [1, {}], "a": "\q"}}]}])", kParse},
      {R"([{"limit": "x"}, {"alias": "a"])", kParse},
      {"[{\"limit\": \"x\"}, " + Nested("[", "", "]", 100) + "]",
       "rule_group[0].limit: expected an integer, got a string"},
      // Nesting past the limit, wherever it is, and however much deeper.
      {R"([{"filter": )" + Nested(R"([{"child": )", "null", "}]", 1500) + "}]", kTooDeep},
      {R"([{"filter": [{"value": )" + Nested("[", "1", "]", 2000) + "}]}]", kTooDeep},
      {"[{\"unknown\": " + Nested("[", "1", "]", 5000) + "}, {\"limit\": \"x\"}]", kTooDeep},
      {"[{\"limit\": \"x\", \"unknown\": " + Nested("{\"a\":", "1", "}", 100000) + "}]", kTooDeep},
  };
  for (const Case& c : cases) {
    auto rules = DecodeRuleGroup(std::string_view(c.text));
    ASSERT_FALSE(rules.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(rules.error().Text().substr(0, c.want.size()), c.want) << c.text.substr(0, 80);
  }
}

// The deepest filter tree and filter value the reader lets through are walked by everything
// after it (conversion, the query build, copies, destruction) without trouble: the reader's
// bound is what bounds their recursion.
TEST(TextDecodeTest, TheDeepestAcceptedRuleGroupBuildsItsQuery) {
  // Two levels per filter (its list and its object) below the group and the rule: a tree 255
  // filters deep reaches the limit of 512.
  std::string children = R"([{"table_name": ["t"], "filter": )" +
                         Nested(R"([{"name": "a", "action": "EQ", "value": 1, "child": )", "null",
                                "}]", 255) +
                         "}]";
  auto rules = DecodeRuleGroup(std::string_view(children));
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  auto deeper = DecodeRuleGroup(std::string_view(
      R"([{"table_name": ["t"], "filter": )" +
      Nested(R"([{"name": "a", "action": "EQ", "value": 1, "child": )", "null", "}]", 256) +
      "}]"));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().Text(), "rule_group: invalid JSON: json: nesting deeper than 512 levels");

  std::vector<Rule> copy = *rules;
  EXPECT_TRUE(copy == *rules);
  auto model = common::ReqRuleGroupToRuleGroup(*rules);
  auto sql = builder::BuildAggregate("vertica", model).ToSQL();
  ASSERT_TRUE(sql.has_value()) << sql.error().Text();
  EXPECT_NE(sql->find("\"a\" = 1"), std::string::npos) << sql->substr(0, 300);

  auto values = DecodeRuleGroup(std::string_view(
      R"([{"table_name": ["t"], "filter": [{"name": "a", "action": "IN", "value": )" +
      Nested("[", "1", "]", 508) + "}]}]"));
  EXPECT_FALSE(DecodeRuleGroup(std::string_view(
      R"([{"table_name": ["t"], "filter": [{"name": "a", "action": "IN", "value": )" +
      Nested("[", "1", "]", 509) + "}]}]")));
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  std::string text;
  AppendDefaultTextForm(text, values->at(0).filter.at(0).value);
  EXPECT_EQ(text, Nested("[", "1", "]", 508));
  auto value_sql = builder::BuildAggregate("vertica", common::ReqRuleGroupToRuleGroup(*values)).ToSQL();
  (void)value_sql;  // a nested list is refused or rendered; either way without trouble
}

// The integer -0 keeps its sign, whatever the letter case of its key.
TEST(TextDecodeTest, MinusZeroKeepsItsSignEitherWay) {
  for (const char* text : {R"([{"filter": [{"value": -0}]}])", R"([{"filter": [{"VALUE": -0}]}])",
                           R"([{"filter": [{"value": -0.0e0}]}])"}) {
    auto rules = DecodeRuleGroup(std::string_view(text));
    ASSERT_TRUE(rules.has_value()) << text;
    EXPECT_EQ(ValueTexts(*rules), "-0;") << text;
  }
  // Inside strings the same characters stay as they are.
  auto quoted = DecodeRuleGroup(std::string_view(R"([{"filter": [{"VALUE": "a-0b"}]}])"));
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(ValueTexts(*quoted), "a-0b;");
}

}  // namespace
}  // namespace sqlbuild::types
