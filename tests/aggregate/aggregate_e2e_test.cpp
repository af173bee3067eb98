// The aggregate routes end to end: the service binary over loopback HTTP, against the
// Vertica-protocol test server and the small tables of the agg schema (fixture
// tools/vertica-sim/sql/10_aggregate.sql), whose results are worked out by hand below.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "support/service_process.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An unset variable and an empty one both give "", so callers need only one `.empty()` test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The port is a parameter while the other four fields come from the environment, so a test can
// keep valid credentials and still point the service at a port from DeadPort().
json ConnectFields(const std::string& port) {
  return json::array({{{"name", "host"}, {"value", Env("DV_TEST_VERTICA_HOST")}},
                      {{"name", "port"}, {"value", port}},
                      {{"name", "database"}, {"value", Env("DV_TEST_VERTICA_DATABASE")}},
                      {{"name", "login"}, {"value", Env("DV_TEST_VERTICA_USER")}},
                      {{"name", "password"}, {"value", Env("DV_TEST_VERTICA_PASSWORD")}}});
}

// A loopback port where nothing listens: a request that connected would fail there.
std::string DeadPort() { return std::to_string(testsupport::FreePort()); }

// `status` stays 0 when no reply arrived. No HTTP status is 0, so a lost connection fails every
// status check instead of passing for an answer.
struct Answer {
  int status = 0;
  std::string body;
  // The `false` turns parse exceptions off: text that is not JSON gives a discarded value. Check
  // the status first, because `value()` on anything but an object throws.
  json Json() const { return json::parse(body, nullptr, false); }
};

// Runs one service process for the whole suite and sends it rule groups over HTTP. SetUpTestSuite
// starts it and probes one route, SetUp turns the outcome into a skip, a failure or a go-ahead for
// each test, and TearDownTestSuite ends it. Tests go through Call or Count, which add the
// connection fields and post the body. Because the process is shared, its log also holds the lines
// that earlier tests caused.
class AggregateRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database no process is started. `service_` stays null, and SetUp skips on the same
    // variable before it looks at the pointer.
    if (Env("DV_TEST_VERTICA_HOST").empty()) return;
    service_ = std::make_unique<testsupport::ServiceProcess>(
        DV_SERVICE_BINARY, testsupport::ServiceOptions{.dirPrefix = "dv-connector-e2e"});
    // A process that never began serving is dropped here, so that the null pointer tells SetUp to
    // fail each test rather than let it run against a dead port.
    if (!service_->WaitServing()) {
      service_.reset();
      return;
    }
    testhttp::Connection c(service_->Port());
    auto r = c.RoundTrip(testhttp::Get("/api/v1/aggregate-func-implemented"));
    // No reply and a 501 both leave this false. Any other status counts as the aggregate routes
    // being served, whatever the body says.
    servesPlugin_ = r && r->status != 501;
  }
  static void TearDownTestSuite() { service_.reset(); }

  // The order matters: the skip must come before the null check, since a missing environment also
  // leaves `service_` null. A skip or a failed ASSERT here keeps the test body from running, which
  // is why the tests use `service_` without checking it.
  void SetUp() override {
    if (Env("DV_TEST_VERTICA_HOST").empty()) {
      GTEST_SKIP() << "DV_TEST_VERTICA_HOST not set: run scripts/test-env up and source "
                      "build/test-env/env.sh";
    }
    ASSERT_NE(service_, nullptr) << "the service did not start";
    ASSERT_TRUE(servesPlugin_) << "/api/v1/aggregate-func-implemented gave no answer or 501";
  }

  // Each request opens its own connection, so no test depends on the state an earlier exchange
  // left behind. A missing reply becomes the default Answer with status 0.
  static Answer Post(const std::string& path, const std::string& body) {
    testhttp::Connection c(service_->Port(), 30s);
    auto r = c.RoundTrip(testhttp::Post(path, body));
    if (!r) return {};
    return {r->status, r->body};
  }
  // The rule group `rules` (JSON text) sent to `route` with working or dead connection fields.
  static Answer Call(const std::string& route, const std::string& rules,
                     const std::string& port = Env("DV_TEST_VERTICA_PORT")) {
    // The body is joined as text and `rules` goes in verbatim, so it must already be valid JSON.
    // Callers with quotes or backslashes in their values build a json object and pass its dump().
    return Post("/api/v1/" + route, R"({"connect_fields": )" + ConnectFields(port).dump() +
                                        R"(, "rule_group": )" + rules + "}");
  }
  // The group's total from count-aggregate, or -1 when the answer has no "total", a number no real
  // count can equal. The status is checked with EXPECT because gtest's fatal assertions only work
  // in functions returning void.
  static std::int64_t Count(const std::string& rules) {
    Answer a = Call("count-aggregate", rules);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("total", std::int64_t{-1});
  }

  // Static because the suite-level hooks are static, and inline so that no definition outside the
  // class is needed.
  static inline std::unique_ptr<testsupport::ServiceProcess> service_;
  static inline bool servesPlugin_ = false;
};

