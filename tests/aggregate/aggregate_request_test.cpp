// Reading the aggregate requests: one binder for the whole body, the rule group read on the same
// pass over the text.
#include "json/codec.h"
#include "plugin/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {


// Feeds JSON bodies to json::Unmarshal and checks either the request it fills or the text of the
// error it returns. One test reads a full body built around the shared rule text, a table of short
// bodies pins key matching and failure texts, and the last covers filter values and the nesting
// limit. Bodies are raw strings, so a backslash in them is a JSON escape: the doubled one in the
// filter value decodes to a single backslash.
const std::string kRules = R"([{"table_name": ["agg", "sales"], "alias": "s",
  "column": [{"name": "amount", "as": "total", "fun": "SUM"}], "group": ["region"],
  "filter": [{"table_name": "s", "name": "note", "action": "EQ", "value": "O'Brien \\ ;--",
              "logical": "or"},
             {"child": [{"name": "qty", "action": "IN", "value": [1, null, "x", true]}]}],
  "join_column": [], "limit": 10, "offset": null}])";

TEST(AggregateRequestDecode, ReadsTheUsualBody) {
  // The unknown key "extra" sits before the rule group, so its nested value has to be skipped
  // without losing the place in the text.
  const std::string body =
      R"({"connect_fields": [{"name": "host", "value": "h"}], "extra": {"a": [1]},
    "rule_group": )" +
      kRules + "}";
  plugin::GetAggregateRequest req;
  core::Error err = json::Unmarshal(body, req);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(req.ConnectFields.has_value());
  EXPECT_EQ(req.ConnectFields->at(0).Value, "h");
  ASSERT_TRUE(req.RuleGroup.has_value());
  const auto& rule = req.RuleGroup->front();
  EXPECT_EQ(rule.filter[0].value, sqlbuild::Value::Text("O'Brien \\ ;--"));
  ASSERT_EQ(rule.filter[1].child.size(), 1u);
  // Inside a list the JSON integer 1 becomes a float value and null a default-constructed one, so
  // the four elements keep their order and count.
  EXPECT_EQ(rule.filter[1].child[0].value,
            sqlbuild::Value::List({sqlbuild::Value::Float(1), sqlbuild::Value(),
                                   sqlbuild::Value::Text("x"), sqlbuild::Value::Bool(true)}));
  EXPECT_EQ(rule.limit, 10);
  // An explicit null reads the same as a key that is not there, as join_type shows below; the
  // empty join list differs from both.
  EXPECT_FALSE(rule.offset.has_value());
  ASSERT_TRUE(rule.join_column.has_value()) << "an empty join list stays present";
  EXPECT_TRUE(rule.join_column->empty());
  EXPECT_FALSE(rule.join_type.has_value());
}

