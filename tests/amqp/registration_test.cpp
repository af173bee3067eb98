// The service binary after a successful registration with the discovery stub: every record it
// writes to its log file also arrives on "logstash", byte for byte; with the broker out of
// reach the process stops with the dial error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "broker_probe.h"
#include "http/raw_client.h"
#include "stub.h"
#include "support/free_port.h"
#include "support/service_process.h"

namespace {

using namespace amqp_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "logstash.database-vertica.system";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl + 1 - start));
  }
  return lines;
}

using testsupport::FreePort;
using testsupport::ReadFile;

// The service binary with its own configuration; asked to stop (and killed after 40 s) on
// destruction if still running, so that it deregisters.
class Service : public testsupport::ServiceProcess {
 public:
  explicit Service(const nlohmann::json& config)
      : ServiceProcess(DV_SERVICE_BINARY, {.config = config,
                                           .dirPrefix = "dv-amqp-e2e",
                                           .endSignal = SIGTERM,
                                           .endGrace = 40s}) {}
};

nlohmann::json ConfigFor(std::uint16_t port, const fs::path& log, const std::string& discovery,
                         const std::string& rabbitPort) {
  return {{"http", {{"host", "127.0.0.1"}, {"port", port}}},
          {"log", {{"path", log.string()}}},
          {"discovery", {{"url", discovery}}},
          {"rabbit_mq",
           {{"host", Env("DV_TEST_RABBITMQ_HOST")},
            {"port", rabbitPort},
            {"user", Env("DV_TEST_RABBITMQ_USER")},
            {"password", Env("DV_TEST_RABBITMQ_PASSWORD")}}}};
}

