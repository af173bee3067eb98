// The service binary against the stand-in discovery service: registration, heartbeats,
// deregistration at stop, and a discovery service that fails in various ways.
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "http/raw_client.h"
#include "stub.h"
#include "support/service_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using discovery_stub::Answer;

const std::string kHeartbeatPath = "/api/module/v1/discovery/database-vertica";
const std::string kRegisterPath = "/api/module/v1/discovery";

// A configuration with the discovery service at `discoveryUrl`; the rest is the harness's.
nlohmann::json ConfigFor(const std::string& discoveryUrl) {
  nlohmann::json config = {{"discovery", {{"url", discoveryUrl}}}};
  // After a registration the service ships its log to the message bus and stops when it
  // cannot reach it: point it at the test broker.
  if (const char* port = std::getenv("DV_TEST_RABBITMQ_PORT")) {
    auto env = [](const char* name, const char* fallback) {
      const char* v = std::getenv(name);
      return std::string(v != nullptr ? v : fallback);
    };
    config["rabbit_mq"] = {{"host", env("DV_TEST_RABBITMQ_HOST", "127.0.0.1")},
                           {"port", std::string(port)},
                           {"user", env("DV_TEST_RABBITMQ_USER", "guest")},
                           {"password", env("DV_TEST_RABBITMQ_PASSWORD", "guest")}};
  }
  return config;
}

// One log record: its message and its instanceID.
struct Line {
  std::string level;
  std::string message;
  std::string instanceId;
};

// The service binary, with a heartbeat every 200 ms; killed at the end whatever happened.
class Service : public testsupport::ServiceProcess {
 public:
  explicit Service(const std::string& discoveryUrl)
      : ServiceProcess(DV_SERVICE_BINARY,
                       {.config = ConfigFor(discoveryUrl),
                        .environment = {{"DV_TEST_HEARTBEAT_INTERVAL_MS", "200"}},
                        .mergeOutput = true,
                        .dirPrefix = "dv-platform-e2e"}) {}

  std::optional<testhttp::Response> Get(const std::string& path) {
    testhttp::Connection c(Port(), 5s);
    return c.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  std::vector<Line> Log() const {
    std::istringstream in(ServiceProcess::Log());
    std::vector<Line> lines;
    std::string text;
    static const std::regex level(R"( logLevel=(\w+))"), message(R"re( message="((?:[^"\\]|\\.)*)")re"),
        instance(R"( instanceID=(\d+))");
    while (std::getline(in, text)) {
      Line l;
      std::smatch m;
      if (std::regex_search(text, m, level)) l.level = m[1];
      if (std::regex_search(text, m, message)) l.message = m[1];
      if (std::regex_search(text, m, instance)) l.instanceId = m[1];
      lines.push_back(l);
    }
    return lines;
  }
  std::size_t Count(const std::string& level, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : Log()) n += l.level == level && l.message.starts_with(prefix);
    return n;
  }
  bool WaitLog(const std::string& prefix, std::chrono::milliseconds limit = 10s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : Log()) {
        if (l.message.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The fewest threads and descriptors seen over a short while: a retry's log line may be
  // handed to a short-lived thread, a pile-up stays. Taken again until two such readings agree,
  // so that a process still starting up is not measured.
  std::pair<int, int> SteadyResources() const {
    auto fewest = [this] {
      auto least = Resources();
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(30ms);
        auto r = Resources();
        least = {std::min(least.first, r.first), std::min(least.second, r.second)};
      }
      return least;
    };
    auto last = fewest();
    for (int i = 0; i < 30; ++i) {
      auto again = fewest();
      if (again == last) break;
      last = again;
    }
    return last;
  }

  // Threads and open descriptors of the process.
  std::pair<int, int> Resources() const {
    const std::string proc = "/proc/" + std::to_string(Pid());
    std::ifstream status(proc + "/status");
    std::string line;
    int threads = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    int fds = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc + "/fd")) ++fds;
    return {threads, fds};
  }
};

TEST(RegistrationE2E, RegisteredServiceTagsItsLogAndDeregistersWithItsIdAtStop) {
  discovery_stub::Stub stub;
  Service service(stub.Url() + "/behind/a/proxy");
  ASSERT_TRUE(service.WaitServing());
  ASSERT_TRUE(service.WaitLog("plugin-service registry success"));
  auto modules = stub.Modules();
  ASSERT_EQ(modules.size(), 1u);
  const std::string id = std::to_string(modules[0].id);

  auto config = service.Get("/api/module/v1/config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->body.find("\"DiscoveryID\":" + id + ","), std::string::npos) << config->body;
  ASSERT_TRUE(stub.WaitFor("PUT", kHeartbeatPath, 3, 10s));

  // Every line after the success line carries the id; none before it does.
  auto log = service.Log();
  auto success = std::find_if(log.begin(), log.end(),
                              [](const Line& l) { return l.message == "plugin-service registry success"; });
  ASSERT_NE(success, log.end());
  for (auto it = log.begin(); it != log.end(); ++it) {
    EXPECT_EQ(it->instanceId, it > success ? id : "0") << it->message;
  }
  EXPECT_GT(log.end() - success, 1);
  // Heartbeats answered 200 leave no client request line.
  EXPECT_EQ(service.Count("info", "client request | Duration="), 2u);  // the registration and the health check
  for (const auto& l : log) EXPECT_EQ(l.message.find("Method=PUT"), std::string::npos) << l.message;

  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(30s), 0);
  auto deletes = stub.Requests("DELETE", kRegisterPath);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, kRegisterPath + "/" + id);
}

