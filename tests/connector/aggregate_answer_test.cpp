// The aggregate answer through the service binary against the Vertica-protocol test server:
// its exact bytes for a fixture of every kind of value, the values a plain row cannot carry,
// and an answer large enough to move to its temporary file, which must be byte for byte the
// answer kept in memory (and fails clearly when the temporary folder cannot take the file).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/test_server.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using nlohmann::json;
using testsupport::ServiceOptions;
using testsupport::ServiceProcess;

json ConnectFields() { return ConnectFieldsSpec().Json(); }

// An aggregate body of one rule: `columns` of the query `from` (aliased "q"), sorted by "id".
std::string QueryBody(const std::string& from, const std::vector<std::string>& columns) {
  json selected = json::array();
  for (const std::string& c : columns) selected.push_back({{"name", c}});
  json rule = {{"table_name", {"fixture"}},
               {"from_query", from},
               {"alias", "q"},
               {"column", selected},
               {"sort", {{{"name", "id"}, {"direction", 1}}}}};
  return json{{"connect_fields", ConnectFields()}, {"rule_group", {rule}}}.dump();
}

// Rows `offset`.. of bench.million_rows (8 columns, about 156 bytes a row in the answer), in
// id order.
std::string MillionRowsBody(std::int64_t limit, std::int64_t offset) {
  json columns = json::array();
  for (const char* c : {"id", "qty", "amount", "price", "label", "flag", "day", "created_at"}) {
    columns.push_back({{"name", c}});
  }
  json rule = {{"table_name", {"bench", "million_rows"}},
               {"column", columns},
               {"sort", {{{"name", "id"}, {"direction", 1}}}},
               {"limit", limit}};
  if (offset > 0) rule["offset"] = offset;
  return json{{"connect_fields", ConnectFields()}, {"rule_group", {rule}}}.dump();
}

class AggregateAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ServerConfigured()) return;
    service_ = new ServiceProcess(DV_SERVICE_BINARY, {.dirPrefix = "dv-aggregate-answer"});
    serving_ = service_->WaitServing();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    ASSERT_TRUE(service_ && serving_) << "the service binary did not start";
  }

  static std::optional<testhttp::Response> Aggregate(const ServiceProcess& service,
                                                     const std::string& body) {
    testhttp::Connection c(service.Port(), 120s);
    return c.RoundTrip(testhttp::Post("/api/v1/aggregate", body));
  }

  static inline ServiceProcess* service_ = nullptr;
  static inline bool serving_ = false;
};

// Two rows with texts that need escapes (quote, backslash, HTML characters, a control
// character, DEL, non-ASCII), integers at the edge, floats in exponent form, a NUMERIC, a
// boolean, a null, a date, date-times with and without zone, binary data (Base64), and keys
// whose byte order differs from their letter order ("Zed" first, "ä" last).
const char* const kFixture =
    R"(select 1 as id, 'a"b\c<>&' || chr(1) || chr(127) || ' é€😀' as txt, -42::int8 as neg, )"
    R"(2.5::float8 as f, 1e21::float8 as big, 0.1::float8 as tenth, 12.34::numeric(10,2) as num, )"
    R"(true as flag, null::varchar as nothing, date '2024-02-29' as day, )"
    R"(timestamp '2024-07-01 12:00:00.123456' as ts, timestamptz '2024-01-01 00:00:00+00' as tstz, )"
    R"('\x00ff10'::bytea as bin, 7 as "Zed", 8 as "ä" )"
    R"(union all select 2, '', 0, -1.5e-7, -1e300, 3, -0.5, false, 'x', date '0001-01-01', )"
    R"(timestamp '1999-12-31 23:59:59', timestamptz '2038-01-19 03:14:08+05:30', ''::bytea, )"
    R"(null, -9223372036854775808)";
const std::vector<std::string> kFixtureColumns = {"id",    "txt",  "neg",  "f",       "big",
                                                  "tenth", "num",  "flag", "nothing", "day",
                                                  "ts",    "tstz", "bin",  "Zed",     "ä"};

