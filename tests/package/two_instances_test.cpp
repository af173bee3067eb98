// Two instances of the service binary on one host, each on its own port with its own back URL,
// registered with one stand-in discovery service: each gets an id of its own, both send
// heartbeats, and each deregisters its own id when it stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "stub.h"
#include "support/free_port.h"
#include "support/service_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kRegisterPath = "/api/module/v1/discovery";
const std::string kHeartbeatPath = "/api/module/v1/discovery/database-vertica";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// One instance: its own port and back URL, the shared discovery service, heartbeats every
// 200 ms. A registered instance ships its log to the message bus and stops when it cannot
// reach it, so it is pointed at the test broker.
class Instance : public testsupport::ServiceProcess {
 public:
  Instance(const std::string& discoveryUrl, std::uint16_t port)
      : ServiceProcess(DV_SERVICE_BINARY, Options(discoveryUrl, port)), backUrl_(BackUrl(port)) {}

  static std::string BackUrl(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }
  const std::string& BackUrl() const { return backUrl_; }

  std::optional<std::uint64_t> DiscoveryId() {
    testhttp::Connection c(Port(), 5s);
    auto r = c.RoundTrip("GET /api/module/v1/config HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (!r || r->status != 200) return std::nullopt;
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (!body.is_object() || !body["DiscoveryID"].is_number_unsigned()) return std::nullopt;
    return body["DiscoveryID"].get<std::uint64_t>();
  }

  bool WaitLog(const std::string& needle, std::chrono::milliseconds limit = 15s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  static testsupport::ServiceOptions Options(const std::string& discoveryUrl, std::uint16_t port) {
    nlohmann::json config = {{"discovery", {{"url", discoveryUrl}}}, {"module", {{"back_url", BackUrl(port)}}}};
    if (std::getenv("DV_TEST_RABBITMQ_PORT") != nullptr) {
      config["rabbit_mq"] = {{"host", Env("DV_TEST_RABBITMQ_HOST", "127.0.0.1")},
                             {"port", Env("DV_TEST_RABBITMQ_PORT", "5672")},
                             {"user", Env("DV_TEST_RABBITMQ_USER", "guest")},
                             {"password", Env("DV_TEST_RABBITMQ_PASSWORD", "guest")}};
    }
    return {.port = port,
            .config = config,
            .environment = {{"DV_TEST_HEARTBEAT_INTERVAL_MS", "200"}},
            .mergeOutput = true,
            .dirPrefix = "dv-two-instances"};
  }

  std::string backUrl_;
};

// The port of an address "host:port", or 0.
std::uint16_t PortOf(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1)));
  } catch (...) {
    return 0;
  }
}

// The process among `pids` that holds the TCP connection from local port `clientPort` to
// `serverPort` on loopback: the socket's inode from /proc/net/tcp, then the process whose
// descriptors include it. -1 when the connection is gone or belongs to nobody listed.
pid_t OwnerOfConnection(std::uint16_t clientPort, std::uint16_t serverPort, const std::vector<pid_t>& pids) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    auto portOf = [](const std::string& hexAddress) {
      auto colon = hexAddress.find(':');
      return colon == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(hexAddress.substr(colon + 1), nullptr, 16));
    };
    if (portOf(local) == clientPort && portOf(remote) == serverPort && node != "0") {
      inode = node;
      break;
    }
  }
  if (inode.empty()) return -1;
  const std::string wanted = "socket:[" + inode + "]";
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError).string() == wanted) return pid;
    }
  }
  return -1;
}

// Heartbeats counted by the instance that sent them, for the heartbeats recorded from index
// `from` on (connections the instances have closed since cannot be told apart and are left out).
std::map<pid_t, std::size_t> HeartbeatsBySender(const discovery_stub::Stub& stub, const std::vector<pid_t>& pids,
                                                std::size_t from = 0) {
  std::map<pid_t, std::size_t> counts;
  auto heartbeats = stub.Requests("PUT", kHeartbeatPath);
  for (std::size_t i = from; i < heartbeats.size(); ++i) {
    pid_t owner = OwnerOfConnection(PortOf(heartbeats[i].remoteAddr), stub.Port(), pids);
    if (owner > 0) ++counts[owner];
  }
  return counts;
}

