// Decoding of rule groups from JSON and their conversion to the builder's rule model.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild {
namespace {

// A failed decode is recorded but does not stop the test: the caller gets an empty list, so
// callers check the size before they index. The streamed error text is evaluated only when the
// expectation fails, which is what makes calling error() here valid.
std::vector<types::Rule> Decode(std::string_view text) {
  auto rules = types::DecodeRuleGroup(text);
  EXPECT_TRUE(rules.has_value()) << rules.error().Text();
  return rules.value_or(std::vector<types::Rule>{});
}

// Expects exactly one rule. With an empty list it returns a default rule, because front() on an
// empty vector is undefined; the member checks then fail one by one instead of crashing the run.
types::Rule DecodeOne(std::string_view text) {
  auto rules = Decode(text);
  EXPECT_EQ(rules.size(), 1u);
  return rules.empty() ? types::Rule{} : rules.front();
}

// Scalars use values that differ from their defaults (direction 2, limit 10, offset 20), so a
// member that was skipped would show up. The "unknown" key holds an object and must be passed over
// without an error.
TEST(RuleDecodeTest, ReadsEveryMember) {
  types::Rule r = DecodeOne(R"([{
    "table_name": ["public", "sales"], "from_query": "SELECT 1", "alias": "s",
    "foreign_key": ["code"], "join_table": ["public", "regions"], "join_column": ["region"],
    "join_type": "LEFT",
    "with": [{"alias": "recent", "table_name": "public.sales_2024", "query": "q",
              "columns": [{"name": "a", "as": "b"}]}],
    "group": ["region"],
    "column": [{"name": "amount", "as": "total", "fun": "SUM"}],
    "sort": [{"name": "amount", "direction": 2}],
    "filter": [{"name": "amount", "action": "GT", "value": 100, "logical": "or",
                "group_uid": "g1", "table_name": "public.sales",
                "child": [{"name": "x", "action": "EQ", "value": "y"}]}],
    "select": ["region", "total"], "limit": 10, "offset": 20, "unknown": {"ignored": true}
  }])");
  // The extra parentheses around the expected vector are needed: without them the preprocessor
  // would split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(r.table_name, (std::vector<std::string>{"public", "sales"}));
  EXPECT_EQ(r.from_query, "SELECT 1");
  EXPECT_EQ(r.alias, "s");
  // The member is optional, and comparing it with a plain vector is false when it is unset, so
  // this checks presence and content together. The same goes for the join members, limit and
  // offset.
  EXPECT_EQ(r.foreign_key, (std::vector<std::string>{"code"}));
  EXPECT_EQ(r.join_table, (std::vector<std::string>{"public", "regions"}));
  EXPECT_EQ(r.join_column, (std::vector<std::string>{"region"}));
  EXPECT_EQ(r.join_type, "LEFT");
  // The size is asserted, not just expected, so that a wrong count ends the test before with[0] is
  // read out of bounds.
  ASSERT_EQ(r.with.size(), 1u);
  EXPECT_EQ(r.with[0].alias, "recent");
  EXPECT_EQ(r.with[0].table_name, "public.sales_2024");
  EXPECT_EQ(r.with[0].query, "q");
  ASSERT_EQ(r.with[0].columns.size(), 1u);
  EXPECT_EQ(r.with[0].columns[0].as, "b");
  EXPECT_EQ(r.group, (std::vector<std::string>{"region"}));
  ASSERT_EQ(r.column.size(), 1u);
  EXPECT_EQ(r.column[0].fun, "SUM");
  EXPECT_EQ(r.column[0].as, "total");
  ASSERT_EQ(r.sort.size(), 1u);
  EXPECT_EQ(r.sort[0].direction, 2);
  ASSERT_EQ(r.filter.size(), 1u);
  // Filter values hold numbers as floats even when the JSON writes an integer, so 100 becomes
  // Float(100), while limit and offset below are read as integers.
  EXPECT_EQ(r.filter[0].value, Value::Float(100));
  EXPECT_EQ(r.filter[0].logical, "or");
  EXPECT_EQ(r.filter[0].group_uid, "g1");
  EXPECT_EQ(r.filter[0].table_name, "public.sales");
  ASSERT_EQ(r.filter[0].child.size(), 1u);
  EXPECT_EQ(r.filter[0].child[0].value, Value::Text("y"));
  EXPECT_EQ(r.select, (std::vector<std::string>{"region", "total"}));
  EXPECT_EQ(r.limit, 10);
  EXPECT_EQ(r.offset, 20);
}