// One request and its expected result. `rows` is parsed before comparing, so its spacing and key
// order are free, but the order of the rows counts. "null" stands for no rows.
struct RowsCase {
  std::string name;
  std::string rules;
  std::string rows;  // the expected "rows" member, as JSON
};

TEST_F(AggregateRoutes, RowsOfRuleGroupsAreExactlyTheExpectedOnes) {
  // The expected numbers support each other, which helps when the fixture changes. The regional
  // sums 700 + 400 + 200 make 1300. By channel, online has 50 + 300 plus a middle pair of 2 *
  // 112.5 = 225, so 575, and shop has 75 + 250 + 400 = 725, again 1300. The inner join limited to
  // Alice and Bob loses Carol's 200 and leaves 700 + 400. Sorting by amount with offset 1 skips
  // the 400 and starts at 300.
  const std::vector<RowsCase> cases = {
      {"join with grouping and a sum, sorted by the sum",
       R"([{"table_name": ["agg", "orders"], "column": [{"name": "region", "as": "region"},
              {"name": "amount", "as": "total", "fun": "SUM"}],
            "group": ["region"], "sort": [{"name": "amount", "direction": 2}]},
           {"table_name": ["agg", "regions"], "join_type": "LEFT", "foreign_key": ["code"],
            "join_table": ["agg", "orders"], "join_column": ["region"],
            "column": [{"name": "manager", "as": "manager"}], "group": ["manager"]}])",
       R"([{"manager": "Bob", "region": "S", "total": 700},
           {"manager": "Alice", "region": "N", "total": 400},
           {"manager": "Carol", "region": "E", "total": 200}])"},
      {"count, distinct count, median, min and max per group",
       R"([{"table_name": ["agg", "orders"], "column": [{"name": "channel", "as": "channel"},
              {"name": "id", "as": "n", "fun": "COUNT"},
              {"name": "customer", "as": "buyers", "fun": "COUNT_DISTINCT"},
              {"name": "amount", "as": "med", "fun": "MEDIAN"},
              {"name": "amount", "as": "low", "fun": "MIN"},
              {"name": "amount", "as": "high", "fun": "MAX"}],
            "group": ["channel"], "sort": [{"name": "channel", "direction": 1}]}])",
       R"([{"buyers": 3, "channel": "online", "high": 300, "low": 50, "med": 112.5, "n": 4},
           {"buyers": 2, "channel": "shop", "high": 400, "low": 75, "med": 250, "n": 3}])"},
      {"nested AND/OR filter groups",
       R"([{"table_name": ["agg", "orders"], "column": [{"name": "id", "as": "id"}],
            "sort": [{"name": "id", "direction": 1}],
            "filter": [
              {"group_uid": "a", "logical": "or", "child": [
                {"table_name": "agg.orders", "name": "region", "action": "EQ", "value": "N",
                 "logical": "and"},
                {"table_name": "agg.orders", "name": "amount", "action": "GT", "value": 60}]},
              {"group_uid": "b", "child": [
                {"table_name": "agg.orders", "name": "channel", "action": "EQ", "value": "shop",
                 "logical": "and"},
                {"group_uid": "c", "child": [
                  {"table_name": "agg.orders", "name": "qty", "action": "EQ", "value": 0,
                   "logical": "or"},
                  {"table_name": "agg.orders", "name": "customer", "action": "IN",
                   "value": [3, null]}]}]}]}])",
       R"([{"id": 1}, {"id": 2}, {"id": 4}, {"id": 6}])"},
      {"a WITH entry filtered by date",
       R"([{"with": [{"alias": "recent", "table_name": "agg.orders",
                      "columns": [{"name": "id", "as": "id"}]}],
            "table_name": ["recent"],
            "column": [{"name": "region", "as": "region"},
                       {"name": "amount", "as": "total", "fun": "SUM"}],
            "group": ["region"], "sort": [{"name": "region", "direction": 1}],
            "filter": [{"table_name": "recent", "name": "day", "action": "GTE",
                        "value": "2024-03-01"}]}])",
       R"([{"region": "E", "total": 200}, {"region": "N", "total": 50}])"},
      {"sorting with limit and offset",
       R"([{"table_name": ["agg", "orders"], "column": [{"name": "id", "as": "id"},
              {"name": "amount", "as": "amount"}],
            "sort": [{"name": "amount", "direction": 2}], "limit": 2, "offset": 1}])",
       R"([{"amount": 300, "id": 5}, {"amount": 250, "id": 2}])"},
      {"three rules: two inner joins, a filter on a joined table",
       R"([{"table_name": ["agg", "orders"],
            "column": [{"name": "amount", "as": "total", "fun": "SUM"}]},
           {"table_name": ["agg", "regions"], "join_type": "INNER", "foreign_key": ["code"],
            "join_table": ["agg", "orders"], "join_column": ["region"],
            "filter": [{"table_name": "agg.regions", "name": "manager", "action": "IN",
                        "value": ["Alice", "Bob"]}]},
           {"table_name": ["agg", "customers"], "join_type": "INNER", "foreign_key": ["id"],
            "join_table": ["agg", "orders"], "join_column": ["customer"],
            "column": [{"name": "segment", "as": "segment"}], "group": ["segment"],
            "sort": [{"name": "segment", "direction": 1}]}])",
       R"([{"segment": "corporate", "total": 700}, {"segment": "retail", "total": 400}])"},
      {"values as the driver delivers them: dates, binary data",
       R"([{"table_name": ["agg", "files"], "column": [{"name": "id", "as": "id"},
              {"name": "payload", "as": "payload"}], "sort": [{"name": "id", "direction": 1}]}])",
       R"([{"id": 1, "payload": "YWI="}, {"id": 2, "payload": null}])"},
      {"filters that match nothing", R"([{"table_name": ["agg", "orders"],
            "column": [{"name": "id", "as": "id"}],
            "filter": [{"table_name": "agg.orders", "name": "amount", "action": "GT",
                        "value": 1000000}]}])",
       "null"},
  };
  for (const RowsCase& c : cases) {
    Answer a = Call("aggregate", c.rules);
    // ASSERT ends the whole test at the first case without a 200, while a mismatch in the rows
    // below is recorded and the next case still runs.
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    // The whole body is compared, not just its "rows" member, so an additional top-level member
    // would fail as well.
    EXPECT_EQ(a.Json(), json({{"rows", json::parse(c.rows)}})) << c.name << ": " << a.body;
  }
}

