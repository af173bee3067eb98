// Rule groups per second through the whole aggregate compiler: JSON text -> wire rules ->
// builder rules -> select statement -> SQL text, plus each stage on its own.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sqlbuild/aggregate.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace {

// Three rules (two joins), a common table expression, 20 filters in nested groups.
const char* const kRuleGroup = R"([
 {"table_name": ["public", "sales"], "alias": "s",
  "with": [{"alias": "recent", "table_name": "public.sales_2024"}],
  "column": [{"name": "region", "as": "region"}, {"name": "amount", "as": "total", "fun": "SUM"},
             {"name": "amount", "as": "med", "fun": "MEDIAN"},
             {"name": "customer", "as": "buyers", "fun": "COUNT_DISTINCT"}],
  "group": ["region"],
  "filter": [
   {"table_name": "s", "name": "amount", "action": "GT", "value": 100, "logical": "and",
    "group_uid": "g1"},
   {"table_name": "s", "name": "region", "action": "IN", "value": ["north", "south", null],
    "logical": "and", "group_uid": "g1"},
   {"group_uid": "g2", "logical": "or", "child": [
     {"table_name": "s", "name": "day", "action": "GTE", "value": "2024-01-01", "logical": "and"},
     {"table_name": "s", "name": "day", "action": "LTE", "value": "2024-12-31", "logical": "or"},
     {"table_name": "s", "name": "channel", "action": "LIKE_I", "value": "online"},
     {"group_uid": "g3", "child": [
       {"table_name": "s", "name": "discount", "action": "RANGE", "value": [0.05, 0.5],
        "logical": "and"},
       {"table_name": "s", "name": "coupon", "action": "NEQ", "value": null}]}]},
   {"table_name": "s", "name": "status", "action": "NIN", "value": ["void", "test"],
    "logical": "and"},
   {"table_name": "s", "name": "vip", "action": "EQ", "value": true}]},
 {"table_name": ["public", "regions"], "alias": "r", "join_type": "LEFT",
  "foreign_key": ["code"], "join_table": ["s"], "join_column": ["region"],
  "column": [{"name": "manager", "as": "manager"}], "group": ["manager"],
  "filter": [
   {"table_name": "r", "name": "manager", "action": "START_LIKE", "value": "A", "logical": "or"},
   {"table_name": "r", "name": "manager", "action": "END_LIKE", "value": "son", "logical": "and"},
   {"table_name": "r", "name": "country", "action": "EQ", "value": "O'Brien land"},
   {"group_uid": "g4", "child": [
     {"table_name": "r", "name": "size", "action": "NRANGE", "value": [1, 10], "logical": "or"},
     {"table_name": "r", "name": "size", "action": "IN", "value": 42}]}],
  "sort": [{"name": "manager", "direction": 1}]},
 {"table_name": ["public", "customers"], "join_type": "INNER",
  "foreign_key": ["id", "region"], "join_table": ["s"], "join_column": ["customer", "region"],
  "column": [{"name": "segment", "as": "segment"}], "group": ["segment"],
  "filter": [
   {"table_name": "public.customers", "name": "segment", "action": "NLIKE", "value": "internal",
    "logical": "and"},
   {"table_name": "public.customers", "name": "since", "action": "LT", "value": "2023-06-30",
    "logical": "and"},
   {"table_name": "public.customers", "name": "score", "action": "GTE", "value": 1500000,
    "logical": "or"},
   {"group_uid": "g5", "child": [
     {"table_name": "public.customers", "name": "email", "action": "NEND_LIKE_I",
      "value": "@example.com", "logical": "and"},
     {"table_name": "public.customers", "name": "tier", "action": "DATE_RANGE",
      "value": ["2024-01-01", "2024-03-31"]}]}],
  "sort": [{"name": "total", "direction": 2}], "limit": 100, "offset": 200}
])";

