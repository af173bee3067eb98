// Aggregate and count queries built from rule groups, rendered to the exact SQL text.
#include "sqlbuild/aggregate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::builder {
namespace {

// A decoding error is recorded as a non-fatal failure and an empty group is returned, so the
// caller goes on. Its build then yields the "empty rule group" failure text, which shows up as a
// second mismatch for the same case.
std::vector<common::Rule> Rules(const std::string& json) {
  auto wire = types::DecodeRuleGroup(std::string_view(json));
  EXPECT_TRUE(wire.has_value()) << (wire ? "" : wire.error().Text());
  if (!wire) return {};
  return common::ReqRuleGroupToRuleGroup(*wire);
}

// Folds a failed build into a "<failed: ...>" string, so a table can hold expected SQL and
// expected errors in the same column and compare both with plain equality.
std::string Text(const SelectStatement& s) {
  auto sql = s.ToSQL();
  if (!sql) return "<failed: " + sql.error().Text() + ">";
  return *sql;
}

class AggregateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests in this fixture build with the name
  // "vertica", so the dialect has to be registered before any of them starts.
  static void SetUpTestSuite() { RegisterDialect("vertica"); }
};

struct Case {
  std::string name;
  std::string rules;      // JSON rule group
  std::string aggregate;  // BuildAggregate
  std::string count;      // BuildAggregateCount; not checked when empty
};

// Both statements are built from one decoded group, so the count check also relies on the first
// build leaving the rules as they were. EXPECT is used rather than ASSERT so that one bad case
// does not hide the ones after it.
void ExpectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto rules = Rules(c.rules);
    EXPECT_EQ(Text(BuildAggregate("vertica", rules)), c.aggregate) << c.name;
    if (!c.count.empty()) {
      EXPECT_EQ(Text(BuildAggregateCount("vertica", rules)), c.count) << c.name;
    }
  }
}

// The first rule gives the source table and the second is joined to it. The sort entry names the
// column "amount", not its alias "total", so the expected ORDER BY shows the translation from one
// to the other.
const std::string kSalesByRegion = R"([
  {"table_name": ["public", "sales"],
   "column": [{"name": "region", "as": "region"}, {"name": "amount", "as": "total", "fun": "SUM"}],
   "group": ["region"],
   "filter": [
     {"table_name": "public.sales", "name": "amount", "action": "GT", "value": 100,
      "logical": "and"},
     {"table_name": "public.sales", "name": "region", "action": "IN", "value": ["north", "south"]}
   ],
   "sort": [{"name": "amount", "direction": 2}], "limit": 10, "offset": 20},
  {"table_name": ["public", "regions"], "join_type": "LEFT", "foreign_key": ["code"],
   "join_table": ["public", "sales"], "join_column": ["region"],
   "column": [{"name": "manager", "as": "manager"}], "group": ["manager"]}
])";

// The inner statement shared by the aggregate and the count query. Select items and grouping are
// gathered from both rules in rule order, and the joined table's key stands on the left of the ON
// comparison. It holds no sorting or paging, since those belong to the outer statement, and it
// stops before the parenthesis that closes the subquery.
const std::string kSalesInner =
    R"(SELECT "public"."sales"."region" AS "region", SUM("public"."sales"."amount") AS "total", )"
    R"("public"."regions"."manager" AS "manager" FROM "public"."sales" LEFT JOIN )"
    R"("public"."regions" ON ("public"."regions"."code" = "public"."sales"."region") WHERE )"
    R"((("public"."sales"."amount" > 100) AND ("public"."sales"."region" IN ('north', 'south'))))"
    R"( GROUP BY "public"."sales"."region", "public"."regions"."manager")";

TEST_F(AggregateTest, WorkedExamples) {
  // The outer query selects by alias where there is one and sorts by "total" because "amount" was
  // given that alias. The count query wraps the same inner text but drops ORDER BY, LIMIT and
  // OFFSET, so it counts all groups and not one page of them. In the second case the WITH clause
  // goes in front of the whole statement, outside the subquery, for both queries.
  ExpectCases({
      {"two rules with join, filters, grouping, sort and paging", kSalesByRegion,
       R"(SELECT "region", "total", "manager" FROM ()" + kSalesInner +
           R"() AS "t1" ORDER BY "total" DESC LIMIT 10 OFFSET 20)",
       R"(SELECT COUNT(*) FROM ()" + kSalesInner + R"() AS "t1")"},
      {"common table expression with median and distinct count",
       R"([{"with": [{"alias": "recent", "table_name": "public.sales_2024"}],
            "table_name": ["recent"],
            "column": [{"name": "amount", "as": "med", "fun": "MEDIAN"},
                       {"name": "customer", "as": "buyers", "fun": "COUNT_DISTINCT"}]}])",
       R"(WITH recent AS (SELECT * FROM "public"."sales_2024") SELECT "med", "buyers" FROM )"
       R"((SELECT APPROXIMATE_MEDIAN("amount") AS "med", COUNT(DISTINCT "recent"."customer") AS )"
       R"("buyers" FROM "recent") AS "t1")",
       R"(WITH recent AS (SELECT * FROM "public"."sales_2024") SELECT COUNT(*) FROM )"
       R"((SELECT APPROXIMATE_MEDIAN("amount") AS "med", COUNT(DISTINCT "recent"."customer") AS )"
       R"("buyers" FROM "recent") AS "t1")"},
  });
}

