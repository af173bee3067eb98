// The service binary as an operator runs it: exit statuses a supervisor can trust, signals,
// logs that reach the console when the file cannot be written, no registration left behind,
// the state series of /metrics_v2, and a stop that lets running requests finish.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "http/raw_client.h"
#include "stub.h"
#include "support/free_port.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ServiceOptions;
using testsupport::ServiceProcess;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Polls `done` until it holds or `limit` passes (the limit only bounds a fault).
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::optional<testhttp::Response> Get(std::uint16_t port, const std::string& path) {
  testhttp::Connection c(port, 5s);
  return c.RoundTrip(testhttp::Get(path, "Connection: close\r\n"));
}

// The log records at error level (or worse) of a log file's text.
std::vector<std::string> ErrorLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("logLevel=error") != std::string::npos ||
        line.find("logLevel=fatal") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// A loopback TCP port held by a listening socket of this test.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Operations, APortInUseEndsTheServiceWithStatusOneAndTheReasonInTheLog) {
  HeldPort held;
  ServiceProcess service(DV_SERVICE_BINARY, {.port = held.Port(), .dirPrefix = "dv-ops-port"});
  auto status = service.WaitExit(30s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  const std::string log = service.Log();
  bool reason = false;
  for (const auto& line : ErrorLines(log)) reason |= line.find("address already in use") != std::string::npos;
  EXPECT_TRUE(reason) << log;
}

TEST(Operations, AnUnwritableLogFileLeavesTheConsoleEveryRecordAndIsReportedOnce) {
  // A regular file where the log folder should be: no user, root included, can create the log.
  const fs::path dir = fs::temp_directory_path() / ("dv-ops-nolog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-folder") << "x";
  const std::string path = (dir / "not-a-folder" / "service.log").string();
  {
    ServiceProcess service(DV_SERVICE_BINARY,
                           {.config = {{"log", {{"path", path}}}}, .dirPrefix = "dv-ops-nolog"});
    ASSERT_TRUE(service.WaitServing()) << service.Stderr();
    ASSERT_TRUE(Get(service.Port(), "/api/health-check"));
    EXPECT_TRUE(WaitUntil([&] { return service.Stdout().find("HTTP server listening on") != std::string::npos; }))
        << service.Stdout();
    auto status = service.Stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << service.Stderr();
    EXPECT_NE(service.Stdout().find("HTTP server closed"), std::string::npos) << service.Stdout();
    // Many records failed to reach the file; within the minute, the cause is reported once.
    const std::string err = service.Stderr();
    std::size_t reports = 0;
    for (std::size_t at = 0; (at = err.find("Failed to fire hook: ", at)) != std::string::npos; ++at) ++reports;
    EXPECT_EQ(reports, 1u) << err;
    EXPECT_NE(err.find("(1 record missed by this sink)"), std::string::npos) << err;
  }
  fs::remove_all(dir);
}

