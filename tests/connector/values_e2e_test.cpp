// Values as the service answers them, end to end: the service binary over loopback HTTP
// against the Vertica-protocol test server, and against a simulator of the test's own whose
// sessions run in Europe/Berlin. A NUMERIC beyond the range of a double, TIMESTAMP offsets
// that follow daylight saving, and offsets with seconds, in get-rows and load-data alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "connector/test_server.h"
#include "support/service_process.h"
#include "vertica/sim_process.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using nlohmann::json;
using testsupport::ServiceProcess;

std::string Body(const std::string& sql, const std::string& more,
                 const ConnectFieldsSpec& server = {}) {
  json fields = json::array();
  for (auto& [name, value] : server.Pairs()) fields.push_back({{"name", name}, {"value", value}});
  json body = json::parse("{" + more + "}");
  body["connect_fields"] = fields;
  body["query_fields"] = json::array({{{"name", "sql"}, {"value", sql}}});
  return body.dump();
}

class ServiceValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ServerConfigured()) return;
    service_ = new ServiceProcess(DV_SERVICE_BINARY, {.dirPrefix = "dv-values-e2e"});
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

  static std::optional<testhttp::Response> Post(const std::string& path, const std::string& body) {
    testhttp::Connection c(service_->Port(), 30s);
    return c.RoundTrip(testhttp::Post(path, body));
  }

  // The rows of every load-data chunk joined; the stream must end complete and without an
  // error.
  static json Streamed(const std::string& sql, const ConnectFieldsSpec& server = {}) {
    json streamed = json::array();
    auto stream = Post("/api/v1/load-data", Body(sql, R"("limit":2)", server));
    EXPECT_TRUE(stream && stream->status == 200) << (stream ? stream->body : "no answer");
    if (!stream) return streamed;
    // Each chunk is one JSON object; they follow each other without separators.
    std::istringstream in(stream->body);
    bool complete = false;
    while ((in >> std::ws).peek() != std::char_traits<char>::eof()) {
      json chunk;
      in >> chunk;
      EXPECT_EQ(chunk["error"], "") << chunk.dump();
      for (auto& row : chunk["data"]) streamed.push_back(row);
      complete = chunk["complete"].get<bool>();
    }
    EXPECT_TRUE(complete) << stream->body;
    return streamed;
  }
  // The rows of a get-rows page, and those of load-data.
  static std::pair<json, json> RowsBothWays(const std::string& sql,
                                            const ConnectFieldsSpec& server = {}) {
    json pages;
    auto page = Post("/api/v1/get-rows", Body(sql, R"("limit":100)", server));
    EXPECT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    if (page) pages = json::parse(page->body, nullptr, false)["rows"];
    return {pages, Streamed(sql, server)};
  }

  static inline ServiceProcess* service_ = nullptr;
  static inline bool serving_ = false;
};

// A NUMERIC beyond the range of a double (a server allows 1,024 digits) is answered as null;
// the other values of its row, and the other rows, stay as they are.
TEST_F(ServiceValues, NumericsBeyondADoubleAreNullAndTheRowStays) {
  const std::string sql =
      "select 1 as id, 1e400::numeric as big, 'a' as tag union all "
      "select 2, -1e400::numeric, 'b' union all select 3, 5, 'c' order by id";
  const json want = json::parse(
      R"([{"big":null,"id":1,"tag":"a"},{"big":null,"id":2,"tag":"b"},{"big":5,"id":3,"tag":"c"}])");
  auto [pages, streamed] = RowsBothWays(sql);
  EXPECT_EQ(pages, want);
  EXPECT_EQ(streamed, want);
}

// In a session whose zone is Europe/Berlin a TIMESTAMP carries the zone's offset at its own
// date, the same text the server's cast to TIMESTAMPTZ gives: +02:00 in July, +01:00 in
// January. Before 1893 Berlin kept local mean time (+00:53:28), an offset RFC 3339 cannot
// write: that instant is answered in UTC.
TEST_F(ServiceValues, TimestampsOfABerlinSessionCarryTheOffsetOfTheirDate) {
  std::string simError;
  auto berlin = simtest::SimProcess::Start({}, &simError, DV_SIM_USERS_FILE,
                                           "options='-c TimeZone=Europe/Berlin'");
  ASSERT_TRUE(berlin) << simError;
  ConnectFieldsSpec server;
  server.port = std::to_string(berlin->port());
  const std::string sql =
      "select id, t, t::timestamptz as server from (values (1, '2024-07-01 12:00:00'::timestamp), "
      "(2, '2024-01-15 12:00:00'::timestamp), (3, '1890-01-01 12:00:00'::timestamp)) v(id, t) "
      "order by id";
  auto [pages, streamed] = RowsBothWays(sql, server);
  for (const json& rows : {pages, streamed}) {
    ASSERT_TRUE(rows.is_array() && rows.size() == 3) << rows.dump();
    for (const json& row : rows) EXPECT_EQ(row["t"], row["server"]) << row.dump();
    const std::string july = rows[0]["t"], january = rows[1]["t"], old = rows[2]["t"];
    EXPECT_EQ(july.substr(0, 19), "2024-07-01T12:00:00");
    EXPECT_EQ(january.substr(0, 19), "2024-01-15T12:00:00");
    EXPECT_NE(july.substr(19), january.substr(19)) << "one offset for both halves of the year";
    EXPECT_TRUE(old.ends_with("Z")) << old;
    EXPECT_NE(old, "1890-01-01T12:00:00Z") << "the offset was dropped, not applied";
  }

  // A SET TIME ZONE at the head of the query text changes the zone of the values after it
  // (load-data runs the text as it is; get-rows pages a query and takes one statement only).
  json moved = Streamed("SET TIME ZONE 'America/New_York'; " + sql, server);
  ASSERT_TRUE(moved.is_array() && moved.size() == 3) << moved.dump();
  for (const json& row : moved) EXPECT_EQ(row["t"], row["server"]) << row.dump();
  EXPECT_NE(moved[0]["t"], pages[0]["t"]) << "the zone did not change";
  EXPECT_EQ(moved[0]["t"].get<std::string>().substr(0, 19), "2024-07-01T12:00:00");
}

}  // namespace