TEST_F(AggregateTest, Sources) {
  // A from_query is used only when the rule also has an alias, as the first two cases show;
  // otherwise the table path is read. An alias takes over as the qualifier of select items, while
  // GROUP BY still writes the full path. With a three-part path, FROM quotes each part, but the
  // column is written as one quoted text, "db.public.sales.amount".
  ExpectCases({
      {"first rule with a query but no alias reads its table path",
       R"([{"table_name": ["public", "sales"], "from_query": "SELECT 1"}])",
       R"(SELECT * FROM (SELECT * FROM "public"."sales") AS "t1")",
       R"(SELECT COUNT(*) FROM (SELECT * FROM "public"."sales") AS "t1")"},
      {"first rule with a query and an alias reads the query",
       R"([{"table_name": ["public", "sales"], "from_query": "SELECT * FROM s WHERE x > 1",
            "alias": "q", "column": [{"name": "x"}]}])",
       R"(SELECT "x" FROM (SELECT "q"."x" FROM (SELECT * FROM s WHERE x > 1) AS "q") AS "t1")", ""},
      {"alias qualifies select items but grouping keeps the table path",
       R"([{"table_name": ["public", "sales"], "alias": "s",
            "column": [{"name": "region"}], "group": ["region"]}])",
       R"(SELECT "region" FROM (SELECT "s"."region" FROM "public"."sales" AS "s" GROUP BY )"
       R"("public"."sales"."region") AS "t1")",
       ""},
      {"three-part table path gives a whole-text column",
       R"([{"table_name": ["db", "public", "sales"], "column": [{"name": "amount"}]}])",
       R"(SELECT "amount" FROM (SELECT "db.public.sales.amount" FROM "db"."public"."sales") AS )"
       R"("t1")",
       ""},
      {"no select items anywhere", R"([{"table_name": ["t"]}])",
       R"(SELECT * FROM (SELECT * FROM "t") AS "t1")",
       R"(SELECT COUNT(*) FROM (SELECT * FROM "t") AS "t1")"},
  });
}