TEST(Operations, SighupReopensTheLogFileAndTheServiceGoesOn) {
  ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-ops-hup"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(service.LogPath()); }));
  // An outside rotation: the file is moved away, then the service is told.
  const fs::path rotated = service.LogPath().string() + ".1";
  fs::rename(service.LogPath(), rotated);
  service.Signal(SIGHUP);
  EXPECT_TRUE(WaitUntil([&] {
    return testsupport::ReadFile(service.LogPath()).find("SIGHUP received") != std::string::npos;
  })) << "the log file was not reopened under its name";
  auto health = Get(service.Port(), "/api/health-check");
  ASSERT_TRUE(health) << "not serving after SIGHUP";
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(service.Exited());
  EXPECT_EQ(testsupport::ReadFile(rotated).find("SIGHUP received"), std::string::npos);
  auto status = service.Stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST(Operations, AStopBeforeTheRegistrationSucceededLogsNoErrorAndDeregistersNothing) {
  discovery_stub::Stub stub;
  // The registration hangs at the discovery service until the stop.
  stub.Script(discovery_stub::Answer("POST", "/api/module/v1/discovery", 0, "{}", -1, 30s));
  ServiceProcess service(DV_SERVICE_BINARY,
                         {.config = {{"discovery", {{"url", stub.Url()}}}}, .dirPrefix = "dv-ops-early"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();
  ASSERT_TRUE(stub.WaitFor("POST", "/api/module/v1/discovery", 1, 20s));
  auto status = service.Stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  const std::string log = service.Log();
  EXPECT_EQ(ErrorLines(log), std::vector<std::string>{}) << log;
  EXPECT_NE(log.find("HTTP server closed"), std::string::npos) << log;
  EXPECT_TRUE(stub.Requests("DELETE", "/api/module/v1/discovery").empty());
}

// After the registration, a message bus that cannot be dialled stops the service with status
// 1; it deregisters first, and the reason is in the log file at error level.
TEST(Operations, ABusThatCannotBeDialledIsDeregisteredFromAndLogged) {
  discovery_stub::Stub stub;
  ServiceProcess service(
      DV_SERVICE_BINARY,
      {.config = {{"discovery", {{"url", stub.Url()}}},
                  {"rabbit_mq", {{"host", "127.0.0.1"}, {"port", std::to_string(testsupport::FreePort())}}}},
       .dirPrefix = "dv-ops-bus"});
  auto status = service.WaitExit(60s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(stub.Requests("POST", "/api/module/v1/discovery").empty());
  EXPECT_FALSE(stub.Requests("DELETE", "/api/module/v1/discovery").empty()) << "registration left behind";
  EXPECT_TRUE(stub.Modules().empty());
  bool reason = false;
  for (const auto& line : ErrorLines(service.Log())) reason |= line.find("provideRabbit Dial failed") != std::string::npos;
  EXPECT_TRUE(reason) << service.Log();
  EXPECT_NE(service.Stderr().find("provideRabbit Dial failed"), std::string::npos) << service.Stderr();
}

TEST(Operations, TheStateSeriesCarryTheServiceLabel) {
  ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-ops-series"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();
  ASSERT_TRUE(Get(service.Port(), "/api/health-check"));
  auto scrape = Get(service.Port(), "/metrics_v2");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  const std::string& body = scrape->body;
  for (const char* sample : {
           R"(database_vertica_build_info{service="database-vertica",version="[0-9.]+"} 1)",
           R"(discovery_registered{service="database-vertica"} 0)",
           R"(discovery_last_heartbeat_success_timestamp_seconds{service="database-vertica"} 0)",
           R"(amqp_connected{service="database-vertica"} 0)",
           R"(logs_shipping_queue_records{service="database-vertica"} 0)",
           R"(logs_shipping_queue_bytes{service="database-vertica"} 0)",
           R"(plugin_rows_streamed_total{route="/api/v1/load-data",service="database-vertica"} 0)",
           R"(plugin_bytes_streamed_total{route="/api/v1/get-rows",service="database-vertica"} 0)",
           R"(http_request_duration_seconds_wide_bucket\{code="200",method="get",path="/api/health-check",service="database-vertica",le="0.005"\} [0-9]+)",
           R"(http_request_duration_seconds_wide_bucket\{code="200",method="get",path="/api/health-check",service="database-vertica",le="60"\} 1)",
       }) {
    std::string pattern = sample;
    if (pattern.find("\\{") == std::string::npos) {
      pattern = std::regex_replace(pattern, std::regex(R"([{}])"), R"(\$&)");
    }
    EXPECT_TRUE(std::regex_search(body, std::regex("(^|\n)" + pattern + "(\n|$)"))) << sample << "\n" << body;
  }
  // The narrow histogram is as it was: six buckets.
  EXPECT_NE(body.find(R"(http_request_duration_seconds_bucket{code="200",method="get",path="/api/health-check",service="database-vertica",le="0.50625"})"),
            std::string::npos);
  // The configuration endpoint shows the queue bounds and the grace.
  auto config = Get(service.Port(), "/api/module/v1/config");
  ASSERT_TRUE(config);
  for (const char* key : {R"("ShipQueueRecords":10000)", R"("ShipQueueBytes":16777216)", R"("shutdown_grace":0)"}) {
    EXPECT_NE(config->body.find(key), std::string::npos) << key << "\n" << config->body;
  }
}

std::string ConnectFields() {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [name, var] : std::vector<std::pair<std::string, const char*>>{
           {"host", "DV_TEST_VERTICA_HOST"}, {"port", "DV_TEST_VERTICA_PORT"},
           {"database", "DV_TEST_VERTICA_DATABASE"}, {"login", "DV_TEST_VERTICA_USER"},
           {"password", "DV_TEST_VERTICA_PASSWORD"}}) {
    fields.push_back({{"name", name}, {"value", Env(var)}});
  }
  return fields.dump();
}

double SampleValue(const std::string& exposition, const std::string& prefix) {
  const auto at = exposition.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + prefix.size()));
}

// A load-data stream running when SIGTERM arrives finishes within the shutdown grace. The rows
// and bytes of load-data and get-rows answers are counted on their routes.
TEST(Operations, TheShutdownGraceLetsARunningStreamFinish) {
  if (Env("DV_TEST_VERTICA_HOST").empty()) GTEST_SKIP() << "DV_TEST_VERTICA_HOST not set: run scripts/test-env up";
  ServiceProcess service(DV_SERVICE_BINARY,
                         {.config = {{"http", {{"shutdown_grace", 15}}}}, .dirPrefix = "dv-ops-grace"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();

  // Counted first on a quick stream, while the service runs.
  const std::string quick = R"({"connect_fields":)" + ConnectFields() +
                            R"(,"query_fields":[{"name":"sql","value":"select 1 as one union all select 2"}],"limit":10})";
  testhttp::Connection q(service.Port(), 10s);
  auto quickAnswer = q.RoundTrip(testhttp::Post("/api/v1/load-data", quick));
  ASSERT_TRUE(quickAnswer);
  ASSERT_NE(quickAnswer->body.find(R"("complete":true)"), std::string::npos) << quickAnswer->body;
  auto scrape = Get(service.Port(), "/metrics_v2");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(SampleValue(scrape->body, R"(plugin_rows_streamed_total{route="/api/v1/load-data",service="database-vertica"} )"), 2);
  EXPECT_EQ(SampleValue(scrape->body, R"(plugin_bytes_streamed_total{route="/api/v1/load-data",service="database-vertica"} )"),
            static_cast<double>(quickAnswer->body.size()));

  const std::string page = R"({"connect_fields":)" + ConnectFields() +
                           R"(,"query_fields":[{"name":"sql","value":"select 1 as one union all select 2 union all select 3"}],"limit":2,"offset":0})";
  auto rows = q.RoundTrip(testhttp::Post("/api/v1/get-rows", page));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->status, 200) << rows->body;
  scrape = Get(service.Port(), "/metrics_v2");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(SampleValue(scrape->body, R"(plugin_rows_streamed_total{route="/api/v1/get-rows",service="database-vertica"} )"), 2);
  EXPECT_EQ(SampleValue(scrape->body, R"(plugin_bytes_streamed_total{route="/api/v1/get-rows",service="database-vertica"} )"),
            static_cast<double>(rows->body.size()));

  const std::string slow = R"({"connect_fields":)" + ConnectFields() +
                           R"(,"query_fields":[{"name":"sql","value":"select pg_sleep(2) is null as slept"}],"limit":10})";
  testhttp::Connection c(service.Port(), 20s);
  ASSERT_TRUE(c.Send(testhttp::Post("/api/v1/load-data", slow)));
  // The stream has begun once its head arrived.
  while (c.Pending().find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(c.ReadMore()) << "no head";
  ASSERT_EQ(c.Pending().rfind("HTTP/1.1 200", 0), 0u) << c.Pending();
  service.Signal(SIGTERM);
  auto answer = c.Read();
  ASSERT_TRUE(answer) << c.Pending();
  EXPECT_NE(answer->body.find(R"("complete":true,"error":"")"), std::string::npos) << answer->body;
  auto status = service.WaitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// "log.ship_queue_records" and "ShipQueueRecords" name the same key: lower case, no underscores.
std::string Normalized(std::string name) {
  std::string out;
  for (char ch : name) {
    if (ch != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Every key of `echo` (the password aside) shows in the configuration endpoint, in its section.
TEST(Operations, TheConfigurationEndpointShowsEveryKeyOfEcho) {
  ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-ops-keys"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();
  auto config = Get(service.Port(), "/api/module/v1/config");
  ASSERT_TRUE(config);
  const nlohmann::json endpoint = nlohmann::json::parse(config->body);

  const std::string command = std::string(DV_SERVICE_BINARY) + " --config " +
                              (service.Dir() / "config.json").string() + " echo --format json";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  const nlohmann::json echoed = nlohmann::json::parse(out.substr(out.find('{')));

  auto sectionOf = [&](const std::string& name) -> const nlohmann::json* {
    for (const auto& [key, value] : endpoint.items()) {
      if (Normalized(key) == Normalized(name)) return &value;
    }
    return nullptr;
  };
  auto shows = [](const nlohmann::json& object, const std::string& key) {
    for (const auto& [name, value] : object.items()) {
      if (Normalized(name).starts_with(Normalized(key))) return true;
    }
    return false;
  };
  std::size_t checked = 0;
  for (const auto& [section, value] : echoed.items()) {
    if (!value.is_object()) {
      EXPECT_TRUE(shows(endpoint, section)) << section;
      ++checked;
      continue;
    }
    const nlohmann::json* shown = sectionOf(section);
    ASSERT_NE(shown, nullptr) << section << "\n" << config->body;
    for (const auto& [key, leaf] : value.items()) {
      if (key == "password") continue;  // never shown
      EXPECT_TRUE(shows(*shown, key)) << section << "." << key << "\n" << config->body;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20u) << out;
}

}  // namespace
