// The time to bind request bodies: the aggregate body of the rule-group benchmark (three rules,
// 20 filters) with its connection fields, and a get-rows body.
//   build/release/bench/json/binding_bench
#include <benchmark/benchmark.h>

#include <string>

#include "json/codec.h"
#include "json/codec.h"
#include "plugin/model.h"

namespace {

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

const std::string kConnectFields =
    R"([{"name":"host","value":"127.0.0.1"},{"name":"port","value":"5433"},)"
    R"({"name":"database","value":"db"},{"name":"login","value":"user"},)"
    R"({"name":"password","value":"secret"}])";

void BM_BindAggregateBody(benchmark::State& state) {
  const std::string body =
      R"({"connect_fields":)" + kConnectFields + R"(,"rule_group":)" + kRuleGroup + "}";
  for (auto _ : state) {
    plugin::GetAggregateRequest request;
    auto err = json::Unmarshal(body, request);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BindAggregateBody);

void BM_BindGetRowsBody(benchmark::State& state) {
  const std::string body = R"({"connect_fields":)" + kConnectFields +
                           R"(,"query_fields":[{"name":"sql","value":"select * from t"}],)"
                           R"("limit":100,"offset":0,"order_by":"id","sort_order":1})";
  for (auto _ : state) {
    plugin::GetRowsRequest request;
    auto err = json::Unmarshal(body, request);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BindGetRowsBody);

}  // namespace

BENCHMARK_MAIN();