TEST_F(AggregateTest, Joins) {
  // The first rule selects only "a". Most joined rules below add no columns, so the outer list
  // stays the same and the cases differ just in the join text.
  const std::string first = R"({"table_name": ["public", "sales"], "column": [{"name": "a"}]})";
  auto joined = [&](const std::string& join_members) {
    return "[" + first + R"(, {"table_name": ["public", "regions"], )" + join_members + "}]";
  };
  // Stops right after the first table, so a case appends either a join or, where no join is
  // expected, just the closing parenthesis and the "t1" alias.
  const std::string head = R"(SELECT "a" FROM (SELECT "public"."sales"."a" FROM "public"."sales")";
  // Begins with the joined table and ends with two parentheses: the first closes the ON condition,
  // the second closes the subquery.
  const std::string on = R"( "public"."regions" ON ("public"."regions"."code" = )"
                         R"("public"."sales"."region")) AS "t1")";
  // Entries pair by position: foreign_key[i] belongs to the joined rule's table, and
  // join_column[i] to the table named by join_table. The path in join_table is shared by all
  // pairs.
  const std::string keys =
      R"("foreign_key": ["code"], "join_table": ["public", "sales"], "join_column": ["region"])";
  // The kind is matched without regard to case. A kind outside the known ones, including the empty
  // string, becomes LEFT JOIN, while an absent or null kind gives no join at all. Key lists of
  // different lengths, such as two foreign keys against one join column, also give no join. Lists
  // that are present but empty do ask for a join, and the build fails for want of a condition.
  // With two pairs, a is compared with x and b with y, each in its own parentheses, joined by AND.
  std::vector<Case> cases = {
      {"INNER", joined(R"("join_type": "INNER", )" + keys), head + " INNER JOIN" + on, ""},
      {"LEFT", joined(R"("join_type": "LEFT", )" + keys), head + " LEFT JOIN" + on, ""},
      {"RIGHT", joined(R"("join_type": "RIGHT", )" + keys), head + " RIGHT JOIN" + on, ""},
      {"FULL", joined(R"("join_type": "FULL", )" + keys), head + " FULL JOIN" + on, ""},
      {"LEFT OUTER", joined(R"("join_type": "LEFT OUTER", )" + keys),
       head + " LEFT OUTER JOIN" + on, ""},
      {"RIGHT OUTER", joined(R"("join_type": "RIGHT OUTER", )" + keys),
       head + " RIGHT OUTER JOIN" + on, ""},
      {"FULL OUTER", joined(R"("join_type": "FULL OUTER", )" + keys),
       head + " FULL OUTER JOIN" + on, ""},
      {"lower-case left", joined(R"("join_type": "left", )" + keys), head + " LEFT JOIN" + on, ""},
      {"CROSS", joined(R"("join_type": "CROSS", )" + keys), head + " LEFT JOIN" + on, ""},
      {"empty kind", joined(R"("join_type": "", )" + keys), head + " LEFT JOIN" + on, ""},
      {"kind absent: no join", joined(keys), head + R"() AS "t1")", ""},
      {"kind null: no join", joined(R"("join_type": null, )" + keys), head + R"() AS "t1")", ""},
      {"join column absent: no join",
       joined(R"("join_type": "INNER", "foreign_key": ["code"], "join_table": ["public"])"),
       head + R"() AS "t1")", ""},
      {"two foreign keys, one join column: no join",
       joined(R"("join_type": "INNER", "foreign_key": ["a", "b"], "join_table": ["public"],
                 "join_column": ["x"])"),
       head + R"() AS "t1")", ""},
      {"two key pairs",
       joined(R"("join_type": "INNER", "foreign_key": ["a", "b"], "join_table": ["s"],
                 "join_column": ["x", "y"])"),
       head + R"( INNER JOIN "public"."regions" ON (("public"."regions"."a" = "s"."x") AND )"
              R"(("public"."regions"."b" = "s"."y"))) AS "t1")",
       ""},
      {"alias and query on the joined rule",
       joined(R"("join_type": "INNER", "alias": "r", "from_query": "SELECT * FROM regions",
                 "foreign_key": ["code"], "join_table": ["public", "sales"],
                 "join_column": ["region"], "column": [{"name": "m"}])"),
       R"(SELECT "a", "m" FROM (SELECT "public"."sales"."a", "r"."m" FROM "public"."sales" )"
       R"(INNER JOIN (SELECT * FROM regions) AS "r" ON ("r"."code" = "public"."sales"."region")))"
       R"( AS "t1")",
       ""},
      {"empty key lists fail the build",
       joined(R"("join_type": "INNER", "foreign_key": [], "join_table": [], "join_column": [])"),
       "<failed: sqlbuild: join condition required for INNER JOIN>",
       "<failed: sqlbuild: join condition required for INNER JOIN>"},
      {"two schemas with tables of the same name",
       R"([{"table_name": ["s1", "t"], "column": [{"name": "a"}]},
           {"table_name": ["s2", "t"], "join_type": "INNER", "foreign_key": ["id"],
            "join_table": ["s1", "t"], "join_column": ["id"], "column": [{"name": "b"}]}])",
       R"(SELECT "a", "b" FROM (SELECT "s1"."t"."a", "s2"."t"."b" FROM "s1"."t" INNER JOIN )"
       R"("s2"."t" ON ("s2"."t"."id" = "s1"."t"."id")) AS "t1")",
       ""},
  };
  // Paths longer than names usually are, in every place a path is put together.
  const std::string schema(70, 's'), table(70, 't'), other(70, 'o');
  const std::string q = "\"";
  // Two quoted parts of 72 characters and a dot make 145 characters, before any column name is
  // added.
  const std::string long_path = q + schema + q + "." + q + table + q;
  const std::string other_path = q + schema + q + "." + q + other + q;
  // The long path is needed in the select list, in FROM, on both sides of ON and in GROUP BY, so a
  // path cut short or mixed up with its neighbour in any of these places changes the text.
  cases.push_back(
      {"long paths",
       R"([{"table_name": [")" + schema + R"(", ")" + table + R"("], "column": [{"name": "a"}],
            "group": ["a"]},
           {"table_name": [")" + schema + R"(", ")" + other + R"("], "join_type": "INNER",
            "foreign_key": ["id"], "join_table": [")" + schema + R"(", ")" + table + R"("],
            "join_column": ["id"], "column": [{"name": "b"}]}])",
       R"(SELECT "a", "b" FROM (SELECT )" + long_path + R"(."a", )" + other_path +
           R"(."b" FROM )" + long_path + " INNER JOIN " + other_path + " ON (" + other_path +
           R"(."id" = )" + long_path + R"(."id") GROUP BY )" + long_path + R"(."a") AS "t1")",
       ""});
  ExpectCases(cases);
}

