// Filter trees and single filters as WHERE conditions.
#include "sqlbuild/filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::builder {
namespace {

// The filters of a one-rule group given as the JSON of its filter list.
std::vector<common::RuleFilter> Filters(const std::string& filter_list_json) {
  // Splices the list into a group holding a single rule, so "[]" becomes [{"filter": []}]. The
  // joined string is a temporary that lives until the end of this statement, so the view stays
  // valid while the decoder reads it.
  auto wire = types::DecodeRuleGroup(std::string_view(R"([{"filter": )" + filter_list_json + "}]"));
  EXPECT_TRUE(wire.has_value()) << filter_list_json;
  // EXPECT_TRUE records the failure but carries on, so this return keeps the empty result from
  // being dereferenced below. The caller then gets an empty filter list.
  if (!wire) return {};
  // One rule goes in, so front() is that rule. Its filters are copied into the return value before
  // the temporary rule vector is destroyed at the end of the statement.
  return common::ReqRuleGroupToRuleGroup(*wire).front().filter;
}

// The rendered condition, "" for an empty one and "<nothing>" when no condition was made.
std::string Render(const ExprPtr& expr) {
  // Must come before the dereference below. It also keeps "no condition" (a null pointer) apart
  // from a condition that renders as empty text, a difference the tests for single filters and for
  // trees both rely on.
  if (expr == nullptr) return "<nothing>";
  auto text = RenderToText(*expr);
  // A rendering error becomes ordinary text carrying its message, so a table row can expect a
  // failure in the same way as it expects SQL.
  if (!text) return "<failed: " + text.error().Text() + ">";
  return *text;
}

// The table and column come last with defaults, so a row that doesn't care about them stops after
// the wanted text and gets "t"."c". The value is raw JSON: 5 is a number, while a text needs its
// own quotes inside the raw string.
struct FilterCase {
  std::string action;
  std::string value;  // JSON
  std::string want;
  std::string table = "t";
  std::string name = "c";
};

// Sends each case through the JSON decoder and then straight to makeFilterExpr, without the tree
// builder. Connectors therefore play no part, and an unusable filter shows as "<nothing>" instead
// of vanishing into an empty tree.
void ExpectFilters(const std::vector<FilterCase>& cases, const BuildOptions& options = {}) {
  for (const FilterCase& c : cases) {
    nlohmann::json filter = {{"table_name", c.table}, {"name", c.name}, {"action", c.action}};
    // The value is inserted as text right after the opening brace, giving for example {"value":
    // 1e21,"action":"LTE",...}. Building it through the JSON library would reformat numbers, and
    // the decoder would no longer see spellings such as 1e21 or -0.0. The comma added after the
    // value is valid because the object already has three other members.
    auto filters = Filters("[" + filter.dump().insert(1, R"("value": )" + c.value + ",") + "]");
    // Guards filters[0]. A failed ASSERT returns from this helper only, which skips its remaining
    // cases; it also requires the helper to return void.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(Render(makeFilterExpr(filters[0], options)), c.want) << c.action << " " << c.value;
  }
}

// The kind of the value picks the operator: null and booleans use IS, a list uses IN, and a text
// that is a calendar date casts the column. NEQ adds an IS NULL branch because in SQL a comparison
// of NULL with 5 is unknown, which would drop those rows. NEQ null needs no such branch, since it
// becomes IS NOT NULL.
TEST(FilterExprTest, ComparisonActions) {
  // A dotted table name is quoted part by part, and an empty one leaves the column unqualified.
  // Action names are case-sensitive, so "eq" makes no condition, just like an unknown or empty
  // action. Numbers are written without an exponent: -1e-7 becomes -0.0000001.
  ExpectFilters({
      {"EQ", R"("north")", R"(("public"."sales"."region" = 'north'))", "public.sales", "region"},
      {"EQ", R"("north")", R"(("s"."region" = 'north'))", "s", "region"},
      {"EQ", R"("north")", R"(("region" = 'north'))", "", "region"},
      {"EQ", R"("2024-01-15")", R"((CAST("public"."sales"."day" AS DATE) = '2024-01-15'))",
       "public.sales", "day"},
      {"GT", R"("2024-01-15")", R"((CAST("public"."sales"."day" AS DATE) > '2024-01-15'))",
       "public.sales", "day"},
      {"EQ", "null", R"(("t"."c" IS NULL))"},
      {"EQ", "true", R"(("t"."c" IS TRUE))"},
      {"EQ", "false", R"(("t"."c" IS FALSE))"},
      {"EQ", R"(["a", "b"])", R"(("t"."c" IN ('a', 'b')))"},
      {"EQ", "[]", R"(("t"."c" IN ()))"},
      {"EQ", "2.5", R"(("t"."c" = 2.5))"},
      {"EQ", "-0", R"(("t"."c" = -0))"},
      {"EQ", "0", R"(("t"."c" = 0))"},
      {"NEQ", "5", R"((("t"."n" != 5) OR ("t"."n" IS NULL)))", "t", "n"},
      {"NEQ", "null", R"(("t"."c" IS NOT NULL))"},
      {"NEQ", "true", R"((("t"."c" IS NOT TRUE) OR ("t"."c" IS NULL)))"},
      {"NEQ", R"(["a"])", R"((("t"."c" NOT IN ('a')) OR ("t"."c" IS NULL)))"},
      {"GT", "100", R"(("t"."c" > 100))"},
      {"GTE", "0.1", R"(("t"."c" >= 0.1))"},
      {"LT", "-1e-7", R"(("t"."c" < -0.0000001))"},
      {"LTE", "1e21", R"(("t"."c" <= 1000000000000000000000))"},
      {"GT", "null", R"(("t"."c" > NULL))"},
      {"eq", R"("x")", "<nothing>"},
      {"BETWEEN", "[1, 2]", "<nothing>"},
      {"", "1", "<nothing>"},
  });
}

// Nulls are taken out of the list, because IN (NULL) matches no row in SQL, and come back as a
// separate IS NULL branch. For NIN it is the reverse: without a null in the list the branch is
// added to keep NULL rows, while ["a", null] gives a bare NOT IN ('a'), which leaves them out.
TEST(FilterExprTest, Membership) {
  // The row [null, "a", "b"] expects 'b' before 'a' because the last element fills the gap left by
  // the null. A nested list that is empty or holds a null makes the whole filter yield nothing,
  // whereas an empty outer list still renders as IN (). A single value is treated as a list of
  // one.
  ExpectFilters({
      {"IN", R"(["a", null])", R"((("t"."c" IN ('a')) OR ("t"."c" IS NULL)))"},
      {"IN", "[null]", R"(("t"."c" IS NULL))"},
      {"IN", "[null, null]", R"(("t"."c" IS NULL))"},
      {"IN", "[]", R"(("t"."c" IN ()))"},
      {"IN", R"(["a", []])", "<nothing>"},
      {"IN", R"(["a", [null]])", "<nothing>"},
      {"IN", R"([null, "a", "b"])", R"((("t"."c" IN ('b', 'a')) OR ("t"."c" IS NULL)))"},
      {"IN", R"(["a", null, "b"])", R"((("t"."c" IN ('a', 'b')) OR ("t"."c" IS NULL)))"},
      {"IN", R"(["a", ["b"]])", R"(("t"."c" IN ('a', ('b'))))"},
      {"IN", "null", R"(("t"."c" IS NULL))"},
      {"IN", "3", R"(("t"."c" IN (3)))"},
      {"IN", R"("")", R"(("t"."c" IN ('')))"},
      {"IN", R"("2024-01-15")", R"((CAST("t"."c" AS DATE) IN ('2024-01-15')))"},
      {"IN", R"("2024-01-15T10:20")", R"(("t"."c" IN ('2024-01-15T10:20')))"},
      {"NIN", R"(["a", "b"])", R"((("t"."c" NOT IN ('a', 'b')) OR ("t"."c" IS NULL)))"},
      {"NIN", R"(["a", null])", R"(("t"."c" NOT IN ('a')))"},
      {"NIN", "[null]", R"(("t"."c" IS NOT NULL))"},
      {"NIN", "[]", R"((("t"."c" NOT IN ()) OR ("t"."c" IS NULL)))"},
      {"NIN", R"([[], "a"])", "<nothing>"},
      {"NIN", "null", R"(("t"."c" IS NOT NULL))"},
      {"NIN", R"("a")", R"((("t"."c" NOT IN ('a')) OR ("t"."c" IS NULL)))"},
  });
}

// The column is cast to text, and the value is turned into text before the wildcards are added: %
// on both sides for LIKE, after it for START_LIKE and before it for END_LIKE. The _I forms use
// ILIKE, and a leading N negates.
TEST(FilterExprTest, PatternActions) {
  // The text form of a value here differs from its SQL literal: 1500000 becomes 1.5e+06, null
  // becomes <nil>, and a list becomes [a b]. Quotes are doubled afterwards as in other literals,
  // so O'Hara appears as O''Hara.
  ExpectFilters({
      {"LIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) LIKE '%ab%'))"},
      {"NLIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT LIKE '%ab%'))"},
      {"LIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) ILIKE '%ab%'))"},
      {"NLIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT ILIKE '%ab%'))"},
      {"START_LIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) LIKE 'ab%'))"},
      {"NSTART_LIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT LIKE 'ab%'))"},
      {"START_LIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) ILIKE 'ab%'))"},
      {"NSTART_LIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT ILIKE 'ab%'))"},
      {"END_LIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) LIKE '%ab'))"},
      {"NEND_LIKE", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT LIKE '%ab'))"},
      {"END_LIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) ILIKE '%ab'))"},
      {"NEND_LIKE_I", R"("ab")", R"((CAST("t"."c" AS TEXT) NOT ILIKE '%ab'))"},
      {"LIKE_I", R"("O'Hara")", R"((CAST("t"."c" AS TEXT) ILIKE '%O''Hara%'))"},
      {"START_LIKE", "1500000", R"((CAST("t"."c" AS TEXT) LIKE '1.5e+06%'))"},
      // -0 keeps its sign whether it is spelled as an integer or not.
      {"START_LIKE", "-0", R"((CAST("t"."c" AS TEXT) LIKE '-0%'))"},
      {"START_LIKE", "-0.0", R"((CAST("t"."c" AS TEXT) LIKE '-0%'))"},
      {"LIKE", "0.00001", R"((CAST("t"."c" AS TEXT) LIKE '%1e-05%'))"},
      {"LIKE", "100", R"((CAST("t"."c" AS TEXT) LIKE '%100%'))"},
      {"LIKE", "true", R"((CAST("t"."c" AS TEXT) LIKE '%true%'))"},
      {"LIKE", "null", R"((CAST("t"."c" AS TEXT) LIKE '%<nil>%'))"},
      {"LIKE", R"(["a", "b"])", R"((CAST("t"."c" AS TEXT) LIKE '%[a b]%'))"},
      {"LIKE", R"("50%_x")", R"((CAST("t"."c" AS TEXT) LIKE '%50%_x%'))"},
      // A date text searches the column's text; the date cast does not apply.
      {"LIKE", R"("2024-01-15")", R"((CAST("t"."c" AS TEXT) LIKE '%2024-01-15%'))"},
      {"LIKE", R"({"k": 1})", R"((CAST("t"."c" AS TEXT) LIKE '%map[k:1]%'))"},
  });
}

// A range needs a list of exactly two values; a scalar, null or any other length in the table
// yields nothing. Both ends are inclusive, so the negated form uses strict < and > joined by OR.
// Bounds keep the order given: [10, 1] is not swapped. Date bounds do not cast the column, unlike
// EQ with a date.
TEST(FilterExprTest, Ranges) {
  ExpectFilters({
      {"RANGE", "[1, 10]", R"((("t"."c" >= 1) AND ("t"."c" <= 10)))"},
      {"RANGE", "[10, 1]", R"((("t"."c" >= 10) AND ("t"."c" <= 1)))"},
      {"RANGE", "[null, 5]", R"((("t"."c" >= NULL) AND ("t"."c" <= 5)))"},
      {"RANGE", "[1, 2, 3]", "<nothing>"},
      {"RANGE", "[1]", "<nothing>"},
      {"RANGE", "null", "<nothing>"},
      {"RANGE", R"("1")", "<nothing>"},
      {"DATE_RANGE", R"(["2024-01-01", "2024-01-31"])",
       R"((("t"."d" >= '2024-01-01') AND ("t"."d" <= '2024-01-31')))", "t", "d"},
      {"NRANGE", "[1, 10]", R"((("t"."c" < 1) OR ("t"."c" > 10)))"},
      {"NDATE_RANGE", R"(["2024-01-01", "2024-01-31"])",
       R"((("t"."c" < '2024-01-01') OR ("t"."c" > '2024-01-31')))"},
      {"NRANGE", "[]", "<nothing>"},
  });
}

// The condition is built without complaint and the error appears only on rendering, hence
// "<failed" and not "<nothing>". Code that builds a filter must therefore still check the result
// of rendering. LIKE differs, since it turns an object into text first.
TEST(FilterExprTest, ObjectValuesFailTheRendering) {
  ExpectFilters({
      {"EQ", R"({"a": 1})",
       "<failed: sqlbuild: unsupported value: an object cannot be written as an SQL value>"},
      {"IN", R"([{"a": 1}])",
       "<failed: sqlbuild: unsupported value: an object cannot be written as an SQL value>"},
  });
}

// With a parse expression set, IN wraps each date-time in it, putting the quoted value where the ?
// stands. A single value then uses = and a list uses IN. The list must consist of date-times
// throughout: one "x" returns every element to a plain literal. NIN ignores the expression.
TEST(FilterExprTest, DateTimeMembershipWithParseExpression) {
  BuildOptions options;
  options.parse_date_expr = "TO_TIMESTAMP(?, 'YYYY-MM-DD\"T\"HH24:MI')";
  ExpectFilters(
      {
          {"IN", R"("2024-01-15T10:20")",
           R"(("t"."c" = TO_TIMESTAMP('2024-01-15T10:20', 'YYYY-MM-DD"T"HH24:MI')))"},
          {"IN", R"(["2024-01-15T10:20:30.000Z", "2024-01-16T00:00"])",
           R"(("t"."c" IN (TO_TIMESTAMP('2024-01-15T10:20:30.000Z', 'YYYY-MM-DD"T"HH24:MI'), )"
           R"(TO_TIMESTAMP('2024-01-16T00:00', 'YYYY-MM-DD"T"HH24:MI'))))"},
          {"IN", R"(["2024-01-15T10:20", "x"])", R"(("t"."c" IN ('2024-01-15T10:20', 'x')))"},
          {"IN", R"("x")", R"(("t"."c" IN ('x')))"},
          {"NIN", R"("2024-01-15T10:20")",
           R"((("t"."c" NOT IN ('2024-01-15T10:20')) OR ("t"."c" IS NULL)))"},
      },
      options);
}

// The two options are independent: text_type names the cast for pattern actions, date_type the one
// for comparing with a calendar date. The other tests rely on the defaults TEXT and DATE.
TEST(FilterExprTest, CastTypesComeFromOptions) {
  BuildOptions options;
  options.text_type = "VARCHAR";
  options.date_type = "TIMESTAMP";
  ExpectFilters(
      {
          {"LIKE", R"("a")", R"((CAST("t"."c" AS VARCHAR) LIKE '%a%'))"},
          {"EQ", R"("2024-01-15")", R"((CAST("t"."c" AS TIMESTAMP) = '2024-01-15'))"},
      },
      options);
}

// The match is exact in length and digits and checks the calendar: 1900 is no leap year, being
// divisible by 100 but not by 400, while 2000 is one. A date-time has either minutes only or
// seconds with three decimals and a Z, so 10:20:30Z is refused.
TEST(DateValueTest, RecognisesCalendarDatesAndDateTimes) {
  // Both answers are stated for each value, so a row also shows that a date-time does not count as
  // a date, nor the reverse.
  struct Case {
    Value value;
    bool date;
    bool datetime;
  };
  const std::vector<Case> cases = {
      {Value::Text("2024-01-15"), true, false},
      {Value::Text("2024-02-29"), true, false},
      {Value::Text("2023-02-29"), false, false},
      {Value::Text("1900-02-29"), false, false},
      {Value::Text("2000-02-29"), true, false},
      {Value::Text("2024-04-31"), false, false},
      {Value::Text("2024-12-31"), true, false},
      {Value::Text("2024-13-01"), false, false},
      {Value::Text("2024-00-10"), false, false},
      {Value::Text("2024-01-00"), false, false},
      {Value::Text("2024-1-15"), false, false},
      {Value::Text("2024-01-15 "), false, false},
      {Value::Text("+024-01-15"), false, false},
      {Value::Text("2024/01/15"), false, false},
      {Value::Text("2024-01-15T10:20"), false, true},
      {Value::Text("2024-01-15T10:20:30.000Z"), false, true},
      {Value::Text("2024-01-15T23:59:59.999Z"), false, true},
      {Value::Text("2024-01-15T24:00"), false, false},
      {Value::Text("2024-01-15T10:60"), false, false},
      {Value::Text("2024-02-30T10:20"), false, false},
      {Value::Text("2024-01-15T10:20:30Z"), false, false},
      {Value::Text("2024-01-15T10:20:30.000"), false, false},
      {Value::Text("2024-01-15T10:20:30.0a0Z"), false, false},
      {Value::List({Value::Text("2024-01-15")}), false, false},
      {Value::Float(20240115), false, false},
      {Value::Null(), false, false},
  };
  for (const auto& c : cases) {
    std::string label = DefaultTextForm(c.value);
    EXPECT_EQ(IsValueDate(c.value), c.date) << label;
    EXPECT_EQ(IsValueDatetime(c.value), c.datetime) << label;
  }
  // The result pairs a flag with the texts in list order, ready to be wrapped one by one. A lone
  // date-time outside a list gives false, as checked last.
  auto [all, texts] = isValueDateTimeArray(
      Value::List({Value::Text("2024-01-15T10:20"), Value::Text("2024-01-16T10:20")}));
  EXPECT_TRUE(all);
  EXPECT_EQ(texts, (std::vector<std::string>{"2024-01-15T10:20", "2024-01-16T10:20"}));
  EXPECT_FALSE(isValueDateTimeArray(Value::Text("2024-01-15T10:20")).first);
}

// Removal does not keep order: the last element moves into the gap and the list shrinks. From
// [null, a, b], b moves to the front and the result is [b, a]; from [a, null, b], b moves to the
// middle and the order happens to survive.
TEST(FilterNullTest, SwapRemovesNullsAndChecksValidity) {
  auto a = Value::Text("a"), b = Value::Text("b");
  // The removed flag is what distinguishes [null], which leaves an empty list, from a list that
  // was empty to begin with. In the Membership cases these render as IS NULL and IN ().
  struct Case {
    ValueList in;
    ValueList out;
    bool removed;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{Value::Null(), a, b}, {b, a}, true, true},
      {{a, Value::Null(), b}, {a, b}, true, true},
      {{a, b, Value::Null()}, {a, b}, true, true},
      {{Value::Null(), Value::Null()}, {}, true, true},
      {{a, b}, {a, b}, false, true},
      {{}, {}, false, true},
      {{a, Value::List({})}, {a, Value::List({})}, false, false},
  };
  for (const auto& c : cases) {
    FilterNullResult r = filterNull(c.in);
    EXPECT_EQ(r.values, c.out) << DefaultTextForm(Value::List(c.in));
    EXPECT_EQ(r.removed, c.removed) << DefaultTextForm(Value::List(c.in));
    EXPECT_EQ(r.valid, c.valid) << DefaultTextForm(Value::List(c.in));
  }
}