// Three spellings of "alias" compete and the exact one stands in the middle, so neither "first key
// wins" nor "last key wins" would give "exact".
TEST(RuleDecodeTest, KeysMatchWithoutLetterCaseExactMatchPreferred) {
  types::Rule r = DecodeOne(R"([{"TABLE_NAME": ["t"], "Alias": "a", "alias": "exact",
                                 "ALIAS": "other", "Column": [{"NAME": "n", "As": "x"}]}])");
  EXPECT_EQ(r.table_name, (std::vector<std::string>{"t"}));
  EXPECT_EQ(r.alias, "exact");
  ASSERT_EQ(r.column.size(), 1u);
  EXPECT_EQ(r.column[0].name, "n");
  EXPECT_EQ(r.column[0].as, "x");
}

// An absent key and an explicit null both leave the optional unset, while "", [] and 0 set it. A
// limit of 0 is therefore a given limit, not a missing one.
TEST(RuleDecodeTest, AbsentNullAndEmptyStayApartWhereTheyMatter) {
  struct Case {
    std::string json;
    bool join_type, foreign_key, join_table, join_column, limit, offset;
  };
  const std::vector<Case> cases = {
      {R"({})", false, false, false, false, false, false},
      {R"({"join_type": null, "foreign_key": null, "join_table": null, "join_column": null,
           "limit": null, "offset": null})",
       false, false, false, false, false, false},
      {R"({"join_type": "", "foreign_key": [], "join_table": [], "join_column": [],
           "limit": 0, "offset": 0})",
       true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    types::Rule r = DecodeOne("[" + c.json + "]");
    EXPECT_EQ(r.join_type.has_value(), c.join_type) << c.json;
    EXPECT_EQ(r.foreign_key.has_value(), c.foreign_key) << c.json;
    EXPECT_EQ(r.join_table.has_value(), c.join_table) << c.json;
    EXPECT_EQ(r.join_column.has_value(), c.join_column) << c.json;
    EXPECT_EQ(r.limit.has_value(), c.limit) << c.json;
    EXPECT_EQ(r.offset.has_value(), c.offset) << c.json;
    // Only the last case sets join_column; the guard keeps the other two from dereferencing an
    // unset optional.
    if (c.join_column) {
      EXPECT_TRUE(r.join_column->empty());
    }
  }
}

// A null list element is kept as a default entry instead of being dropped, so positions hold:
// [null, "t"] gives {"", "t"}, and a null rule still counts as rules[0].
TEST(RuleDecodeTest, NullsGiveZeroValues) {
  auto rules = Decode(R"([null, {"alias": null, "table_name": [null, "t"], "direction": null,
                                "sort": [{"name": "a", "direction": null}, null]}])");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_TRUE(rules[0].table_name.empty());
  EXPECT_EQ(rules[1].alias, "");
  EXPECT_EQ(rules[1].table_name, (std::vector<std::string>{"", "t"}));
  ASSERT_EQ(rules[1].sort.size(), 2u);
  EXPECT_EQ(rules[1].sort[0].direction, 0);
  EXPECT_EQ(rules[1].sort[1].name, "");
  // A null document is accepted as an empty group, the same result as [].
  EXPECT_TRUE(Decode("null").empty());
  EXPECT_TRUE(Decode("[]").empty());
}

// Numbers are always expected as floats here, so 18446744073709551615, which is beyond a signed
// 64-bit integer, is accepted. Lists keep their order and nested kinds. The object is written with
// "b" first but expected with "a" first, so the order of its keys must not matter.
TEST(RuleDecodeTest, FilterValuesKeepTheirKind) {
  struct Case {
    std::string json;
    Value want;
  };
  const std::vector<Case> cases = {
      {"null", Value::Null()},
      {"100", Value::Float(100)},
      {"-3", Value::Float(-3)},
      {"18446744073709551615", Value::Float(18446744073709551615.0)},
      {"0.1", Value::Float(0.1)},
      {"1e21", Value::Float(1e21)},
      {"true", Value::Bool(true)},
      {R"("north")", Value::Text("north")},
      {R"(["a", 1, null, [false]])", Value::List({Value::Text("a"), Value::Float(1), Value::Null(),
                                                  Value::List({Value::Bool(false)})})},
      {R"({"b": 2, "a": [1]})",
       Value::Object({{"a", Value::List({Value::Float(1)})}, {"b", Value::Float(2)}})},
  };
  for (const auto& c : cases) {
    types::Rule r = DecodeOne(R"([{"filter": [{"value": )" + c.json + "}]}]");
    ASSERT_EQ(r.filter.size(), 1u) << c.json;
    EXPECT_EQ(r.filter[0].value, c.want) << c.json;
  }
}

