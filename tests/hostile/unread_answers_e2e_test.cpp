// Clients that send a load-data request and never read its answer, against the service binary
// and the Vertica-protocol test server: the write deadline ends each request, so its
// statement is cancelled and its database session released while the clients still hold
// their sockets; the service serves on.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/test_server.h"
#include "http/raw_client.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Body(const std::string& sql, int limit) {
  const json fields = connector_test::ConnectFieldsSpec{}.Json();
  return json{{"connect_fields", fields},
              {"query_fields", json::array({{{"name", "sql"}, {"value", sql}}})},
              {"limit", limit},
              {"offset", 0}}
      .dump();
}

TEST(UnreadAnswers, LoadDataClientsThatNeverReadReleaseTheirSessionsAtTheWriteDeadline) {
  if (!connector_test::ServerConfigured()) GTEST_SKIP() << connector_test::kSkipReason;
  testsupport::ServiceProcess service(
      DV_SERVICE_BINARY,
      {.config = {{"http", {{"write_timeout", 1}}}}, .dirPrefix = "dv-unread-answers-e2e"});
  ASSERT_TRUE(service.WaitServing());
  const std::string pid = std::to_string(service.Pid());

  // Far more rows than the socket buffers hold: each answer stalls on its client.
  const std::string load =
      testhttp::Post("/api/v1/load-data",
                     Body("select x, repeat('v', 100) from generate_series(1, 300000) x", 1000));
  constexpr int kClients = 5;
  std::vector<std::unique_ptr<testhttp::Connection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testhttp::Connection>(service.Port(), 10s, 4096));
    ASSERT_TRUE(clients.back()->Send(load));
  }
  EXPECT_TRUE(connector_test::Eventually(
      [&] { return connector_test::ServerSessions(pid) >= kClients; }, 15s))
      << connector_test::ServerSessions(pid) << " sessions";
  // The clients keep their sockets: only the write deadline can end the requests.
  EXPECT_TRUE(
      connector_test::Eventually([&] { return connector_test::ServerSessions(pid) == 0; }, 20s))
      << connector_test::ServerSessions(pid) << " sessions still open";

  testhttp::Connection probe(service.Port(), 10s);
  auto r = probe.RoundTrip(testhttp::Post("/api/v1/get-rows", Body("select 1", 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

}  // namespace