// The text is decoded anew in each pass because the decoded group is moved into the conversion and
// can't serve twice. Set beside BM_ParsedRuleGroupToSQL, the difference is the cost of starting
// from text rather than from a parsed document.
void BM_RuleGroupToSQL(benchmark::State& state) {
  std::string text = kRuleGroup;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto wire = sqlbuild::types::DecodeRuleGroup(std::string_view(text));
    auto rules = sqlbuild::common::ReqRuleGroupToRuleGroup(std::move(*wire));
    auto sql = sqlbuild::builder::BuildAggregate("vertica", rules).ToSQL();
    // Each pass renders the same input, so keeping the size from the last one is enough. The
    // result is dereferenced here, so kRuleGroup has to stay a group that decodes and builds.
    bytes = sql->size();
    benchmark::DoNotOptimize(sql);
  }
  // One item is a whole rule group: the three rules in kRuleGroup count as one.
  state.SetItemsProcessed(state.iterations());
  // A plain value, not a rate. If it changes between two runs, their timings belong to different
  // statements and can't be compared directly.
  state.counters["sql_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RuleGroupToSQL);

// As in the service, where the request body has been parsed already.
void BM_ParsedRuleGroupToSQL(benchmark::State& state) {
  // Parsed outside the loop, so the JSON parse is left out of the timing. One document serves all
  // passes; only the rules decoded from it are moved away.
  auto parsed = nlohmann::json::parse(kRuleGroup);
  for (auto _ : state) {
    auto wire = sqlbuild::types::DecodeRuleGroup(parsed);
    auto rules = sqlbuild::common::ReqRuleGroupToRuleGroup(std::move(*wire));
    auto sql = sqlbuild::builder::BuildAggregate("vertica", rules).ToSQL();
    benchmark::DoNotOptimize(sql);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsedRuleGroupToSQL);

void BM_ParseJson(benchmark::State& state) {
  std::string text = kRuleGroup;
  for (auto _ : state) {
    // The document is also destroyed at the end of each pass, so the figure covers building and
    // freeing the tree.
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJson);

// Decoding straight from the text, without a parsed document.
void BM_DecodeText(benchmark::State& state) {
  std::string text = kRuleGroup;
  for (auto _ : state) {
    // The explicit string_view selects the overload that reads text. A std::string can also
    // convert to a nlohmann::json holding a single string, which is not a rule group.
    auto wire = sqlbuild::types::DecodeRuleGroup(std::string_view(text));
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeText);

// Add the time of BM_ParseJson to this one to get the cost of going through a document, then
// compare the sum with BM_DecodeText, which does the same work straight from the text.
void BM_DecodeParsedJson(benchmark::State& state) {
  auto parsed = nlohmann::json::parse(kRuleGroup);
  for (auto _ : state) {
    auto wire = sqlbuild::types::DecodeRuleGroup(parsed);
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeParsedJson);

void BM_ConvertBuildRender(benchmark::State& state) {
  auto wire = *sqlbuild::types::DecodeRuleGroup(std::string_view(kRuleGroup));
  for (auto _ : state) {
    // `wire` is passed without a move because the next pass needs it again. The figure therefore
    // includes copying the rules, which BM_RuleGroupToSQL avoids.
    auto rules = sqlbuild::common::ReqRuleGroupToRuleGroup(wire);
    auto sql = sqlbuild::builder::BuildAggregate("vertica", rules).ToSQL();
    benchmark::DoNotOptimize(sql);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertBuildRender);

// Decoding and conversion happen once, before the loop, so only building the count statement and
// rendering it are timed.
void BM_BuildRenderCount(benchmark::State& state) {
  auto rules = sqlbuild::common::ReqRuleGroupToRuleGroup(
      *sqlbuild::types::DecodeRuleGroup(std::string_view(kRuleGroup)));
  for (auto _ : state) {
    auto sql = sqlbuild::builder::BuildAggregateCount("vertica", rules).ToSQL();
    benchmark::DoNotOptimize(sql);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRenderCount);

// One rule with `n` select items and one sort entry, as a large request body brings them: the
// build must grow with the number of items, not with its square.
void BM_ManyItemsWithSort(benchmark::State& state) {
  sqlbuild::common::Rule rule;
  rule.table_name = {"public", "wide"};
  const auto n = static_cast<int>(state.range(0));
  // Appended, not "c" + to_string: GCC 12 warns falsely about the latter (-Wrestrict).
  auto numbered = [](char letter, int i) {
    std::string text(1, letter);
    text += std::to_string(i);
    return text;
  };
  for (int i = 0; i < n; ++i) {
    // Plain and aggregated items alternate: item 0 is c0 as a0 without a function, item 1 is SUM
    // of c1 as a1, and so on. Names and aliases are all distinct, so no two items can be merged by
    // name.
    rule.column.push_back(
        {.name = numbered('c', i), .as = numbered('a', i), .fun = i % 2 == 0 ? "" : "SUM"});
  }
  // The sort names the column of the last item, c9999 for n = 10000, so a search from the front
  // has to pass all the others first. This needs n to be at least 1.
  rule.sort = {{.name = numbered('c', n - 1), .agg_fn = "", .direction = 1}};
  const std::vector<sqlbuild::common::Rule> rules = {rule};
  for (auto _ : state) {
    auto sql = sqlbuild::builder::BuildAggregate("vertica", rules).ToSQL();
    benchmark::DoNotOptimize(sql);
  }
  // Counts select items rather than builds. With a linear build the items per second stay about
  // level over the three sizes; with a quadratic one they halve at each doubling.
  state.SetItemsProcessed(state.iterations() * n);
}
// Each size doubles the one before, so linear growth shows as times of about 1:2:4 and quadratic
// growth as 1:4:16.
BENCHMARK(BM_ManyItemsWithSort)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
}  // namespace

// The service registers its dialect once at start; measure the builds it then makes.
int main(int argc, char** argv) {
  // Has to come before the benchmarks run, since their bodies ask for the dialect by this name.
  sqlbuild::RegisterDialect("vertica");
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so what is left is a
  // mistyped or unknown argument, and the program ends before measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