TEST_F(AggregateAnswer, TheBytesOfAnAnswerAreExactlyTheRowMapsInJson) {
  const std::string expected =
      R"({"rows":[{"Zed":7,"big":1e+21,"bin":"AP8Q","day":"2024-02-29T00:00:00Z","f":2.5,)"
      R"("flag":true,"id":1,"neg":-42,"nothing":null,"num":12.34,"tenth":0.1,)"
      R"("ts":"2024-07-01T12:00:00.123456Z","tstz":"2024-01-01T00:00:00Z",)"
      R"("txt":"a\"b\\c\u003c\u003e\u0026\u0001)"
      "\x7f"
      R"( é€😀","ä":8},)"
      R"({"Zed":null,"big":-1e+300,"bin":"","day":"0001-01-01T00:00:00Z","f":-1.5e-7,)"
      R"("flag":false,"id":2,"neg":0,"nothing":"x","num":-0.5,"tenth":3,)"
      R"("ts":"1999-12-31T23:59:59Z","tstz":"2038-01-18T21:44:08Z","txt":"",)"
      R"("ä":-9223372036854775808}]})";
  auto r = Aggregate(*service_, QueryBody(kFixture, kFixtureColumns));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  // A small answer goes out whole, with its length.
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Header("content-length"), std::to_string(expected.size()));
  EXPECT_EQ(r->body, expected);

  // No row: null, not an empty list.
  auto none = Aggregate(*service_, QueryBody("select 1 as id where false", {"id"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, R"({"rows":null})");
}

// A plain row cannot carry a NaN, an infinity or a date-time whose year is outside 0..9999:
// the whole answer is an unhandled error, worded as the JSON writer words it, also when the
// value comes after rows that could be written and is followed by more.
TEST_F(AggregateAnswer, AValueARowCannotCarryFailsTheWholeAnswer) {
  struct Case {
    const char* value;
    const char* logged;
  };
  const Case cases[] = {
      {"'NaN'::float8", "json: unsupported value: NaN"},
      {"'-Infinity'::float8", "json: unsupported value: -Inf"},
      {"'Infinity'::float8", "json: unsupported value: +Inf"},
      {"'9999-12-31 23:30:00-05'::timestamptz",
       "json: unsupported value: year outside of range [0,9999]"},
  };
  for (const Case& c : cases) {
    const std::string query = "select g as id, case when g = 500 then " + std::string(c.value) +
                              " end as v from generate_series(1, 1000) g";
    auto r = Aggregate(*service_, QueryBody(query, {"id", "v"}));
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->status, 500) << c.value << ": " << r->body.substr(0, 200);
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("title", ""), "Unhandled error")
        << c.value;
    const std::string line =
        std::string("plugin_api Handler Aggregate Marshal failed: ") + c.logged;
    EXPECT_TRUE(Eventually([&] { return service_->Log().find(line) != std::string::npos; }, 5s))
        << line;
  }
}

// 500,000 rows make about 78 MB of answer, past the 64 MiB at which the rows move to a
// temporary file; the same rows read in two pages of 250,000 stay in memory. The large answer
// is the pages' rows joined, byte for byte.
TEST_F(AggregateAnswer, AnAnswerThatMovesToItsTemporaryFileIsTheSameAsOneInMemory) {
  constexpr std::int64_t kRows = 500000, kPage = 250000;
  auto whole = Aggregate(*service_, MillionRowsBody(kRows, 0));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body.substr(0, 300);
  ASSERT_GT(whole->body.size(), std::size_t{64} << 20) << "the answer must pass the threshold";

  std::string joined = R"({"rows":[)";
  for (std::int64_t offset = 0; offset < kRows; offset += kPage) {
    auto page = Aggregate(*service_, MillionRowsBody(kPage, offset));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body.substr(0, 300);
    const std::string_view prefix = R"({"rows":[)", suffix = "]}";
    ASSERT_TRUE(page->body.starts_with(prefix) && page->body.ends_with(suffix));
    if (offset > 0) joined += ',';
    joined.append(page->body, prefix.size(), page->body.size() - prefix.size() - suffix.size());
  }
  joined += "]}";
  EXPECT_EQ(whole->body.size(), joined.size());
  EXPECT_TRUE(whole->body == joined) << "the answers differ";
  EXPECT_TRUE(
      whole->body.starts_with(R"({"rows":[{"amount":1.5,"created_at":"2020-01-01T00:00:01Z",)"))
      << whole->body.substr(0, 200);
}

// Where the temporary folder cannot take the file, a small answer is still served, and a large
// one fails with a clear error instead of holding the whole answer in memory.
TEST_F(AggregateAnswer, ALargeAnswerFailsClearlyWhenItsTemporaryFileCannotBeMade) {
  const std::string folder = "/nonexistent/dv-aggregate-spill";
  ServiceOptions options{.config = {{"path", {{"tmp_storage", folder}}}},
                         .dirPrefix = "dv-aggregate-no-spill"};
  ServiceProcess service(DV_SERVICE_BINARY, options);
  ASSERT_TRUE(service.WaitServing());

  auto small = Aggregate(service, MillionRowsBody(1000, 0));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto same = Aggregate(*service_, MillionRowsBody(1000, 0));
  ASSERT_TRUE(same);
  EXPECT_EQ(small->body, same->body);

  auto large = Aggregate(service, MillionRowsBody(500000, 0));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 500) << large->body.substr(0, 200);
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string log = service.Log();
        return log.find("plugin_use_case useCase Aggregate spill failed") != std::string::npos &&
               log.find(folder) != std::string::npos;
      },
      5s))
      << service.Log().substr(0, 2000);
}

}  // namespace