TEST_F(AggregateTest, UnjoinedLaterRuleStillContributes) {
  // Leaving out join_type drops only the JOIN clause. The second rule's select item, filter and
  // grouping are still merged in, and its filter is joined to the first rule's with AND: x = 1
  // from "a", then y = 2 from "b". The first rule has no select items, so the outer list holds "y"
  // alone.
  ExpectCases({
      {"join kind absent",
       R"([{"table_name": ["a"], "filter": [{"table_name": "a", "name": "x", "action": "EQ",
                                              "value": 1}]},
           {"table_name": ["b"], "foreign_key": ["k"], "join_table": ["a"],
            "join_column": ["k"], "column": [{"name": "y"}], "group": ["y"],
            "filter": [{"table_name": "b", "name": "y", "action": "EQ", "value": 2}]}])",
       R"(SELECT "y" FROM (SELECT "b"."y" FROM "a" WHERE (("a"."x" = 1) AND ("b"."y" = 2)) )"
       R"(GROUP BY "b"."y") AS "t1")",
       R"(SELECT COUNT(*) FROM (SELECT "b"."y" FROM "a" WHERE (("a"."x" = 1) AND ("b"."y" = 2)) )"
       R"(GROUP BY "b"."y") AS "t1")"},
  });
}

TEST_F(AggregateTest, SelectItems) {
  // GROUP as a function writes the bare column, and COUNT_DISTINCT becomes COUNT(DISTINCT ...).
  // The MEDIAN rewrite is case-sensitive: lower-case median passes through as written and keeps
  // its qualifier, whereas MEDIAN becomes APPROXIMATE_MEDIAN over the unqualified name. Once there
  // are select entries, they alone make up the outer list, gathered over the rules in order, while
  // the inner list is still built from the columns.
  ExpectCases({
      {"functions as written",
       R"([{"table_name": ["s"], "column": [
            {"name": "x", "fun": "GROUP"}, {"name": "x", "fun": "DISTINCT", "as": "d"},
            {"name": "x", "fun": "FIRST", "as": "f"}, {"name": "x", "fun": "median", "as": "m"},
            {"name": "x", "fun": "COUNT_DISTINCT"}, {"name": "x", "fun": "AVG", "as": "a"}]}])",
       R"(SELECT "x", "d", "f", "m", "x", "a" FROM (SELECT "s"."x", DISTINCT("s"."x") AS "d", )"
       R"(FIRST("s"."x") AS "f", median("s"."x") AS "m", COUNT(DISTINCT "s"."x"), )"
       R"(AVG("s"."x") AS "a" FROM "s") AS "t1")",
       ""},
      {"dotted item name kept whole inside, parsed outside",
       R"([{"table_name": ["public", "sales"], "column": [{"name": "a.b"}]}])",
       R"(SELECT "a"."b" FROM (SELECT "public"."sales"."a.b" FROM "public"."sales") AS "t1")", ""},
      {"median ignores the qualifier",
       R"([{"table_name": ["public", "sales"], "alias": "s",
            "column": [{"name": "amount", "fun": "MEDIAN"}]}])",
       R"(SELECT "amount" FROM (SELECT APPROXIMATE_MEDIAN("amount") FROM "public"."sales" AS )"
       R"("s") AS "t1")",
       ""},
      {"select entries over all rules replace the item names",
       R"([{"table_name": ["t"], "column": [{"name": "a", "as": "x"}], "select": ["x"]},
           {"table_name": ["u"], "column": [{"name": "b"}], "select": ["u.b"]}])",
       R"(SELECT "x", "u"."b" FROM (SELECT "t"."a" AS "x", "u"."b" FROM "t") AS "t1")",
       R"(SELECT COUNT(*) FROM (SELECT "t"."a" AS "x", "u"."b" FROM "t") AS "t1")"},
  });
}

