// Aggregate requests per second through the service binary against the test server, with 8
// clients on keep-alive connections, for a realistic rule group (3 rules, two joins, 20
// filters in nested groups) over the agg tables of the fixture. Then where one request's time
// goes: reading the body + building + rendering the statement (in this process, same code as
// the service), opening a connection (login), and the statement's round trip.
//
//   scripts/test-env up && source build/test-env/env.sh
//   build/release/bench/aggregate/aggregate_service_bench [seconds] [clients]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "plugin/model.h"
#include "support/service_process.h"
#include "core/context.h"
#include "http/raw_client.h"
#include "sql/pool.h"
#include "sqlbuild/aggregate.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/rule_model.h"
#include "vertica/driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Puts load on a running service with identical aggregate posts, then times the parts of one such
// request locally. main joins kRuleGroup with the DV_TEST_VERTICA_* settings into a single body,
// which feeds both the HTTP clients and the in-process decode, build and render, so both halves
// measure the same work. The dialect and the driver are registered before a statement is built or
// a pool opened. The statement rendered at the start is kept for the round-trip timing, and one
// request must come back with status 200 before the load begins.
const char* const kRuleGroup = R"([
 {"table_name": ["agg", "orders"],
  "column": [{"name": "region", "as": "region"}, {"name": "amount", "as": "total", "fun": "SUM"},
             {"name": "amount", "as": "med", "fun": "MEDIAN"},
             {"name": "customer", "as": "buyers", "fun": "COUNT_DISTINCT"}],
  "group": ["region"],
  "filter": [
   {"table_name": "agg.orders", "name": "amount", "action": "GT", "value": 10, "logical": "and",
    "group_uid": "g1"},
   {"table_name": "agg.orders", "name": "region", "action": "IN", "value": ["N", "S", "E", null],
    "logical": "and", "group_uid": "g1"},
   {"group_uid": "g2", "logical": "and", "child": [
     {"table_name": "agg.orders", "name": "day", "action": "GTE", "value": "2024-01-01",
      "logical": "and"},
     {"table_name": "agg.orders", "name": "day", "action": "LTE", "value": "2024-12-31",
      "logical": "or"},
     {"table_name": "agg.orders", "name": "channel", "action": "LIKE_I", "value": "online"},
     {"group_uid": "g3", "child": [
       {"table_name": "agg.orders", "name": "qty", "action": "RANGE", "value": [0, 50],
        "logical": "and"},
       {"table_name": "agg.orders", "name": "note", "action": "NEQ", "value": null}]}]},
   {"table_name": "agg.orders", "name": "channel", "action": "NIN", "value": ["void", "test"],
    "logical": "and"},
   {"table_name": "agg.orders", "name": "id", "action": "GT", "value": 0}]},
 {"table_name": ["agg", "regions"], "join_type": "LEFT",
  "foreign_key": ["code"], "join_table": ["agg", "orders"], "join_column": ["region"],
  "column": [{"name": "manager", "as": "manager"}], "group": ["manager"],
  "filter": [
   {"table_name": "agg.regions", "name": "manager", "action": "START_LIKE", "value": "A",
    "logical": "or"},
   {"table_name": "agg.regions", "name": "manager", "action": "END_LIKE", "value": "b",
    "logical": "and"},
   {"table_name": "agg.regions", "name": "name", "action": "NEQ", "value": "O'Nowhere"},
   {"group_uid": "g4", "logical": "or", "child": [
     {"table_name": "agg.regions", "name": "code", "action": "NRANGE", "value": ["X", "Z"],
      "logical": "or"},
     {"table_name": "agg.regions", "name": "code", "action": "IN", "value": ["N", "S", "E"]}]}]},
 {"table_name": ["agg", "customers"], "join_type": "INNER",
  "foreign_key": ["id"], "join_table": ["agg", "orders"], "join_column": ["customer"],
  "column": [{"name": "segment", "as": "segment"}], "group": ["segment"],
  "filter": [
   {"table_name": "agg.customers", "name": "segment", "action": "NLIKE", "value": "internal",
    "logical": "and"},
   {"table_name": "agg.customers", "name": "name", "action": "NEQ", "value": "test",
    "logical": "and"},
   {"table_name": "agg.customers", "name": "id", "action": "GTE", "value": 1, "logical": "or"},
   {"group_uid": "g5", "child": [
     {"table_name": "agg.customers", "name": "id", "action": "LT", "value": 100, "logical": "and"},
     {"table_name": "agg.customers", "name": "segment", "action": "IN",
      "value": ["retail", "corporate"], "logical": "and"},
     {"table_name": "agg.customers", "name": "name", "action": "START_LIKE_I", "value": "a"}]}],
  "sort": [{"name": "segment", "direction": 1}], "limit": 100}
])";