TEST_F(AggregateRoutes, NoRowsAreWrittenAsNull) {
  Answer a = Call("aggregate", R"([{"table_name": ["agg", "orders"],
      "column": [{"name": "id", "as": "id"}],
      "filter": [{"table_name": "agg.orders", "name": "note", "action": "EQ", "value": "none"}]}])");
  EXPECT_EQ(a.status, 200);
  // Compared as raw text: this pins the exact bytes, with null rather than an empty array or a
  // missing member.
  EXPECT_EQ(a.body, R"({"rows":null})");
}

// The same rules go to both routes. The row query honours the limit of 10 and the offset of 5,
// while the count must give all 50 groups, not the 10 of the page.
TEST_F(AggregateRoutes, CountIgnoresSortLimitAndOffset) {
  const std::string rules = R"([{"table_name": ["agg", "events"],
      "column": [{"name": "k", "as": "k"}, {"name": "v", "as": "n", "fun": "COUNT"}],
      "group": ["k"], "sort": [{"name": "k", "direction": 1}], "limit": 10, "offset": 5}])";
  EXPECT_EQ(Count(rules), 50);

  Answer rows = Call("aggregate", rules);
  ASSERT_EQ(rows.status, 200) << rows.body;
  json page = rows.Json()["rows"];
  // Must be fatal: front() and back() below need a non-empty array.
  ASSERT_EQ(page.size(), 10u) << rows.body;
  // With k ascending and five groups skipped, the page starts at k = 5, and its tenth and last row
  // is k = 14.
  EXPECT_EQ(page.front(), json({{"k", 5}, {"n", 2}}));
  EXPECT_EQ(page.back(), json({{"k", 14}, {"n", 2}}));
}