TEST_F(AggregateTest, OrderingAndPaging) {
  // Leaves room for more members inside the rule object, so extra has to start with a comma. The
  // name "amount" appears twice with different functions, which lets the sort cases show which of
  // the two items is picked.
  auto rule = [](const std::string& extra) {
    return R"([{"table_name": ["s"], "column": [{"name": "amount", "as": "total", "fun": "SUM"},
                 {"name": "amount", "as": "top", "fun": "MAX"}, {"name": "region"}])" +
           extra + "}]";
  };
  const std::string head =
      R"(SELECT "total", "top", "region" FROM (SELECT SUM("s"."amount") AS "total", )"
      R"(MAX("s"."amount") AS "top", "s"."region" FROM "s") AS "t1")";
  // A sort name is looked up among the rule's select items and replaced by the alias of the item
  // found; without an alias, or without a match, the name itself is written. Direction 1 ascends,
  // and the missing direction in the third case descends like 2. Zero means no limit or offset.
  // Negative values wrap around to 64-bit unsigned ones: -1 becomes 2^64 - 1, which is
  // 18446744073709551615, and -2 becomes one less.
  ExpectCases({
      {"no item of that name orders by the name",
       rule(R"(, "sort": [{"name": "x", "direction": 1}])"), head + R"( ORDER BY "x" ASC)", ""},
      {"item without alias orders by its name",
       rule(R"(, "sort": [{"name": "region", "direction": 1}])"),
       head + R"( ORDER BY "region" ASC)", ""},
      {"first item of a repeated name wins, direction 2 and 0 descend",
       rule(R"(, "sort": [{"name": "amount", "direction": 2}, {"name": "region"}])"),
       head + R"( ORDER BY "total" DESC, "region" DESC)", ""},
      {"limit and offset", rule(R"(, "limit": 10, "offset": 20)"), head + " LIMIT 10 OFFSET 20",
       ""},
      {"zero limit and offset write nothing", rule(R"(, "limit": 0, "offset": 0)"), head, ""},
      {"negative numbers as unsigned", rule(R"(, "limit": -1, "offset": -2)"),
       head + " LIMIT 18446744073709551615 OFFSET 18446744073709551614", ""},
  });
  // Limit and offset are carried along separately through the rules: the limit goes 10, then 5,
  // then stays 5, and the offset stays 3 because the later rules set none. Sort names are resolved
  // within their own rule, so the same "x" gives "ax" for the first rule and "bx" for the second.
  ExpectCases({
      {"last limit set wins, later rule without one keeps it",
       R"([{"table_name": ["a"], "limit": 10, "offset": 3}, {"table_name": ["b"], "limit": 5},
           {"table_name": ["c"], "offset": null}])",
       R"(SELECT * FROM (SELECT * FROM "a") AS "t1" LIMIT 5 OFFSET 3)",
       R"(SELECT COUNT(*) FROM (SELECT * FROM "a") AS "t1")"},
      {"sort entries of every rule in rule order",
       R"([{"table_name": ["a"], "column": [{"name": "x", "as": "ax"}],
            "sort": [{"name": "x", "direction": 1}]},
           {"table_name": ["b"], "column": [{"name": "x", "as": "bx"}],
            "sort": [{"name": "x", "direction": 2}]}])",
       R"(SELECT "ax", "bx" FROM (SELECT "a"."x" AS "ax", "b"."x" AS "bx" FROM "a") AS "t1" )"
       R"(ORDER BY "ax" ASC, "bx" DESC)",
       ""},
  });
}

// Sort entries with a function (set by callers of the builder model, never by the wire) match
// the item registered under name + function; keys compare as the joined texts they stand for.
TEST_F(AggregateTest, OrderingByNameAndFunction) {
  common::Rule rule;
  rule.table_name = {"s"};
  // The first item of a name is found by the name alone; a repeat is found by name and function
  // run together. So SUM answers to "amount" and MAX to "amountMAX", until the third item, whose
  // plain name is that same text, replaces "top" with "literal".
  rule.column = {{.name = "amount", .as = "total", .fun = "SUM"},
                 {.name = "amount", .as = "top", .fun = "MAX"},
                 {.name = "amountMAX", .as = "literal", .fun = ""}};
  struct Case {
    std::string name, agg_fn, want;
  };
  const std::vector<Case> cases = {
      {"amount", "", "total"},
      {"amount", "SUM", "total"},  // "amountSUM" was never registered: falls back to the name
      {"amount", "MAX", "literal"},   // the later item took the joined key over
      {"amou", "ntMAX", "literal"},   // the pieces split elsewhere, the same joined text
      {"amountMAX", "", "literal"},
      {"amountM", "AX", "literal"},
      {"amount", "MA", "total"},      // "amountMA" matches nothing: the name alone
      {"other", "MAX", "other"},
  };
  // Each case sorts a fresh copy of the rule by one entry, so no entry is left over from the case
  // before.
  for (const Case& c : cases) {
    common::Rule sorted = rule;
    sorted.sort = {{.name = c.name, .agg_fn = c.agg_fn, .direction = 1}};
    const std::string text = Text(BuildAggregate("vertica", {sorted}));
    // Only the end of the statement is compared, as the select lists are the same for each case.
    EXPECT_TRUE(text.ends_with(R"( ORDER BY ")" + c.want + R"(" ASC)"))
        << c.name << " + " << c.agg_fn << ": " << text;
  }
}

// More select items than usual: the last of a repeated name still wins its joined key.
TEST_F(AggregateTest, OrderingAmongManySelectItems) {
  common::Rule rule;
  rule.table_name = {"s"};
  // Produces c0 to c39 with the aliases a0 to a39, all distinct, so each is found by its plain
  // name.
  for (int i = 0; i < 40; ++i) {
    std::string name = "c", as = "a";
    name += std::to_string(i);
    as += std::to_string(i);
    rule.column.push_back({.name = name, .as = as, .fun = ""});
  }
  // Repeats "c39", so it is found under "c39MAX" and does not take the plain name away from "a39".
  rule.column.push_back({.name = "c39", .as = "again", .fun = "MAX"});
  rule.sort = {{.name = "c39", .agg_fn = "MAX", .direction = 1},
               {.name = "c0", .agg_fn = "", .direction = 2}};
  const std::string text = Text(BuildAggregate("vertica", {rule}));
  EXPECT_TRUE(text.ends_with(R"( ORDER BY "again" ASC, "a0" DESC)")) << text;
}