// getenv returns null for an unset variable, and a std::string can't be made from null. Unset and
// empty therefore look the same to callers, which is what the host check in main relies on.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The port travels as a JSON string like the other connection fields. kRuleGroup is already a JSON
// array, so it goes in without quotes around it.
std::string Body() {
  auto field = [](const char* name, const std::string& value) {
    return std::string(R"({"name": ")") + name + R"(", "value": ")" + value + R"("})";
  };
  return R"({"connect_fields": [)" + field("host", Env("DV_TEST_VERTICA_HOST")) + ", " +
         field("port", Env("DV_TEST_VERTICA_PORT")) + ", " +
         field("database", Env("DV_TEST_VERTICA_DATABASE")) + ", " +
         field("login", Env("DV_TEST_VERTICA_USER")) + ", " +
         field("password", Env("DV_TEST_VERTICA_PASSWORD")) + R"(], "rule_group": )" + kRuleGroup +
         "}";
}

// Going through a double keeps the part below a microsecond: 1,500 ns gives 1.5, where an integer
// cast would give 1.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Mean time of `fn` over `n` runs, in microseconds.
template <class Fn>
double MeanMicros(int n, Fn&& fn) {
  // The clock is read once before and once after the whole loop, so its own cost is spread over
  // the n runs. n must be above zero because it divides the total.
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return Micros(Clock::now() - start) / n;
}

// Uses the same five variables as Body, so the local connection timings reach the same database
// with the same login as the service's requests.
std::string Dsn() {
  return "vertica://" + Env("DV_TEST_VERTICA_USER") + ":" + Env("DV_TEST_VERTICA_PASSWORD") + "@" +
         Env("DV_TEST_VERTICA_HOST") + ":" + Env("DV_TEST_VERTICA_PORT") + "/" +
         Env("DV_TEST_VERTICA_DATABASE");
}

}  // namespace

int main(int argc, char** argv) {
  if (Env("DV_TEST_VERTICA_HOST").empty()) {
    std::fprintf(stderr, "run scripts/test-env up and source build/test-env/env.sh first\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string body = Body();
  sqlbuild::RegisterDialect("vertica");
  vertica::RegisterDriver();

  // The statement, built once here to check it and to time the database on its own.
  plugin::GetAggregateRequest req;
  if (core::Error err = json::Unmarshal(body, req)) {
    std::fprintf(stderr, "body: %s\n", err.Text().c_str());
    return 1;
  }
  auto sql = sqlbuild::builder::BuildAggregate(
                 "vertica", sqlbuild::common::ReqRuleGroupToRuleGroup(*req.RuleGroup))
                 .ToSQL();
  if (!sql) {
    std::fprintf(stderr, "build: %s\n", sql.error().Text().c_str());
    return 1;
  }

  // The service.
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-aggregate-bench"});
  const std::uint16_t port = service.Port();
  const bool serving = service.WaitServing();
  const std::string request = testhttp::Post("/api/v1/aggregate", body);
  {
    testhttp::Connection c(port);
    auto r = serving ? c.RoundTrip(request) : std::nullopt;
    if (!r || r->status != 200) {
      std::fprintf(stderr, "the service does not answer the aggregate: %s\n",
                   r ? r->body.c_str() : "no answer");
      return 1;
    }
    std::printf("answer: %zu bytes, %s\n", r->body.size(), r->body.substr(0, 120).c_str());
  }

  // 8 clients for `seconds`.
  std::atomic<long> done{0}, failed{0};
  std::atomic<long long> totalMicros{0};
  std::vector<std::thread> threads;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      auto conn = std::make_unique<testhttp::Connection>(port, std::chrono::seconds(30));
      while (Clock::now() < until) {
        auto start = Clock::now();
        auto r = conn->RoundTrip(request);
        if (r && r->status == 200) {
          ++done;
          totalMicros += static_cast<long long>(Micros(Clock::now() - start));
        } else {
          ++failed;
          conn = std::make_unique<testhttp::Connection>(port, std::chrono::seconds(30));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double rps = static_cast<double>(done) / seconds;
  const double latency = done ? static_cast<double>(totalMicros) / done : 0;
  std::printf(
      "service: %d clients, %d s: %ld requests (%ld failed), %.0f requests/s, "
      "mean latency %.0f us\n",
      clients, seconds, done.load(), failed.load(), rps, latency);

  // Where one request's time goes, measured one at a time in this process.
  const double compile = MeanMicros(2000, [&] {
    plugin::GetAggregateRequest r;
    (void)json::Unmarshal(body, r);
    auto text = sqlbuild::builder::BuildAggregate(
                    "vertica", sqlbuild::common::ReqRuleGroupToRuleGroup(std::move(*r.RuleGroup)))
                    .ToSQL();
    if (!text) std::abort();
  });
  core::Context ctx = core::Context::Background();
  const double connect = MeanMicros(100, [&] {
    auto pool = sql::Pool::Open("vertica", Dsn());
    if (!pool || !pool->Ping(ctx)) std::abort();
    (void)pool->Close();
  });
  auto pool = sql::Pool::Open("vertica", Dsn());
  if (!pool || !pool->Ping(ctx)) return 1;
  const double roundTrip = MeanMicros(300, [&] {
    auto rows = pool->Query(ctx, *sql);
    if (!rows) std::abort();
    while (rows->Next()) {
      for (std::size_t i = 0; i < rows->Columns().size(); ++i) (void)rows->Get(i);
    }
  });
  (void)pool->Close();
  const double single = compile + connect + roundTrip;
  std::printf(
      "one request, alone: decode+build+render %.1f us, connect+login %.0f us, "
      "statement round trip %.0f us\n",
      compile, connect, roundTrip);
  std::printf(
      "share of decode+build+render: %.2f%% of (compile + connect + statement), "
      "%.2f%% of the mean service latency at %d clients\n",
      100 * compile / single, latency > 0 ? 100 * compile / latency : 0.0, clients);
  std::printf("share of the database (connect + statement): %.1f%%\n",
              100 * (connect + roundTrip) / single);
  return 0;
}
