// The hostile-server streams through the HTTP API: the service binary talks to a scripted
// server that logs in properly and then answers the query with bytes no server should send.
// Each load-data request ends with an error chunk (never a chunk marked complete), and the
// service goes on answering.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "support/service_process.h"
#include "vertica/scripted_server.h"
#include "vertica/wire_bytes.h"

namespace {

using vertica::testing::Peer;
using vertica::testing::WireBytes;

// Like ScriptedServer, but every connection runs the script in a thread of its own: the
// service's pool may keep one connection while it opens the next.
class ConcurrentScriptedServer {
 public:
  explicit ConcurrentScriptedServer(std::function<void(Peer&)> script) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this, script = std::move(script)] {
      while (true) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        peers_.emplace_back([fd, script] {
          Peer peer(fd);
          script(peer);
        });
      }
    });
  }
  ~ConcurrentScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends scripts still reading
    }
    for (auto& t : peers_) t.join();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> peers_;
};

std::string RowDescription() {
  WireBytes t;
  t.U16(1).U32(0).Str("c0").U64(0).U16(0).U8(0).U32(9).U16(0xFFFF).U16(1).U16(0);
  t.U32(0xFFFFFFFF).U16(0);
  return WireBytes::Message('T', t);
}

std::string Frame(char type, std::uint32_t length, std::string_view rest = {}) {
  return WireBytes().U8(static_cast<std::uint8_t>(type)).U32(length).Raw(rest).str();
}

std::string ConnectFields(std::uint16_t port) {
  return R"([{"name":"host","value":"127.0.0.1"},{"name":"port","value":")" +
         std::to_string(port) +
         R"("},{"name":"database","value":"db"},{"name":"login","value":"u"},)"
         R"({"name":"password","value":"pw"}])";
}

TEST(HostileServerThroughTheApi, EachLoadEndsWithAnErrorChunkAndTheServiceServesOn) {
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-connector-e2e"});
  ASSERT_TRUE(service.WaitServing());
  const std::string row = WireBytes::Message('D', WireBytes().U16(1).U32(1).Raw("x"));
  struct Case {
    const char* name;
    std::string afterQuery;
    std::string error;  // the error chunk's text
  };
  const std::vector<Case> cases = {
      {"2 GiB length prefix", RowDescription() + row + Frame('D', 0x80000000u, "ab"),
       "vertica: a 'D' message of 2147483644 bytes is larger than the limit of 268435456 bytes"},
      {"negative length prefix", RowDescription() + row + Frame('D', 0xFFFFFFF0u, "ab"),
       "vertica: a 'D' message of 4294967276 bytes is larger than the limit of 268435456 bytes"},
      {"value past the message end",
       RowDescription() + row + WireBytes::Message('D', WireBytes().U16(1).U32(100).Raw("abc")),
       "vertica: malformed data row message"},
      {"more values than columns",
       RowDescription() + WireBytes::Message('D', WireBytes().U16(2).U32(1).Raw("a").U32(1).Raw("b")),
       "vertica: a data row has 2 values for 1 columns"},
      {"an unknown message past the cap of control messages",
       RowDescription() + row + Frame('!', 4 + (1u << 20), "abc"),
       "vertica: a '!' message of 1048576 bytes is larger than the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every connection logs in and answers the time-zone query and the ping properly; the
    // statement gets the case's bytes. A cancel request (no user) is just read.
    auto script = [&](Peer& peer) {
      auto startup = peer.ReadStartup();
      if (!startup.contains("user")) return;
      peer.Send('R', WireBytes().U32(0));
      peer.Send('K', WireBytes().U32(7).U32(8));
      peer.Send('Z', WireBytes().U8('I'));
      while (true) {
        auto [type, text] = peer.Read();
        if (type == 0 || type == 'X') return;
        if (type != 'Q') continue;
        if (text.find("select c0 from t") != std::string::npos) {
          peer.Send(c.afterQuery);
          peer.Read();  // until the client hangs up
          return;
        }
        peer.SendRows({{"now", 13}}, {"2024-01-01 00:00:00+00"});
      }
    };
    ConcurrentScriptedServer server(script);
    const std::string body = std::string(R"({"connect_fields":)") +
                             ConnectFields(server.Port()) +
                             R"(,"query_fields":[{"name":"sql","value":"select c0 from t"}],)"
                             R"("limit":0})";
    testhttp::Connection conn(service.Port(), std::chrono::seconds(20));
    auto r = conn.RoundTrip(testhttp::Post("/api/v1/load-data", body));
    ASSERT_TRUE(r) << "no answer; received: " << conn.Pending().substr(0, 400);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find(R"("complete":true)"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(R"("complete":false,"error":")" + c.error + "\"}"), std::string::npos)
        << r->body;
  }
  // Still serving.
  testhttp::Connection after(service.Port());
  auto health = after.RoundTrip(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