// Validity is about missing content, not truthiness: empty text, zero, false and even an empty
// object are valid. Null and the empty list are not, and a list containing an invalid element is
// invalid too, at any depth shown here.
TEST(FilterNullTest, ValidValues) {
  EXPECT_FALSE(IsValidValue(Value::Null()));
  EXPECT_FALSE(IsValidValue(Value::List({})));
  EXPECT_FALSE(IsValidValue(Value::List({Value::List({})})));
  EXPECT_FALSE(IsValidValue(Value::List({Value::Text("a"), Value::Null()})));
  EXPECT_TRUE(IsValidValue(Value::Text("")));
  EXPECT_TRUE(IsValidValue(Value::Float(0)));
  EXPECT_TRUE(IsValidValue(Value::Bool(false)));
  EXPECT_TRUE(IsValidValue(Value::Object({})));
  EXPECT_TRUE(IsValidValue(Value::List({Value::List({Value::Text("a")})})));
}

// A filter's connector joins it to the one after it, so the list splits into AND runs at each
// "or". With "and" then "or", x and y form one run and z another, giving (x AND y) OR z. Case is
// ignored, and an empty or unknown connector counts as "and".
TEST(FilterTreeTest, AndBindsTighterThanOr) {
  // x, y and z with the connectors of x and y; z's connector never matters.
  auto tree = [](std::string cx, std::string cy) {
    return "["
           R"({"table_name": "t", "name": "x", "action": "GT", "value": 1, "logical": ")" +
           cx +
           R"("},)"
           R"({"table_name": "t", "name": "y", "action": "GT", "value": 2, "logical": ")" +
           cy +
           R"("},)"
           R"({"table_name": "t", "name": "z", "action": "GT", "value": 3, "logical": "or"}])";
  };
  // The rendered leaves already carry their own parentheses, so the wanted texts below add only
  // those of the AND and OR groups.
  const std::string x = R"(("t"."x" > 1))", y = R"(("t"."y" > 2))", z = R"(("t"."z" > 3))";
  struct Case {
    std::string cx, cy, want;
  };
  const std::vector<Case> cases = {
      {"and", "and", "(" + x + " AND " + y + " AND " + z + ")"},
      {"and", "or", "((" + x + " AND " + y + ") OR " + z + ")"},
      {"or", "and", "(" + x + " OR (" + y + " AND " + z + "))"},
      {"or", "or", "(" + x + " OR " + y + " OR " + z + ")"},
      {"OR", "Or", "(" + x + " OR " + y + " OR " + z + ")"},
      {"", "xor", "(" + x + " AND " + y + " AND " + z + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(makeFiltersDeep(Filters(tree(c.cx, c.cy)), {})), c.want)
        << c.cx << "," << c.cy;
  }
}