// The path in an error starts at rule_group and adds [index] for list elements and .name for
// members: a bad "fun" in the first column of the second rule gives rule_group[1].column[0].fun.
// Integer members refuse 1.0 as well as 1.5, and 9223372036854775808 is one above the largest
// signed 64-bit value.
TEST(RuleDecodeTest, WrongTypesAreRejectedWithTheirPlace) {
  struct Case {
    std::string json;
    std::string want;  // the error text
  };
  const std::vector<Case> cases = {
      {R"({"rules": []})", "rule_group: expected an array, got an object"},
      {R"([1])", "rule_group[0]: expected an object, got a number"},
      {R"([{"limit": "10"}])", "rule_group[0].limit: expected an integer, got a string"},
      {R"([{"limit": 1.5}])", "rule_group[0].limit: expected an integer, got a fraction"},
      {R"([{"offset": 1.0}])", "rule_group[0].offset: expected an integer, got a fraction"},
      {R"([{"limit": 9223372036854775808}])",
       "rule_group[0].limit: number out of range for a signed 64-bit integer"},
      {R"([{"table_name": "public.sales"}])",
       "rule_group[0].table_name: expected an array, got a string"},
      {R"([{"table_name": ["public", 1]}])",
       "rule_group[0].table_name[1]: expected a string, got a number"},
      {R"([{"join_type": true}])", "rule_group[0].join_type: expected a string, got a boolean"},
      {R"([{}, {"column": [{"name": "a", "fun": 1}]}])",
       "rule_group[1].column[0].fun: expected a string, got a number"},
      {R"([{"sort": [{"direction": "1"}]}])",
       "rule_group[0].sort[0].direction: expected an integer, got a string"},
      {R"([{"filter": [{"child": [{"name": ["x"]}]}]}])",
       "rule_group[0].filter[0].child[0].name: expected a string, got an array"},
      {R"([{"with": [{"columns": {}}]}])",
       "rule_group[0].with[0].columns: expected an array, got an object"},
      {R"([{"select": [{}]}])", "rule_group[0].select[0]: expected a string, got an object"},
  };
  for (const auto& c : cases) {
    auto rules = types::DecodeRuleGroup(std::string_view(c.json));
    // Must be an assertion, since error() may only be read when there is no value.
    ASSERT_FALSE(rules.has_value()) << c.json;
    EXPECT_EQ(rules.error().Text(), c.want) << c.json;
  }
}