// The same rejected statement is reported in two ways: the row and count routes pass the server's
// error on with 422, the columns route answers 400 with a fixed message.
TEST_F(AggregateRoutes, ServerRejectionsAre422ForRowsAndCountAnd400ForColumns) {
  struct Case {
    std::string name;
    std::string rules;
    std::string message;  // the start of the 422 message
  };
  // Only the start of each message is given, the error number and the SQLSTATE in brackets, so the
  // server's wording after it may vary. The first two cases fail on a name that does not exist,
  // the third on evaluating an expression in a `from_query`.
  const std::vector<Case> cases = {
      {"missing table",
       R"([{"table_name": ["agg", "nope"], "column": [{"name": "x", "as": "x"}]}])",
       "ERROR 4566: [42V01] "},
      {"missing column",
       R"([{"table_name": ["agg", "orders"], "column": [{"name": "nope", "as": "x"}]}])",
       "ERROR 2624: [42703] "},
      {"division by zero",
       R"([{"table_name": ["z"], "alias": "z", "from_query": "SELECT 1/0 AS x",
            "column": [{"name": "x", "as": "x"}],
            "filter": [{"table_name": "z", "name": "x", "action": "GT", "value": 0}]}])",
       "ERROR 3117: [22012] "},
  };
  for (const Case& c : cases) {
    for (const std::string route : {"aggregate", "count-aggregate"}) {
      Answer a = Call(route, c.rules);
      json body = a.Json();
      EXPECT_EQ(a.status, 422) << c.name << " " << route << ": " << a.body;
      EXPECT_EQ(body.value("code", ""), "sql error") << c.name << " " << route;
      EXPECT_EQ(body.value("title", ""), "SQL Error") << c.name << " " << route;
      EXPECT_EQ(body.value("httpCode", 0), 422) << c.name << " " << route;
      EXPECT_TRUE(body.value("message", "").starts_with(c.message))
          << c.name << " " << route << ": " << a.body;
    }
    // The expected message is the same for all three cases, so the cause of the failure cannot be
    // read from this route's answer.
    Answer columns = Call("aggregate-columns", c.rules);
    json body = columns.Json();
    EXPECT_EQ(columns.status, 400) << c.name << ": " << columns.body;
    EXPECT_EQ(body.value("code", ""), "bad request") << c.name;
    EXPECT_EQ(body.value("message", ""),
              "plugin_use_case useCase AggregateGetColumns getColumns Rows failed")
        << c.name;
  }
  // The probe's failure is logged before the statement itself is tried.
  EXPECT_NE(service_->Log().find("plugin_use_case useCase AggregateGetColumns withWrap failed: "),
            std::string::npos);
}

// `payload` is asked for between `id` and `name` but must be absent from the answer, with the
// other two keeping their order. The comparison is on raw text, so it also fixes the member order
// and the null `progress_type`.
TEST_F(AggregateRoutes, ColumnsLeaveOutExcludedTypes) {
  Answer a = Call("aggregate-columns", R"([{"table_name": ["agg", "files"],
      "column": [{"name": "id", "as": "id"}, {"name": "payload", "as": "payload"},
                 {"name": "name", "as": "name"}]}])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      a.body,
      R"({"columns":[{"Name":"id","Path":"id","Type":"INT","BaseType":1},)"
      R"({"Name":"name","Path":"name","Type":"VARCHAR","BaseType":0}],"progress_type":null})");

  // A computed column is described under its alias and with the type of its result: SUM over
  // `amount` is reported as `total`, NUMERIC. NUMERIC shares BaseType 1 with INT, while DATE has 2
  // and VARCHAR 0.
  Answer grouped = Call("aggregate-columns", R"([{"table_name": ["agg", "orders"],
      "column": [{"name": "day", "as": "day"}, {"name": "amount", "as": "total", "fun": "SUM"}],
      "group": ["day"]}])");
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  EXPECT_EQ(grouped.Json()["columns"],
            json::parse(R"([{"Name": "day", "Path": "day", "Type": "DATE", "BaseType": 2},
                {"Name": "total", "Path": "total", "Type": "NUMERIC", "BaseType": 1}])"));
}