// A function in a schema is named by plain words joined by dots: written bare, as the
// database resolves it. Anything else is still quoted whole.
TEST_F(AggregateTest, SchemaQualifiedFunctionNamesAreWrittenBare) {
  // A name is written bare only if each piece between the dots is a plain word. A space, a quote
  // or an empty piece (a dot at either end, or two in a row) makes the whole name one quoted
  // identifier. A quote inside it is doubled, so in the last case everything up to .y stays part
  // of the function name.
  struct Case {
    const char* fun;
    const char* call;
  } cases[] = {
      {"public.my_udaf", R"(public.my_udaf("t"."a"))"},
      {"analytics.stats.p95", R"(analytics.stats.p95("t"."a"))"},
      {"my_udaf", R"(my_udaf("t"."a"))"},
      {"public.my udaf", R"("public.my udaf"("t"."a"))"},
      {"public.", R"("public."("t"."a"))"},
      {".my_udaf", R"(".my_udaf"("t"."a"))"},
      {"a..b", R"("a..b"("t"."a"))"},
      {"x\"); DROP TABLE t; --.y", R"("x""); DROP TABLE t; --.y"("t"."a"))"},
  };
  for (const Case& c : cases) {
    common::Rule rule;
    rule.table_name = {"t"};
    rule.column.push_back({.name = "a", .as = "", .fun = c.fun});
    const std::string text = Text(BuildAggregate("vertica", {rule}));
    // With an empty alias no AS follows the call, so SELECT before it and FROM after it pin the
    // complete item. A name quoted where it should be bare, or the reverse, is not found.
    EXPECT_NE(text.find(std::string("SELECT ") + c.call + " FROM"), std::string::npos)
        << c.fun << ": " << text;
  }
}

TEST_F(AggregateTest, CommonTableExpressions) {
  // The entries of all rules go into one WITH clause in rule order, even though the second rule is
  // not joined. If an entry has both a table name and a query, the table wins, so "unused" never
  // appears. An entry with neither is left out without an error or a stray comma.
  ExpectCases({
      {"query body, table body, empty entry skipped",
       R"([{"table_name": ["q"], "with": [
            {"alias": "q", "query": "SELECT 1 AS one"},
            {"alias": "skipped"},
            {"alias": "t", "table_name": "public.t", "query": "unused",
             "columns": [{"name": "a", "as": "b"}]}]},
           {"table_name": ["r"], "with": [{"alias": "r", "table_name": "r0"}]}])",
       R"(WITH q AS SELECT 1 AS one, t AS (SELECT * FROM "public"."t"), r AS (SELECT * FROM )"
       R"("r0") SELECT * FROM (SELECT * FROM "q") AS "t1")",
       R"(WITH q AS SELECT 1 AS one, t AS (SELECT * FROM "public"."t"), r AS (SELECT * FROM )"
       R"("r0") SELECT COUNT(*) FROM (SELECT * FROM "q") AS "t1")"},
  });
}

TEST_F(AggregateTest, BuildFailures) {
  // A build that fails still returns a statement, and the error comes out of ToSQL for both query
  // kinds. In the second case the query has no alias, so the empty table path is needed and fails.
  // The last case shows what is tolerated: an unknown function is written as given, a filter with
  // an unknown action disappears along with its WHERE, an unknown join kind becomes LEFT, and
  // direction 7 sorts descending.
  ExpectCases({
      {"empty rule group", "[]",
       "<failed: sqlbuild: empty rule group: at least one rule is required>",
       "<failed: sqlbuild: empty rule group: at least one rule is required>"},
      {"empty table path without a usable query",
       R"([{"from_query": "SELECT 1", "column": [{"name": "a"}]}])",
       "<failed: sqlbuild: empty identifier: a schema, a table or a column name is required>",
       "<failed: sqlbuild: empty identifier: a schema, a table or a column name is required>"},
      {"object filter value",
       R"([{"table_name": ["t"], "filter": [{"name": "a", "action": "EQ", "value": {"x": 1}}]}])",
       "<failed: sqlbuild: unsupported value: an object cannot be written as an SQL value>",
       "<failed: sqlbuild: unsupported value: an object cannot be written as an SQL value>"},
      {"unknown action, function, join kind and direction are no failures",
       R"([{"table_name": ["t"], "column": [{"name": "a", "fun": "WHATEVER"}],
            "filter": [{"name": "a", "action": "SOUNDS_LIKE", "value": 1}],
            "sort": [{"name": "a", "direction": 7}]},
           {"table_name": ["u"], "join_type": "SIDEWAYS", "foreign_key": ["k"],
            "join_table": ["t"], "join_column": ["k"]}])",
       R"(SELECT "a" FROM (SELECT WHATEVER("t"."a") FROM "t" LEFT JOIN "u" ON )"
       R"(("u"."k" = "t"."k")) AS "t1" ORDER BY "a" DESC)",
       ""},
  });
}