// Each body once through the binder: the limit of the first rule it gives, or its failure.
TEST(AggregateRequestDecode, BodiesGiveOneAnswer) {
  // A non-empty failure means the body must be refused. With an empty failure, a set limit is
  // compared with the first rule, and an unset one means the rule group itself must be absent.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::int64_t> limit;  // of the first rule, when the body binds
    std::string failure;                // the start of the failure text, when it does not
  };
  // Key matching differs by level. In the body the later spelling wins, so "rule_group" with 1 and
  // then "Rule_Group" with 2 gives 2; inside a rule the exact key wins even when the variant
  // follows, so 1 stays. A type error does not end the reading at once, since a later syntax error
  // replaces it.
  const std::vector<Case> cases = {
      {"keys in another letter case",
       R"({"Connect_Fields": [{"NAME": "host", "Value": "h"}], "RULE_GROUP": [{"LIMIT": 4}]})",
       4, ""},
      {"the later of an exact key and a case variant",
       R"({"rule_group": [{"limit": 1}], "Rule_Group": [{"limit": 2}]})", 2, ""},
      {"repeated key: the last one", R"({"rule_group": [{"limit": 1}], "rule_group": [{"limit": 2}]})",
       2, ""},
      {"inside a rule the exact key wins", R"({"rule_group": [{"limit": 1, "Limit": 2}]})", 1, ""},
      {"rule group null", R"({"connect_fields": null, "rule_group": null})", std::nullopt, ""},
      {"escaped texts", R"({"rule_group": [{"table_name": ["\u0061gg", "s\"t"], "limit": 0}]})", 0,
       ""},
      {"string where an integer belongs", R"({"rule_group": [{"limit": "10"}]})", std::nullopt,
       "rule_group[0].limit: expected an integer, got a string"},
      {"fraction where an integer belongs", R"({"rule_group": [{"offset": 1.5}]})", std::nullopt,
       "rule_group[0].offset: expected an integer, got a fraction"},
      {"minus zero written as a fraction", R"({"rule_group": [{"limit": -0.0}]})", std::nullopt,
       "rule_group[0].limit: expected an integer, got a fraction"},
      {"minus zero as an integer", R"({"rule_group": [{"limit": -0}]})", 0, ""},
      {"rule group not a list", R"({"rule_group": {"table_name": ["t"]}})", std::nullopt,
       "rule_group: expected an array, got an object"},
      {"connect field value a number", R"({"connect_fields": [{"name": "port", "value": 5433}]})",
       std::nullopt,
       "json: cannot unmarshal number 5433 into field FieldValue.connect_fields.value of type "
       "string"},
      {"body not an object", "[1, 2]", std::nullopt,
       "json: cannot unmarshal array into value of type GetAggregateRequest"},
      {"empty body", "", std::nullopt, "EOF"},
      {"broken body", R"({"rule_group": [{"limit": 1})", std::nullopt, "unexpected EOF"},
      {"a syntax error after a type error is the failure",
       R"({"rule_group": [{"limit": "x"}], "a": tru})", std::nullopt, "json: parse error"},
      {"text after the body", R"({"rule_group": []} trailing)", std::nullopt,
       "json: parse error at line 1, column 20: invalid character 't' after the top-level value"},
      {"a second value after the body", R"({"rule_group": []} {})", std::nullopt,
       "json: parse error"},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps fields bound by one body from showing up in the next.
    plugin::GetAggregateRequest req;
    core::Error err = json::Unmarshal(c.body, req);
    if (!c.failure.empty()) {
      ASSERT_TRUE(err) << c.name;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the result is 0 or npos.
      EXPECT_EQ(err.Text().rfind(c.failure, 0), 0u) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // This tests presence, not the number, so the cases expecting a limit of 0 are compared too.
    if (c.limit) {
      ASSERT_TRUE(req.RuleGroup.has_value() && !req.RuleGroup->empty()) << c.name;
      EXPECT_EQ(req.RuleGroup->front().limit, c.limit) << c.name;
    } else {
      // Reached only by the body whose rule group is null.
      EXPECT_FALSE(req.RuleGroup.has_value()) << c.name;
    }
  }
}

TEST(AggregateRequestDecode, FilterValuesKeepTheirFormAndNestingIsBounded) {
  plugin::CountAggregateRequest count;
  ASSERT_FALSE(json::Unmarshal(
      R"({"rule_group": [{"offset": 3, "filter": [{"value": -0}, {"value": "\ud800x"}]}]})",
      count));
  const auto& filters = count.RuleGroup->at(0).filter;
  EXPECT_EQ(count.RuleGroup->at(0).offset, 3);
  ASSERT_EQ(filters.size(), 2u);
  ASSERT_EQ(filters[0].value.kind(), sqlbuild::Value::Kind::kFloat);
  // Minus zero compares equal to zero, so only the sign bit can show that the sign survived; a
  // limit of -0 reads as plain 0.
  EXPECT_TRUE(std::signbit(filters[0].value.AsFloat())) << "-0 keeps its sign";
  // The three bytes are U+FFFD in UTF-8. The hex escape ends before the x because x is not a hex
  // digit.
  EXPECT_EQ(filters[1].value, sqlbuild::Value::Text("\xef\xbf\xbdx"));

  // Deep nesting in each place a rule group can hold it: refused, never walked by recursion.
  const std::string deep(100000, '[');
  // No body is ever closed, so the depth error has to come while the brackets are still opening,
  // before the end of the text could be reported. The last one alternates objects and arrays
  // through "child", two levels a turn, about 80000 in all.
  const std::vector<std::string> bodies = {
      R"({"connect_fields":[],"rule_group":)" + deep,
      R"({"rule_group":[{"filter":[{"value":)" + deep,
      R"({"rule_group":[{"unknown":)" + deep,
      R"({"rule_group":[{"filter":[)" + [] {
        std::string s;
        for (int i = 0; i < 40000; ++i) s += R"({"child":[)";
        return s;
      }(),
  };
  for (const std::string& body : bodies) {
    plugin::GetAggregateRequest req;
    core::Error err = json::Unmarshal(body, req);
    ASSERT_TRUE(err);
    // The bodies run to 100000 characters and more, so a failure prints just the first 40, enough
    // to tell them apart.
    EXPECT_EQ(err.Text(), "json: nesting deeper than 512 levels") << body.substr(0, 40);
  }
}

}  // namespace