// The list is compared as raw text, so adding, removing or reordering a name changes the result.
TEST_F(AggregateRoutes, FunctionListHasTheTenNames) {
  testhttp::Connection c(service_->Port());
  auto r = c.RoundTrip(testhttp::Get("/api/v1/aggregate-func-implemented"));
  // Fatal, since `r` is dereferenced right after.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(
      r->body,
      R"(["SUM","MIN","MAX","AVG","FIRST","LAST","COUNT","COUNT_DISTINCT","DISTINCT","MEDIAN"])");
}

// Names and values built to break out of their quoting, against real tables: each statement
// must find exactly the rows it names, and nothing else may run.
TEST_F(AggregateRoutes, HostileValuesAndNamesStayInsideTheirQuotes) {
  struct Case {
    std::string value;
    std::string rows;
  };
  // The first five values are stored notes, and each must find its own row, ids 2 to 6, which
  // shows that quoting does not alter the value. The last four are stored nowhere and must find
  // nothing. If the quote in `x' OR '1'='1` ended the literal, the condition would hold for every
  // order instead.
  const std::vector<Case> values = {
      {"O'Brien", R"([{"id": 2}])"},
      {"back\\slash", R"([{"id": 3}])"},
      {"semi; DROP TABLE agg.canary; --", R"([{"id": 4}])"},
      {"/* not a comment */", R"([{"id": 5}])"},
      {"\"double\" -- quoted", R"([{"id": 6}])"},
      {"x' OR '1'='1", "null"},
      {"'; DELETE FROM agg.orders; --", "null"},
      {"\\'; DROP TABLE agg.canary; --", "null"},
      {"plain' UNION SELECT 99 --", "null"},
  };
  for (const Case& c : values) {
    // Built as json and dumped, so that quotes and backslashes in the value are escaped for JSON.
    // The additional brace level around a single object makes it a one-element array; without it
    // "column" and "filter" would become plain objects.
    json rules = json::array({{{"table_name", {"agg", "orders"}},
                               {"column", {{{"name", "id"}, {"as", "id"}}}},
                               {"filter",
                                {{{"table_name", "agg.orders"},
                                  {"name", "note"},
                                  {"action", "EQ"},
                                  {"value", c.value}}}}}});
    Answer a = Call("aggregate", rules.dump());
    ASSERT_EQ(a.status, 200) << c.value << ": " << a.body;
    EXPECT_EQ(a.Json()["rows"], json::parse(c.rows)) << c.value;
  }

  // A table and columns whose names hold quotes, a backslash, a semicolon and comment markers.
  const std::string table = "odd'; DROP TABLE agg_canary; --";
  // The quotes appear in every place a name can take: table, column, alias, group, sort and
  // filter. The aliases must also come back unchanged as keys of the result rows.
  const std::string key = "it's \"x\"";
  const std::string text = "back\\slash /* c */";
  json rules = json::array(
      {{{"table_name", {"agg", table}},
        {"column",
         {{{"name", key}, {"as", "a'; --"}}, {{"name", text}, {"as", "b\"c"}, {"fun", "COUNT"}}}},
        {"group", {key}},
        {"sort", {{{"name", key}, {"direction", 1}}}},
        {"filter",
         {{{"table_name", "agg." + table},
           {"name", text},
           {"action", "NEQ"},
           {"value", "one'); DROP TABLE agg_canary; --"}}}}}});
  Answer a = Call("aggregate", rules.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // Two groups, keys 1 and 2, with one counted row each, so the count route must give 2 for the
  // same rules.
  EXPECT_EQ(a.Json()["rows"],
            json::parse(R"([{"a'; --": 1, "b\"c": 1}, {"a'; --": 2, "b\"c": 2}])"));
  EXPECT_EQ(Count(rules.dump()), 2);
  Answer columns = Call("aggregate-columns", rules.dump());
  EXPECT_EQ(columns.status, 200) << columns.body;

  // Nothing else ran: the canaries and every sales row are still there.
  EXPECT_EQ(Count(R"([{"table_name": ["agg", "canary"], "column": [{"name": "id", "as": "id"}]}])"),
            1);
  // The odd table's name and its filter value mention `agg_canary` without a schema, so that
  // table, in `public`, is checked as well as `agg.canary`.
  EXPECT_EQ(
      Count(
          R"([{"table_name": ["public", "agg_canary"], "column": [{"name": "id", "as": "id"}]}])"),
      1);
  // Seven is the full number of orders: the DELETE among the values above must have removed none.
  EXPECT_EQ(Count(R"([{"table_name": ["agg", "orders"], "column": [{"name": "id", "as": "id"}]}])"),
            7);
}