TEST(RuleDecodeTest, InvalidJsonAndExcessiveNestingAreRejected) {
  auto broken = types::DecodeRuleGroup(std::string_view(R"([{"alias": )"));
  ASSERT_FALSE(broken.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix check; the parser's own
  // detail after the prefix is left open.
  EXPECT_EQ(broken.error().Text().rfind("rule_group: invalid JSON", 0), 0u);
  // 1e400 is well-formed JSON but exceeds the largest double, about 1.8e308, so the error names
  // the value's place instead of reporting invalid JSON.
  auto overflow = types::DecodeRuleGroup(std::string_view(R"([{"filter": [{"value": 1e400}]}])"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Text(),
            "rule_group[0].filter[0].value: number out of range for a 64-bit float");
  // A document built in code is decoded through its text, where a non-finite float is null.
  auto infinite = types::DecodeValue(nlohmann::json(std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(infinite.has_value());
  EXPECT_TRUE(infinite->IsNull());

  // Each step of depth adds an array and an object: depth 2 gives [{"filter": [{"child":
  // [{"child": null}]}]}]. With the outer pair, depth 100 makes 202 JSON levels, under the limit
  // of 512, and depth 5000 makes 10002.
  auto nested_filters = [](int depth) {
    std::string json = R"([{"filter": )";
    for (int i = 0; i < depth; ++i) json += R"([{"child": )";
    json += "null";
    for (int i = 0; i < depth; ++i) json += "}]";
    return json + "}]";
  };
  EXPECT_TRUE(types::DecodeRuleGroup(std::string_view(nested_filters(100))).has_value());
  auto too_deep = types::DecodeRuleGroup(std::string_view(nested_filters(5000)));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Text(), "rule_group: invalid JSON: json: nesting deeper than 512 levels");

  // The limit must also hold inside a filter value, which may be an arbitrary list. Unbounded
  // recursion over 100000 arrays could exhaust the stack.
  std::string deep_value =
      R"([{"filter": [{"value": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}]";
  EXPECT_FALSE(types::DecodeRuleGroup(std::string_view(deep_value)).has_value());
}

// The difference between unset and empty must survive the conversion: the null join_type stays
// unset and the [] in join_column stays present but empty. A limit of -1 passes through unchanged.
TEST(RuleConversionTest, CopiesRulesDropsWithColumnsAndClearsSortFunction) {
  auto wire = Decode(R"([{
    "table_name": ["recent"], "join_type": null, "join_column": [],
    "with": [{"alias": "recent", "table_name": "public.sales", "columns": [{"name": "a"}]}],
    "sort": [{"name": "amount"}, {"name": "region", "direction": 1}],
    "column": [{"name": "amount", "as": "total", "fun": "SUM"}],
    "limit": -1
  }, {"table_name": ["other", "t"]}])");
  auto rules = common::ReqRuleGroupToRuleGroup(wire);
  ASSERT_EQ(rules.size(), 2u);
  const common::Rule& r = rules[0];
  EXPECT_EQ(r.table_name, (std::vector<std::string>{"recent"}));
  EXPECT_FALSE(r.join_type.has_value());
  ASSERT_TRUE(r.join_column.has_value());
  EXPECT_TRUE(r.join_column->empty());
  EXPECT_FALSE(r.foreign_key.has_value());
  ASSERT_EQ(r.with.size(), 1u);
  EXPECT_EQ(r.with[0].alias, "recent");
  EXPECT_EQ(r.with[0].table_name, "public.sales");
  // The wire rule did have one column here, so an empty list shows that the conversion left it
  // out.
  EXPECT_TRUE(r.with[0].columns.empty());
  ASSERT_EQ(r.sort.size(), 2u);
  EXPECT_EQ(r.sort[0].direction, 0);
  EXPECT_EQ(r.sort[0].agg_fn, "");
  EXPECT_EQ(r.sort[1].direction, 1);
  ASSERT_EQ(r.column.size(), 1u);
  EXPECT_EQ(r.column[0].fun, "SUM");
  EXPECT_EQ(r.limit, -1);
  EXPECT_FALSE(r.offset.has_value());
  EXPECT_EQ(rules[1].table_name, (std::vector<std::string>{"other", "t"}));
  EXPECT_TRUE(common::ReqRuleGroupToRuleGroup({}).empty());
}

// Each node has its own group_uid, so a node that was moved, merged or flattened would show up as
// an id in the wrong place.
TEST(RuleConversionTest, FilterTreesKeepShapeAndGroupIds) {
  auto wire = Decode(R"([{"filter": [
    {"group_uid": "g1", "logical": "OR", "child": [
      {"group_uid": "g2", "child": [
        {"group_uid": "g3", "name": "c", "table_name": "t", "action": "EQ", "value": [1, "x"]}
      ]},
      {"group_uid": "g2b", "name": "d", "action": "GT", "value": 2}
    ]},
    {"group_uid": "g4", "name": "e", "action": "LT", "value": null}
  ]}])");
  auto rules = common::ReqRuleGroupToRuleGroup(wire);
  ASSERT_EQ(rules.size(), 1u);
  const auto& f = rules[0].filter;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].group_uid, "g1");
  EXPECT_EQ(f[0].logical, "OR");
  ASSERT_EQ(f[0].child.size(), 2u);
  EXPECT_EQ(f[0].child[0].group_uid, "g2");
  ASSERT_EQ(f[0].child[0].child.size(), 1u);
  // The path follows g1, then g2, then g3, the third level down, to show that the conversion
  // descends past the direct children. The reference points into rules, which must stay alive and
  // unchanged while it is used.
  const common::RuleFilter& leaf = f[0].child[0].child[0];
  EXPECT_EQ(leaf.group_uid, "g3");
  EXPECT_EQ(leaf.name, "c");
  EXPECT_EQ(leaf.table_name, "t");
  EXPECT_EQ(leaf.action, "EQ");
  EXPECT_EQ(leaf.value, Value::List({Value::Float(1), Value::Text("x")}));
  EXPECT_TRUE(leaf.child.empty());
  EXPECT_EQ(f[0].child[1].group_uid, "g2b");
  EXPECT_EQ(f[1].group_uid, "g4");
  EXPECT_TRUE(f[1].value.IsNull());
}

}  // namespace
}  // namespace sqlbuild
