// Decoding a rule group from its text must give what decoding the parsed document gives: the
// same rules, or the same failure text, whichever way the text is read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sqlbuild/wire_rule.h"

namespace sqlbuild::types {
namespace {

core::Result<std::vector<Rule>> DecodeThroughDocument(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = ParseRuleGroupText(text);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail("rule_group: invalid JSON: " + std::string(e.what()));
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

void ExpectSameAsDocument(const std::string& text, bool want_ok) {
  auto direct = DecodeRuleGroup(std::string_view(text));
  auto document = DecodeThroughDocument(text);
  ASSERT_EQ(direct.has_value(), document.has_value()) << text;
  EXPECT_EQ(direct.has_value(), want_ok) << text;
  if (direct) {
    EXPECT_TRUE(*direct == *document) << text;
    EXPECT_EQ(ValueTexts(*direct), ValueTexts(*document)) << text;
  } else {
    EXPECT_EQ(direct.error().Text(), document.error().Text()) << text;
  }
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
      // -0 where an integer is read is 0 on both paths (an upper-case key takes the second).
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
      // Letter case and repeated keys: exact matches win, the last of equal keys wins.
      R"([{"TABLE_NAME": ["t"], "Alias": "a", "alias": "exact", "ALIAS": "other"}])",
      R"([{"alias": "first", "alias": "second"}])",
      R"([{"limit": "not a number", "limit": 5}])",
      R"([{"column": [{"NAME": "n", "name": "exact", "Fun": "SUM"}]}])",
      // Deep filter trees are fine up to the nesting limit.
      R"([{"filter": )" + Nested(R"([{"child": )", "null", "}]", 100) + "}]",
      R"([{"filter": [{"value": )" + Nested("[", "1", "]", 500) + "}]}]",
      "\xEF\xBB\xBF[]",
  };
  for (const std::string& text : cases) ExpectSameAsDocument(text, true);
}

// Strings are scanned several bytes at a time: put each kind of special byte at every offset
// of a block, in names (quoted back into the rule) and in values.
TEST(TextDecodeTest, SpecialBytesAtEveryOffsetOfAString) {
  const std::vector<std::pair<std::string, bool>> specials = {
      {"\\\"", true},         {"\\\\", true},    {"\\n", true},   {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true}, {"\x7F", true},    {"\x01", false}, {"\xC3", false},
      {"\xFF", false},        {"\\u0041", true}, {"\\x", false},
  };
  for (const auto& [special, valid] : specials) {
    for (int offset = 0; offset < 20; ++offset) {
      std::string text = std::string(offset, 'a') + special + "bcdefghij";
      ExpectSameAsDocument(
          R"([{"alias": ")" + text + R"(", "filter": [{"value": ")" + text + R"("}]}])", valid);
    }
  }
}

TEST(TextDecodeTest, FailuresReadTheSameAsThroughTheDocument) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "[",
      "[] x",
      "[]]",
      "[{},]",
      "[{\"alias\": \"a\",}]",
      "{}",
      "1",
      "[1]",
      R"([{"alias" "a"}])",
      R"([{alias: "a"}])",
      R"([{"alias": 'a'}])",
      R"([{"alias": "a"} /* comment */])",
      "[{\"alias\": \"a\x01\"}]",
      "[{\"alias\": \"\xC0\xAF\"}]",
      "[{\"alias\": \"\xED\xA0\x80\"}]",
      "[{\"alias\": \"\xF4\x90\x80\x80\"}]",
      "[{\"alias\": \"\xE2\x82\"}]",
      R"([{"alias": "\x"}])",
      R"([{"alias": "\ud800"}])",
      R"([{"alias": "\u12"}])",
      R"([{"unknown": "\q"}])",
      R"([{"unknown": [1, 2}])",
      R"([{"unknown": {"a" 1}}])",
      R"([{"unknown": tru}])",
      R"([{"limit": 01}])",
      R"([{"limit": 1.}])",
      R"([{"limit": .5}])",
      R"([{"limit": -}])",
      R"([{"limit": 1e}])",
      R"([{"limit": +1}])",
      R"([{"limit": 1.0}])",
      R"([{"limit": 9223372036854775808}])",
      R"([{"limit": -9223372036854775809}])",
      R"([{"filter": [{"value": 1e400}]}])",
      R"([{"filter": [{"value": -1e400}]}])",
      R"([{"filter": [{"value": nul}]}])",
      // The first failure in key order, whatever order the text has.
      R"([{"limit": "x", "alias": 1}])",
      R"([{"Alias": 1, "alias": "exact"}])",
      R"([{"sort": [{"direction": "1"}]}, {"select": [1]}])",
      R"([{"with": [{"columns": [{"as": 2}]}]}])",
      R"([{"join_type": ["LEFT"]}])",
      R"([{"filter": [{"child": {}}]}])",
      R"([{"filter": [{"value": {"b": [1, {}], "a": "\q"}}]}])",
      R"([{"filter": )" + Nested(R"([{"child": )", "null", "}]", 1500) + "}]",
      R"([{"filter": [{"value": )" + Nested("[", "1", "]", 2000) + "}]}]",
      "[{\"unknown\": " + Nested("[", "1", "]", 5000) + "}, {\"limit\": \"x\"}]",
      "[{\"limit\": \"x\"}, " + Nested("[", "", "]", 100) + "]",
      R"([{"limit": "x"}, {"alias": "a"])",
  };
  for (const std::string& text : cases) ExpectSameAsDocument(text, false);
}

// The integer -0 keeps its sign on the direct path and on the document path alike (an
// upper-case key sends the text through the document).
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