// Shows where each route renders its SQL, by pairing a rule group that cannot be rendered with a
// port that cannot be connected to. Whichever failure is answered is the step that came first.
TEST_F(AggregateRoutes, RuleGroupsThatCannotBeRenderedNeverReachTheDatabase) {
  // The filter compares a column with a JSON object, for which there is no SQL value. The rest of
  // the rule is valid, so the failure comes from the rendering.
  const std::string objectValue = R"([{"table_name": ["agg", "orders"],
      "column": [{"name": "id", "as": "id"}],
      "filter": [{"table_name": "agg.orders", "name": "id", "action": "EQ", "value": {"a": 1}}]}])";
  // Connection fields that could not connect: the answer shows nothing was tried.
  for (const std::string route : {"aggregate", "aggregate-columns"}) {
    // A 500 here means rendering failed first. Had the route connected first, the dead port would
    // have given the 400 "connect failed" that count-aggregate gives below.
    Answer a = Call(route, objectValue, DeadPort());
    EXPECT_EQ(a.status, 500) << route << ": " << a.body;
    EXPECT_EQ(a.Json().value("title", ""), "Unhandled error") << route;
  }
  std::string log = service_->Log();
  EXPECT_NE(log.find("plugin_use_case useCase Aggregate ToSQL failed: "), std::string::npos);
  EXPECT_NE(log.find("plugin_use_case useCase AggregateGetColumns ToSQL failed: "),
            std::string::npos);
  // Counting connects first, then renders.
  Answer dead = Call("count-aggregate", objectValue, DeadPort());
  EXPECT_EQ(dead.status, 400) << dead.body;
  EXPECT_EQ(dead.Json().value("message", ""), "connect failed");
  // With a working port the count route gets past connecting and fails at the rendering, now with
  // the same 500 as the others.
  Answer count = Call("count-aggregate", objectValue);
  EXPECT_EQ(count.status, 500) << count.body;
  EXPECT_NE(service_->Log().find("plugin_use_case useCase CountAggregate ToSQL failed: "),
            std::string::npos);

  // An empty rule group: the builder's failure, answered, and the service still serves.
  for (const std::string route : {"aggregate", "count-aggregate", "aggregate-columns"}) {
    // Sent with the working port, because on a dead one count-aggregate would stop at the
    // connection and never reach the builder.
    Answer a = Call(route, "[]");
    EXPECT_EQ(a.status, 500) << route << ": " << a.body;
  }
  EXPECT_NE(service_->Log().find("sqlbuild: empty rule group"), std::string::npos);
  Answer after =
      Call("aggregate",
           R"([{"table_name": ["agg", "canary"], "column": [{"name": "id", "as": "id"}]}])");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(AggregateRoutes, BadBodiesAre400) {
  // In order: no body, text that is not JSON, a limit given as a string, a `child` that is not a
  // list, and connection fields given as an object instead of a list of name and value pairs. The
  // last three are valid JSON of the wrong shape.
  const std::vector<std::string> bodies = {"", "not json", R"({"rule_group": [{"limit": "10"}]})",
                                           R"({"rule_group": [{"filter": [{"child": "x"}]}]})",
                                           R"({"connect_fields": {"a": 1}})"};
  for (const std::string& body : bodies) {
    for (const std::string route : {"aggregate", "count-aggregate", "aggregate-columns"}) {
      Answer a = Post("/api/v1/" + route, body);
      EXPECT_EQ(a.status, 400) << route << " " << body << ": " << a.body;
      // One message for all five bodies on all three routes, so a client cannot tell broken JSON
      // from a wrong type.
      EXPECT_EQ(a.Json().value("message", ""), "received unexpected data types") << route;
    }
  }
  // Keys in any letter case.
  Answer a = Post("/api/v1/count-aggregate",
                  R"({"Connect_Fields": )" + ConnectFields(Env("DV_TEST_VERTICA_PORT")).dump() +
                      R"(, "RULE_GROUP": [{"table_name": ["agg", "orders"]}]})");
  EXPECT_EQ(a.status, 200) << a.body;
  // The rule names just a table, without columns, and the count is still all seven orders.
  EXPECT_EQ(a.Json().value("total", 0), 7);
}