TEST_F(AggregateTest, OptionFunctionsApplyInOrder) {
  auto rules = Rules(R"([{"table_name": ["t"], "filter": [
      {"table_name": "t", "name": "a", "action": "LIKE", "value": "x"},
      {"table_name": "t", "name": "d", "action": "EQ", "value": "2024-01-15"}]}])");
  // The functions run on one options object in list order. The second appends to what the first
  // assigned, giving VARCHAR(100); in the opposite order the assignment would overwrite the suffix
  // and leave plain VARCHAR.
  std::vector<BuildOption> options = {
      [](BuildOptions& o) { o.text_type = "VARCHAR"; },
      [](BuildOptions& o) { o.text_type += "(100)"; },
      [](BuildOptions& o) { o.date_type = "TIMESTAMP"; },
  };
  // The two types reach different filters: the text type casts the column of a LIKE, the date type
  // casts a column compared with a value that reads as a date. LIKE also wraps its value in
  // percent signs, so x is matched anywhere in the text.
  EXPECT_EQ(Text(BuildAggregate("vertica", rules, options)),
            R"(SELECT * FROM (SELECT * FROM "t" WHERE ((CAST("t"."a" AS VARCHAR(100)) LIKE '%x%'))"
            R"( AND (CAST("t"."d" AS TIMESTAMP) = '2024-01-15'))) AS "t1")");
}

TEST_F(AggregateTest, BuildingLeavesTheRulesUnchanged) {
  auto rules = Rules(kSalesByRegion);
  // Taken before the first build, as it is the reference for the comparisons below.
  auto copy = rules;
  std::string first = Text(BuildAggregate("vertica", rules));
  EXPECT_EQ(Text(BuildAggregate("vertica", rules)), first);
  ASSERT_EQ(rules.size(), copy.size());
  EXPECT_EQ(rules[0].column.size(), copy[0].column.size());
  // This value is the IN list with "north" and "south", which a build that moved values out of its
  // input would leave empty.
  EXPECT_EQ(rules[0].filter[1].value, copy[0].filter[1].value);
}

TEST_F(AggregateTest, ConversionByMoveMatchesConversionByCopy) {
  auto wire = types::DecodeRuleGroup(std::string_view(kSalesByRegion));
  ASSERT_TRUE(wire.has_value());
  // The copying conversion has to come first, since the move after it leaves the decoded group in
  // an unspecified state.
  auto copied = common::ReqRuleGroupToRuleGroup(*wire);
  auto moved = common::ReqRuleGroupToRuleGroup(std::move(*wire));
  std::string sql = Text(BuildAggregate("vertica", copied));
  // rfind with position 0 tests for a prefix. Without this check, two builds failing with the same
  // message would count as a match.
  EXPECT_EQ(sql.rfind("SELECT \"region\"", 0), 0u) << sql;
  EXPECT_EQ(Text(BuildAggregate("vertica", moved)), sql);
}

// A rule group of tens of thousands of select items with sort entries, as a body near the size
// limit brings it: every item is in the statement, and each sort entry finds the item its name
// (or name + function) was registered under last, however far down the list it stands.
common::Rule WideRule(int items) {
  common::Rule rule;
  rule.table_name = {"s"};
  for (int i = 0; i < items; ++i) {
    std::string name = "c", as = "a";
    name += std::to_string(i);
    as += std::to_string(i);
    rule.column.push_back({.name = name, .as = as, .fun = ""});
  }
  // The last items repeat a name from the top and one from the middle, with a function.
  rule.column.push_back({.name = "c0", .as = "first_again", .fun = "MAX"});
  std::string middle = "c";
  // For 40000 items this is c20000. For a single item it is c0 again, so that name then occurs
  // three times: plain, with MAX and with SUM.
  middle += std::to_string(items / 2);
  rule.column.push_back({.name = middle, .as = "middle_again", .fun = "SUM"});
  // The entries cover a name with a function, a plain name that was repeated later, and a name
  // that matches no item. For 40000 items, c20000 with SUM gives "middle_again", c20000 alone
  // still gives "a20000", and "missing" is written as it stands.
  rule.sort = {{.name = "c0", .agg_fn = "MAX", .direction = 1},
               {.name = middle, .agg_fn = "SUM", .direction = 2},
               {.name = middle, .agg_fn = "", .direction = 1},
               {.name = "missing", .agg_fn = "", .direction = 2}};
  return rule;
}

