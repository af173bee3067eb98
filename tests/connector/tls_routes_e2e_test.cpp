// The service binary with the database TLS and node-list settings, over loopback HTTP, against
// the test server that requires TLS (DV_TEST_VERTICA_TLS_PORT, its CA DV_TEST_VERTICA_TLS_CA)
// and the plain one. A failing handshake is a failing connection check: 400 "connect failed"
// with OpenSSL's reason. Skipped without scripts/test-env.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "connector/test_server.h"
#include "support/free_port.h"
#include "support/process_status.h"
#include "support/service_process.h"
#include "vertica/tls_files.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using nlohmann::json;
using testsupport::ServiceProcess;

std::string ConnectBody(const ConnectFieldsSpec& connect, const std::string& more = "") {
  json fields = json::array();
  for (auto& [name, value] : connect.Pairs()) fields.push_back({{"name", name}, {"value", value}});
  return R"({"connect_fields":)" + fields.dump() + more + "}";
}

ConnectFieldsSpec TlsServer(const std::string& host = "localhost") {
  ConnectFieldsSpec fields;
  fields.host = host;
  fields.port = Env("DV_TEST_VERTICA_TLS_PORT");
  return fields;
}

class TlsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerConfigured() || Env("DV_TEST_VERTICA_TLS_PORT").empty()) {
      GTEST_SKIP() << "DV_TEST_VERTICA_TLS_PORT not set: run scripts/test-env up";
    }
  }
  // A service whose database settings are `database`.
  static std::unique_ptr<ServiceProcess> Start(json database) {
    // Under AddressSanitizer freed memory is held back (256 MB by default) and would count as
    // the service's own; a small hold-back keeps the memory figure the code's.
    std::string asan = Env("ASAN_OPTIONS");
    asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=8");
    auto service = std::make_unique<ServiceProcess>(
        DV_SERVICE_BINARY,
        testsupport::ServiceOptions{.config = {{"database", std::move(database)}},
                                    .environment = {{"ASAN_OPTIONS", asan}},
                                    .dirPrefix = "dv-tls-e2e"});
    EXPECT_TRUE(service->WaitServing()) << "the service did not start";
    return service;
  }
  static std::optional<testhttp::Response> Post(const ServiceProcess& service,
                                                const std::string& path, const std::string& body) {
    testhttp::Connection c(service.Port(), 30s);
    return c.RoundTrip(testhttp::Post(path, body));
  }
  // The status and, for an error, the body's message and error text.
  static std::tuple<int, std::string, std::string> Check(const ServiceProcess& service,
                                                         const ConnectFieldsSpec& fields) {
    auto r = Post(service, "/api/module/v1/check-connection", ConnectBody(fields));
    if (!r) return {0, "no answer", ""};
    if (r->status == 200) return {200, "", ""};
    auto body = json::parse(r->body, nullptr, false);
    return {r->status, body.value("message", ""), body.value("error", "")};
  }
};

TEST_F(TlsService, VerifiedTlsConnectionsAndEveryWayAHandshakeFails) {
  auto service = Start({{"tls_mode", "verify-full"}, {"tls_ca_file", Env("DV_TEST_VERTICA_TLS_CA")}});
  ConnectFieldsSpec plain;  // the test server without TLS
  ConnectFieldsSpec list = TlsServer("127.0.0.1:" + std::to_string(testsupport::FreePort()) +
                                     ",localhost");
  struct Case {
    const char* what;
    ConnectFieldsSpec fields;
    std::string errorPart;  // empty: 200
  };
  const Case cases[] = {
      {"by name", TlsServer("localhost"), ""},
      {"by address", TlsServer("127.0.0.1"), ""},
      {"a node list whose first node refuses", list, ""},
      {"a server without TLS", plain, "does not offer TLS, which tlsmode=verify-full requires"},
  };
  for (const auto& c : cases) {
    auto [status, message, error] = Check(*service, c.fields);
    if (c.errorPart.empty()) {
      EXPECT_EQ(status, 200) << c.what << ": " << message << " " << error;
    } else {
      EXPECT_EQ(status, 400) << c.what;
      EXPECT_EQ(message, "connect failed") << c.what;
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
    }
  }

  // Rows stream through TLS as through clear text.
  auto r = Post(*service, "/api/v1/load-data",
                ConnectBody(TlsServer(), R"(,"query_fields":[{"name":"sql","value":"select g from generate_series(1, 3) g order by g"}],"limit":2)"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"data":[{"g":1},{"g":2}],"progress":0,"total":0,"complete":false,"error":""})"
            R"({"data":[{"g":3}],"progress":0,"total":0,"complete":true,"error":""})");

  // The DSN the platform is shown stays the text of the fields: no driver options in it.
  auto dsn = Post(*service, "/api/v1/get-dsn", ConnectBody(list));
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(json::parse(dsn->body)["DSN"],
            "vertica://" + list.login + ":" + list.password + "@[" + list.host + "]:" + list.port +
                "/" + list.database);
}

TEST_F(TlsService, ACertificateFromAnotherCaFailsTheCheckWithOpenSslsReason) {
  tlstest::TlsFiles otherCa("Unrelated CA");
  auto service = Start({{"tls_mode", "verify-ca"}, {"tls_ca_file", otherCa.CaFile()}});
  auto [status, message, error] = Check(*service, TlsServer());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message, "connect failed");
  EXPECT_NE(error.find("TLS handshake with localhost:" + Env("DV_TEST_VERTICA_TLS_PORT") +
                       " failed: certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << error;
  // Without checks the same certificate is accepted.
  auto lax = Start({{"tls_mode", "require"}});
  EXPECT_EQ(std::get<0>(Check(*lax, TlsServer())), 200);
  // Without TLS the server refuses the login.
  auto none = Start(json::object());
  auto [plainStatus, plainMessage, plainError] = Check(*none, TlsServer());
  EXPECT_EQ(plainStatus, 400);
  EXPECT_NE(plainError.find("accepts TLS connections only"), std::string::npos) << plainError;
}

TEST_F(TlsService, AMillionRowLoadThroughTlsStreamsInFlatMemory) {
  auto service = Start({{"tls_mode", "verify-full"}, {"tls_ca_file", Env("DV_TEST_VERTICA_TLS_CA")}});
  long before = testsupport::ProcessStatusKiB("VmRSS:", service->Pid());
  testhttp::Connection c(service->Port(), 120s);
  auto r = c.RoundTrip(testhttp::Post(
      "/api/v1/load-data",
      ConnectBody(TlsServer(),
                  R"(,"query_fields":[{"name":"sql","value":"select g, repeat('x', 40) as filler from generate_series(1, 1000000) g"}],"limit":10000)")));
  long peak = testsupport::ProcessStatusKiB("VmHWM:", service->Pid());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  std::size_t rows = 0;
  for (std::size_t at = r->body.find("{\"filler\":"); at != std::string::npos;
       at = r->body.find("{\"filler\":", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1000000u);
  const std::string last = R"("complete":true,"error":""})";
  ASSERT_GE(r->body.size(), last.size());
  EXPECT_EQ(r->body.substr(r->body.size() - last.size()), last);
  // About 70 MB of answer went through; the service holds a chunk or two at a time.
  EXPECT_LT(peak - before, 32 * 1024) << "the service grew by " << (peak - before) << " KiB for "
                                      << r->body.size() << " bytes of answer";
}

}  // namespace