TEST(RegistrationE2E, HeartbeatAnswersNotRegisteredAndFailure) {
  discovery_stub::Stub stub;
  Service service(stub.Url());
  ASSERT_TRUE(service.WaitServing());
  ASSERT_TRUE(service.WaitLog("plugin-service registry success"));
  ASSERT_TRUE(stub.WaitFor("PUT", kHeartbeatPath, 1, 10s));

  // The discovery service lost its registry: one heartbeat answers 404, one registration follows.
  stub.ForgetRegistrations();
  std::size_t puts = stub.Requests("PUT", kHeartbeatPath).size();
  ASSERT_TRUE(stub.WaitFor("PUT", kHeartbeatPath, puts + 3, 10s));
  EXPECT_EQ(stub.Requests("POST", kRegisterPath).size(), 2u);
  std::size_t notFoundLines = 0;
  for (const auto& l : service.Log()) {
    notFoundLines += l.message.find("Status=404 Not Found | Method=PUT") != std::string::npos;
  }
  EXPECT_EQ(notFoundLines, 1u);

  // A 500 gives one warning and no registration.
  stub.Script(Answer("PUT", kHeartbeatPath, 500));
  puts = stub.Requests("PUT", kHeartbeatPath).size();
  ASSERT_TRUE(stub.WaitFor("PUT", kHeartbeatPath, puts + 3, 10s));
  EXPECT_EQ(service.Count("warning", "discovery_client client Register heartbeat failed: heartbeat failed"), 1u);
  EXPECT_EQ(stub.Requests("POST", kRegisterPath).size(), 2u);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(30s), 0);
}

TEST(RegistrationE2E, DeregistrationRunsWhileTheServerStillServes) {
  discovery_stub::Stub stub;
  Service service(stub.Url());
  ASSERT_TRUE(service.WaitServing());
  ASSERT_TRUE(service.WaitLog("plugin-service registry success"));
  const std::string id = std::to_string(stub.Modules().at(0).id);
  stub.Script(Answer("DELETE", kRegisterPath + "/" + id, 0, "", 1, 1500ms));

  service.Signal(SIGTERM);
  ASSERT_TRUE(stub.WaitFor("DELETE", kRegisterPath + "/" + id, 1, 10s));
  // The deregistration is held up by the discovery service: the HTTP server is still serving.
  auto health = service.Get("/api/health-check");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(service.WaitExit(30s), 0);

  auto log = service.Log();
  auto position = [&](const std::string& needle) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].message.find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1L;
  };
  long registryHook = position("component: \\\"serviceRegistry\\\" (order: 1)");
  long serverHook = position("component: \\\"httpServer\\\" (order: 2)");
  ASSERT_GE(registryHook, 0);
  ASSERT_GE(serverHook, 0);
  EXPECT_LT(registryHook, serverHook);
}

TEST(RegistrationE2E, AMisbehavingDiscoveryNeverStopsTheApiAndAStopDeregistersNothing) {
  struct Case {
    std::string name;
    discovery_stub::Scripted registerAnswer;
    std::size_t attempts;  // registration attempts to watch (an answer that never comes holds the first)
  };
  const Case cases[] = {
      {"500", Answer("POST", kRegisterPath, 500, "{}", -1), 4},
      {"garbage JSON", Answer("POST", kRegisterPath, 200, "{\"uuid\":", -1), 4},
      {"201 instead of 200", Answer("POST", kRegisterPath, 201, "{\"uuid\":5}", -1), 4},
      {"an answer that never comes", Answer("POST", kRegisterPath, 200, "{\"uuid\":5}", -1, 60s), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    discovery_stub::Stub stub;
    stub.Script(c.registerAnswer);
    Service service(stub.Url());
    ASSERT_TRUE(service.WaitServing());
    // Resources once the first attempt has ended (the second one has begun), and again two
    // attempts later.
    ASSERT_TRUE(stub.WaitFor("POST", kRegisterPath, std::min<std::size_t>(c.attempts, 2), 20s));
    auto before = service.SteadyResources();
    ASSERT_TRUE(stub.WaitFor("POST", kRegisterPath, c.attempts, 20s));
    auto after = service.SteadyResources();
    auto health = service.Get("/api/health-check");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(after.first, before.first) << "threads";
    EXPECT_EQ(after.second, before.second) << "open descriptors";
    EXPECT_EQ(service.Count("info", "plugin-service registry success"), 0u);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(30s), 0);
    // Never registered: no deregistration (of id 0 or any other).
    EXPECT_TRUE(stub.Requests("DELETE", kRegisterPath).empty());
  }
}

TEST(RegistrationE2E, AHangingDeregistrationDelaysTheStopByTheHookLimitOnly) {
  discovery_stub::Stub stub;
  Service service(stub.Url());
  ASSERT_TRUE(service.WaitServing());
  ASSERT_TRUE(service.WaitLog("plugin-service registry success"));
  stub.Script(Answer("DELETE", kRegisterPath + "/" + std::to_string(stub.Modules().at(0).id), 200, "{}", 1, 60s));
  auto start = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(25s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(service.Count("info", "registered hook timed out after 10s for component: \\\"serviceRegistry\\\" (order: 1)"),
            1u);
}

}  // namespace