TEST(RegisteredService, ShipsEachLogLineToLogstash) {
  if (!HaveBroker()) GTEST_SKIP() << "DV_TEST_RABBITMQ_PORT not set: run scripts/test-env up";
  BrokerProbe probe;
  // Another test may have left "logstash" declared with other settings: start from the
  // service's own form of it.
  probe.DeleteExchange("logstash");
  probe.DeclareExchange("logstash", "topic", false);
  std::string queue = probe.BoundQueue("logstash", kKey);
  discovery_stub::Stub stub;
  std::uint16_t port = FreePort();
  fs::path logDir = fs::path("/tmp") / ("dv-amqp-e2e-log-" + std::to_string(::getpid()));
  fs::create_directories(logDir);
  fs::path log = logDir / "service.log";
  {
    Service service(ConfigFor(port, log, stub.Url(), Env("DV_TEST_RABBITMQ_PORT")));
    for (int i = 0; i < 300 && stub.Modules().empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(stub.Modules().empty()) << "no registration: " << service.Stderr();
    // The switch follows the registration at once; the connection's watcher logs as it starts.
    for (int i = 0; i < 300 && ReadFile(log).find("watchReconnect start") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    // Shipping runs once the line of a request made now arrives on the bus.
    std::vector<ProbeMessage> shipped;
    auto oneOfOurs = [&] {
      const std::string file = ReadFile(log);
      return std::any_of(shipped.begin(), shipped.end(),
                         [&](const ProbeMessage& m) { return file.find(m.body) != std::string::npos; });
    };
    for (int i = 0; i < 100 && !oneOfOurs(); ++i) {
      testhttp::Connection c(port);
      ASSERT_TRUE(c.RoundTrip(testhttp::Get("/api/module/v1/config")));
      while (auto m = probe.Get(queue, 200ms)) shipped.push_back(*m);
    }
    ASSERT_TRUE(oneOfOurs()) << "no request line shipped: " << ReadFile(log);
    // Stopping logs the deregistration and the stop hooks: records made while shipping.
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitExit(40s)) << "no stop";
    while (auto m = probe.Get(queue, 1s)) shipped.push_back(*m);
    ASSERT_FALSE(shipped.empty()) << "nothing shipped: " << service.Stderr() << ReadFile(log);
    std::vector<std::string> lines = Lines(ReadFile(log));
    // The exchange is shared by every process on the test broker: a message that is no line of
    // this service's file came from another one. It is shown, not counted.
    std::erase_if(shipped, [&lines](const ProbeMessage& m) {
      if (std::find(lines.begin(), lines.end(), m.body) != lines.end()) return false;
      std::cerr << "a message from another process on the exchange: " << m.body;
      return true;
    });
    ASSERT_FALSE(shipped.empty()) << "no line of the file was shipped: " << ReadFile(log);
    // Lines that two threads log at the same moment may reach the file and the bus in either
    // order: every line from the first one shipped on arrives exactly once, in any order.
    auto first = lines.end();
    for (const auto& m : shipped) first = std::min(first, std::find(lines.begin(), lines.end(), m.body));
    std::vector<std::string> expected(first, lines.end());
    std::sort(expected.begin(), expected.end());
    std::sort(shipped.begin(), shipped.end(),
              [](const ProbeMessage& a, const ProbeMessage& b) { return a.body < b.body; });
    std::string both = "file:\n";
    for (const auto& l : expected) both += l;
    both += "bus:\n";
    for (const auto& m : shipped) both += m.body;
    ASSERT_EQ(shipped.size(), expected.size()) << "one message per line from the switch on\n" << both;
    for (std::size_t i = 0; i < shipped.size(); ++i) {
      EXPECT_EQ(shipped[i].body, expected[i]);
      EXPECT_EQ(shipped[i].routingKey, kKey);
      EXPECT_EQ(shipped[i].exchange, "logstash");
      // The stop hooks log through the entry taken at start-up, before the registration.
      const bool fromTerminator = shipped[i].body.find("termination") != std::string::npos;
      EXPECT_NE(shipped[i].body.find(fromTerminator ? " instanceID=0 " : " instanceID=1 "),
                std::string::npos)
          << shipped[i].body;
    }
    EXPECT_EQ(service.Stderr().find("Failed to fire hook"), std::string::npos) << service.Stderr();
  }
  std::error_code ignored;
  fs::remove_all(logDir, ignored);
}

TEST(RegisteredService, UnreachableBrokerStopsTheProcessAfterRegistration) {
  if (!HaveBroker()) GTEST_SKIP() << "DV_TEST_RABBITMQ_PORT not set: run scripts/test-env up";
  discovery_stub::Stub stub;
  std::uint16_t port = FreePort();
  fs::path logDir = fs::path("/tmp") / ("dv-amqp-e2e-down-" + std::to_string(::getpid()));
  fs::create_directories(logDir);
  Service service(ConfigFor(port, logDir / "service.log", stub.Url(), std::to_string(FreePort())));
  auto status = service.WaitExit(60s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(service.Stderr().find("di - provideRabbit Dial failed: di provideRabbit Dial failed: "),
            std::string::npos)
      << service.Stderr();
  EXPECT_FALSE(stub.Requests("POST", "/api/module/v1/discovery").empty()) << "the registration came first";
  EXPECT_TRUE(stub.Modules().empty()) << "deregistered before the exit";
  std::error_code ignored;
  fs::remove_all(logDir, ignored);
}

// A TCP port on loopback that completes connections (the kernel does, from the listen queue)
// and never says a word: a broker that hangs in the handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  // True once a connection waits in the listen queue, or after `limit`.
  bool WaitPending(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// SIGTERM after the registration, while the broker is being dialled: the dial ends with the
// run context, the stop sequence runs and the process exits 0. Waiting for the dial instead
// would end it after the handshake limit with status 1 and the dial error.
TEST(RegisteredService, AStopDuringTheBrokerDialEndsTheDialAndExitsZero) {
  SilentListener broker;
  discovery_stub::Stub stub;
  std::uint16_t port = FreePort();
  fs::path logDir = fs::path("/tmp") / ("dv-amqp-e2e-dial-" + std::to_string(::getpid()));
  fs::create_directories(logDir);
  fs::path log = logDir / "service.log";
  {
    Service service(ConfigFor(port, log, stub.Url(), std::to_string(broker.Port())));
    ASSERT_TRUE(broker.WaitPending(30s)) << "no dial: " << service.Stderr();
    ASSERT_FALSE(stub.Modules().empty()) << "the dial follows the registration";
    ASSERT_NE(ReadFile(log).find("plugin-service registry success"), std::string::npos) << ReadFile(log);
    service.Signal(SIGTERM);
    auto status = service.WaitExit(40s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << service.Stderr();
    EXPECT_EQ(service.Stderr().find("provideRabbit Dial failed"), std::string::npos) << service.Stderr();
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find(R"(for component: \"serviceRegistry\" (order: 1))"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(for component: \"httpServer\" (order: 2))"), std::string::npos) << text;
    EXPECT_EQ(text.find("Dial failed"), std::string::npos) << text;
    EXPECT_TRUE(stub.Modules().empty()) << "deregistered at the stop";
  }
  std::error_code ignored;
  fs::remove_all(logDir, ignored);
}

}  // namespace