TEST_F(AggregateTest, ALargeGroupWithSortOrdersByTheRegisteredItems) {
  constexpr int kItems = 40000;
  const std::vector<common::Rule> rules = {WideRule(kItems)};
  const std::string text = Text(BuildAggregate("vertica", rules));
  const std::string middle = std::to_string(kItems / 2);
  EXPECT_TRUE(text.ends_with(R"( ORDER BY "first_again" ASC, "middle_again" DESC, "a)" + middle +
                             R"(" ASC, "missing" DESC)"))
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  // Every item once in the inner and once in the outer select list.
  std::size_t inner = 0, outer = 0;
  // Matches a quoted column followed by an alias that starts with a, as in "s"."c5" AS "a5". The
  // two extra items do not count, because a parenthesis comes before their AS and their aliases
  // start with other letters.
  for (std::size_t at = text.find(R"(" AS "a)"); at != std::string::npos;
       at = text.find(R"(" AS "a)", at + 1)) {
    ++inner;
  }
  // Matches an alias starting with a after a comma. "a0" opens the outer list without a comma,
  // which leaves 39999 matches there, and "a20000" in the ORDER BY brings the total to 40000.
  for (std::size_t at = text.find(R"(, "a)"); at != std::string::npos;
       at = text.find(R"(, "a)", at + 1)) {
    ++outer;
  }
  EXPECT_EQ(inner, static_cast<std::size_t>(kItems));
  // "a1" and on in the outer list, and the ORDER BY's entry.
  EXPECT_EQ(outer, static_cast<std::size_t>(kItems));
  EXPECT_NE(text.find(R"(MAX("s"."c0") AS "first_again")"), std::string::npos);
  EXPECT_NE(text.find(R"(SUM("s"."c)" + middle + R"(") AS "middle_again")"), std::string::npos);
}

// A build whose request has ended stops and fails with the context's error, whether the
// context ended before the build or is past its deadline; the count query alike.
TEST_F(AggregateTest, ABuildStopsWithItsContext) {
  auto [cancelled, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  // The deadline is the current time, so it has already passed when the build starts and the test
  // needs no waiting.
  auto [expired, release] =
      core::Context::WithDeadline(core::Context::Background(), core::Clock::now());
  // The contexts are held by reference, so they must outlive the table of cases.
  struct Case {
    const char* name;
    const core::Context& ctx;
    const core::Error& want;
  };
  const Case cases[] = {{"cancelled", cancelled, core::ContextCanceled()},
                        {"deadline passed", expired, core::ContextDeadlineExceeded()}};
  for (const Case& c : cases) {
    // A single item checks that even a tiny build looks at its context, so the check cannot depend
    // on having worked through many items first.
    for (int items : {1, 40000}) {
      const std::vector<common::Rule> rules = {WideRule(items)};
      // The rules themselves are valid, so the ended context is the only reason to fail. The error
      // shows up when the text is asked for, not when BuildAggregate returns.
      auto sql = BuildAggregate("vertica", rules, {}, c.ctx).ToSQL();
      ASSERT_FALSE(sql) << c.name << " " << items;
      EXPECT_TRUE(sql.error().Is(c.want)) << c.name << " " << items << ": " << sql.error().Text();
      auto count = BuildAggregateCount("vertica", rules, {}, c.ctx).ToSQL();
      ASSERT_FALSE(count) << c.name << " " << items;
      EXPECT_TRUE(count.error().Is(c.want)) << c.name << " " << items;
    }
  }
  release();
  // The same group with a living context builds.
  auto [living, stop] = core::Context::WithCancel(core::Context::Background());
  // The control case: it shows that the failures above come from the context and not from the size
  // of the group.
  EXPECT_TRUE(BuildAggregate("vertica", {WideRule(40000)}, {}, living).ToSQL());
  stop();
}

TEST(GetPathTest, QualifiesColumns) {
  struct Case {
    std::string qualifier, name, want;
  };
  // A one- or two-part qualifier is split at its dots and each part quoted, but the column name is
  // never split: "a.b" stays one identifier. An empty qualifier leaves just the name, without a
  // leading dot, and a star is written without quotes so that it keeps its meaning.
  const std::vector<Case> cases = {
      {"public.sales", "a.b", R"("public"."sales"."a.b")"},
      {"public.sales", "amount", R"("public"."sales"."amount")"},
      {"s", "amount", R"("s"."amount")"},
      {"s", "a.b", R"("s"."a.b")"},
      {"db.public.sales", "a.b", R"("db"."public"."a.b")"},
      {"db.public.sales", "amount", R"("db.public.sales.amount")"},
      {"", "amount", R"("amount")"},
      {"", "a.b", R"("a.b")"},
      {"s", "*", R"("s".*)"},
  };
  for (const auto& c : cases) {
    auto text = RenderToText(*getPath(c.qualifier, c.name));
    // Fatal, because the next line reads the text and there is none after a failed rendering.
    ASSERT_TRUE(text.has_value()) << c.qualifier << " " << c.name;
    EXPECT_EQ(*text, c.want) << c.qualifier << " " << c.name;
  }
}

}  // namespace
}  // namespace sqlbuild::builder