// Waits until every one of `pids` has sent at least `count` heartbeats (from index `from` on).
bool WaitHeartbeatsFromEach(const discovery_stub::Stub& stub, const std::vector<pid_t>& pids, std::size_t count,
                            std::size_t from = 0, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto counts = HeartbeatsBySender(stub, pids, from);
    bool all = true;
    for (pid_t pid : pids) all = all && counts[pid] >= count;
    if (all) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(TwoInstances, EachRegistersHeartbeatsAndDeregistersItsOwnId) {
  discovery_stub::Stub stub;
  const std::uint16_t portA = testsupport::FreePort();
  std::uint16_t portB = testsupport::FreePort();
  while (portB == portA) portB = testsupport::FreePort();
  auto a = std::make_unique<Instance>(stub.Url(), portA);
  auto b = std::make_unique<Instance>(stub.Url(), portB);
  ASSERT_TRUE(a->WaitServing()) << a->Log();
  ASSERT_TRUE(b->WaitServing()) << b->Log();
  ASSERT_TRUE(a->WaitLog("plugin-service registry success")) << a->Log();
  ASSERT_TRUE(b->WaitLog("plugin-service registry success")) << b->Log();

  // Two registrations, one per back URL.
  auto registrations = stub.Requests("POST", kRegisterPath);
  ASSERT_EQ(registrations.size(), 2u);
  std::multiset<std::string> backUrls;
  for (const auto& r : registrations) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body.value("name", ""), "database-vertica");
    backUrls.insert(body.value("back_url", ""));
  }
  EXPECT_EQ(backUrls, (std::multiset<std::string>{a->BackUrl(), b->BackUrl()}));

  // Each instance holds the id the registry gave it, and the two differ.
  auto idA = a->DiscoveryId();
  auto idB = b->DiscoveryId();
  ASSERT_TRUE(idA && idB);
  EXPECT_NE(*idA, 0u);
  EXPECT_NE(*idB, 0u);
  EXPECT_NE(*idA, *idB);
  EXPECT_NE(a->Log().find("instanceID=" + std::to_string(*idA)), std::string::npos);
  EXPECT_NE(b->Log().find("instanceID=" + std::to_string(*idB)), std::string::npos);

  // Heartbeats from both processes.
  EXPECT_TRUE(WaitHeartbeatsFromEach(stub, {a->Pid(), b->Pid()}, 2))
      << "heartbeats by sender: A " << HeartbeatsBySender(stub, {a->Pid(), b->Pid()})[a->Pid()] << ", B "
      << HeartbeatsBySender(stub, {a->Pid(), b->Pid()})[b->Pid()];

  // The instance that registered first stops first: it deregisters its own id, and the other
  // goes on heartbeating.
  if (*idB < *idA) {
    std::swap(a, b);
    std::swap(idA, idB);
  }
  EXPECT_EQ(a->Stop(SIGTERM, 30s), 0) << a->Log();
  auto deletes = stub.Requests("DELETE", kRegisterPath);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, kRegisterPath + "/" + std::to_string(*idA));
  const std::size_t heartbeatsSoFar = stub.Requests("PUT", kHeartbeatPath).size();
  EXPECT_TRUE(WaitHeartbeatsFromEach(stub, {b->Pid()}, 2, heartbeatsSoFar));

  EXPECT_EQ(b->Stop(SIGTERM, 30s), 0) << b->Log();
  deletes = stub.Requests("DELETE", kRegisterPath);
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].path, kRegisterPath + "/" + std::to_string(*idB));
}

}  // namespace