// A row is written as a JSON object keyed by column name, so two values under one name cannot both
// be kept. The request has to fail rather than lose one of them.
TEST_F(AggregateRoutes, TwoResultColumnsOfOneNameFail) {
  // The outer query selects the name twice: a valid statement whose row has two "id" values.
  Answer a = Call("aggregate", R"([{"table_name": ["agg", "orders"],
      "column": [{"name": "id", "as": "id"}], "select": ["id", "id"]}])");
  // 500 and not 422: the server accepted the statement, and the failure arises while its rows are
  // turned into the answer.
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_NE(service_->Log().find("two result columns are named"), std::string::npos);
}

// The statements the server is running for the test database, from PostgreSQL's own view.
int RunningStatements(const std::string& like) {
  PGconn* conn = PQconnectdb(Env("DV_TEST_PG_CONNINFO").c_str());
  // Stays -1 when the connection or the query fails, so that callers can tell "could not look"
  // from "nothing is running".
  int n = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    const char* params[] = {like.c_str()};
    // The pattern is bound as `$1` rather than pasted into the text, so its quotes need no
    // escaping. The `state` condition is needed because an idle session still shows its last query
    // in this view.
    PGresult* r = PQexecParams(conn,
                               "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                               "AND query LIKE $1 AND pid <> pg_backend_pid()",
                               1, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  // Needed even after a failed connection, since PQconnectdb allocates the object either way.
  PQfinish(conn);
  return n;
}

TEST_F(AggregateRoutes, ClientThatGoesAwayCancelsTheStatementOnTheServer) {
  // Has its own skip because this test also connects to PostgreSQL directly, which the suite's
  // variable does not cover.
  if (Env("DV_TEST_PG_CONNINFO").empty()) GTEST_SKIP() << "DV_TEST_PG_CONNINFO not set";
  const std::string like = "%\"agg\".\"slow\"%";
  // A statement left over from an earlier run would satisfy the waits below by mistake. A result
  // of -1 fails here too, so the test goes on only if the view can be read.
  ASSERT_EQ(RunningStatements(like), 0);
  {
    testhttp::Connection c(service_->Port());
    std::string body = R"({"connect_fields": )" +
                       ConnectFields(Env("DV_TEST_VERTICA_PORT")).dump() +
                       R"(, "rule_group": [{"table_name": ["agg", "slow"],
                            "column": [{"name": "x", "as": "n", "fun": "SUM"}]}]})";
    // Only sends and does not wait for the reply: the client has to leave while the statement is
    // still running.
    ASSERT_TRUE(c.Send(testhttp::Post("/api/v1/aggregate", body)));
    int running = 0;
    // Polls up to 100 times, 50 ms apart, so about 5 s at most. A -1 also ends the loop and then
    // fails the assertion.
    for (int i = 0; i < 100 && running == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      running = RunningStatements(like);
    }
    ASSERT_EQ(running, 1) << "the slow statement never started";
  }  // the client hangs up
  // Starts at 1 so that the loop looks at least once. Here a -1 does not end the waiting: only a
  // confirmed 0 does.
  int left = 1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    left = RunningStatements(like);
  }
  EXPECT_EQ(left, 0) << "the statement still runs 5 s after the client went away";
}

}  // namespace