// Unlike a single filter, a tree with nothing usable renders as empty text instead of giving a
// null pointer, so the wanted text here is "" where the single-filter tests have "<nothing>".
TEST(FilterTreeTest, GroupsSkipsAndSingleFilters) {
  struct Case {
    std::string name;
    std::string filters;
    std::string want;
  };
  // The connector nearest before a filter decides, even if its owner adds no condition: a with
  // "or", a skipped filter with "and", then b gives a AND b. An empty group that names no
  // connector leaves the earlier "or" in force. In the three-level case b AND c is formed first,
  // joined to a by OR, and that whole group is then joined to d by its own "and".
  const std::vector<Case> cases = {
      {"single filter", R"([{"table_name": "public.sales", "name": "amount", "action": "GT",
                             "value": 100}])",
       R"(("public"."sales"."amount" > 100))"},
      {"no filters", "[]", ""},
      {"only unknown actions", R"([{"name": "a", "action": "??"}, {"name": "b"}])", ""},
      {"children replace the group's own action",
       R"([{"name": "ignored", "action": "EQ", "value": 1, "logical": "or", "child": [
            {"name": "a", "action": "EQ", "value": 1, "logical": "or"},
            {"name": "b", "action": "EQ", "value": 2}]},
          {"name": "c", "action": "EQ", "value": 3}])",
       R"(((("a" = 1) OR ("b" = 2)) OR ("c" = 3)))"},
      {"group with one member loses its parentheses",
       R"([{"child": [{"name": "a", "action": "EQ", "value": 1}]},
           {"name": "b", "action": "EQ", "value": 2}])",
       R"((("a" = 1) AND ("b" = 2)))"},
      {"empty group vanishes but keeps its connector",
       R"([{"name": "a", "action": "EQ", "value": 1, "logical": "or"},
           {"child": [{"name": "x", "action": "NOPE"}]},
           {"name": "b", "action": "EQ", "value": 2}])",
       R"((("a" = 1) OR ("b" = 2)))"},
      {"a filter that adds nothing still passes on its connector",
       R"([{"name": "a", "action": "EQ", "value": 1, "logical": "or"},
           {"name": "skip", "action": "RANGE", "value": 5, "logical": "and"},
           {"name": "b", "action": "EQ", "value": 2}])",
       R"((("a" = 1) AND ("b" = 2)))"},
      {"connector of a skipped filter splits",
       R"([{"name": "a", "action": "EQ", "value": 1},
           {"name": "skip", "action": "", "logical": "or"},
           {"name": "b", "action": "EQ", "value": 2}])",
       R"((("a" = 1) OR ("b" = 2)))"},
      {"three levels",
       R"([{"child": [{"name": "a", "action": "EQ", "value": 1, "logical": "or"},
                      {"child": [{"name": "b", "action": "EQ", "value": 2},
                                 {"name": "c", "action": "EQ", "value": 3}]}],
            "logical": "and"},
           {"name": "d", "action": "EQ", "value": 4}])",
       R"(((("a" = 1) OR (("b" = 2) AND ("c" = 3))) AND ("d" = 4)))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(makeFiltersDeep(Filters(c.filters), {})), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sqlbuild::builder
