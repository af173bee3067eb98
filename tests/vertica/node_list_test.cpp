// A list of nodes in "host" and the server's load balancing, against the test server, its
// silent port, refused ports and simulators of the test's own. Needs scripts/test-env.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sql/pool.h"
#include "support/free_port.h"
#include "vertica/driver.h"
#include "vertica/sim_process.h"
#include "vertica/test_urls.h"
#include "vertica/tls_files.h"

namespace {

using namespace std::chrono;
using core::Context;

using simtest::Env;
using simtest::Escape;

// The defaults are read from the environment whenever a Login is built, so a test can replace one
// field and keep the working value of the other.
struct Login {
  std::string user = Env("DV_TEST_VERTICA_USER");
  std::string password = Env("DV_TEST_VERTICA_PASSWORD");
};

// `hosts` as the connection service writes it: bracketed when it holds a colon.
std::string Url(const std::string& hosts, const std::map<std::string, std::string>& options = {},
                const Login& login = {}) {
  std::string address = hosts.find(':') != std::string::npos ? "[" + hosts + "]:5433"
                                                             : hosts + ":5433";
  std::string url = "vertica://" + Escape(login.user) + ":" + Escape(login.password) + "@" +
                    address + "/" + Env("DV_TEST_VERTICA_DATABASE");
  // The first option follows '?' and the later ones '&'. Only values are escaped, so option names
  // must already be fit for a URL.
  char sep = '?';
  for (const auto& [k, v] : options) {
    url += sep + k + "=" + Escape(v);
    sep = '&';
  }
  return url;
}

// Gives "" on success, so a test can compare with "" and see the error text when that fails. A
// failure to open the pool and a failed ping are reported the same way.
std::string PingError(const std::string& url) {
  auto pool = sql::Pool::Open("vertica", url);
  if (!pool) return pool.error().Text();
  // One deadline covers the whole ping, however many nodes it tries. It is far above the
  // one-second node_connect_timeout the tests use, so a silent node runs into its own limit first.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  auto pinged = pool->Ping(ctx);
  (void)pool->Close();
  return pinged ? "" : pinged.error().Text();
}

std::string Node(int port) { return "127.0.0.1:" + std::to_string(port); }

// A loopback listener that counts the connections it accepts and closes them at once.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the value-initialization, which lets the kernel choose a free one;
    // getsockname below reads back which.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the descriptor and port are already set. The loop ends when accept fails,
    // which the destructor brings about.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept so that the thread can finish. Closing has to
    // wait for the join, or the descriptor number could be reused while the thread still accepts
    // on it.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the accepting thread adds to it while the test's thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class NodeList : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the test environment the tests are skipped, not failed. The skip returns from this
    // function at once, so the ports below stay 0.
    if (Env("DV_TEST_VERTICA_PORT").empty() || Env("DV_TEST_PG_CONNINFO").empty()) {
      GTEST_SKIP() << "run scripts/test-env up";
    }
    vertica::RegisterDriver();
    good_ = std::atoi(Env("DV_TEST_VERTICA_PORT").c_str());
    silent_ = std::atoi(Env("DV_TEST_VERTICA_SILENT_PORT").c_str());
  }
  int good_ = 0, silent_ = 0;
};

TEST_F(NodeList, NodesAreTriedInOrderUntilOneAnswers) {
  // A port that was free a moment ago has no listener, so connecting to it is refused at once.
  const std::string refused = Node(testsupport::FreePort());
  struct Case {
    const char* what;
    std::string hosts;
  };
  const Case cases[] = {
      {"one node", Node(good_)},
      {"the first refuses", refused + "," + Node(good_)},
      {"the first is silent", Node(silent_) + "," + Node(good_)},
      {"a refused IPv6 loopback address first",
       "[::1]:" + std::to_string(testsupport::FreePort()) + ", " + Node(good_)},
      {"the good node first", Node(good_) + "," + Node(silent_)},
  };
  for (const auto& c : cases) {
    // The one-second limit is what moves the client past the silent node; the refused ones fail
    // without it.
    EXPECT_EQ(PingError(Url(c.hosts, {{"node_connect_timeout", "1"}})), "") << c.what;
  }
}

TEST_F(NodeList, EveryNodeDownNamesEachOne) {
  const std::string a = Node(testsupport::FreePort()), b = Node(silent_);
  // Both kinds of failure are in one list, and the error must give each node's address with its
  // own reason: a dial error for the refused port, no answer for the silent one.
  std::string err = PingError(Url(a + "," + b, {{"node_connect_timeout", "1"}}));
  EXPECT_NE(err.find("no node could be connected to"), std::string::npos) << err;
  EXPECT_NE(err.find(a + ": vertica: dial tcp"), std::string::npos) << err;
  EXPECT_NE(err.find(b + ": vertica: no answer from " + b), std::string::npos) << err;
}

TEST_F(NodeList, ARefusedLoginEndsTheAttemptWithoutTryingTheOthers) {
  CountingListener next;
  Login wrong;
  wrong.password = "not the password";
  // The first node is reachable and rejects the password. That is an answer, not a connection
  // failure, so the listener after it must count no connection.
  std::string err = PingError(Url(Node(good_) + "," + Node(next.port()), {}, wrong));
  EXPECT_NE(err.find("Authentication failed"), std::string::npos) << err;
  EXPECT_EQ(next.accepted(), 0);
  // The same list with the right password never needs the second node either.
  EXPECT_EQ(PingError(Url(Node(good_) + "," + Node(next.port()))), "");
  EXPECT_EQ(next.accepted(), 0);
}

// A second server that knows a user the first does not: a login as that user works only
// where the load balancing answer sent the client.
class LoadBalancing : public NodeList {
 protected:
  void SetUp() override {
    NodeList::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked again here before
    // a simulator is started.
    if (IsSkipped()) return;
    users_ = files_.Write("users.txt", "lbuser:lbpass:sha512\n");
    // Only this server is given the users file, so a login as lbuser shows which server the client
    // ended on.
    target_ = simtest::SimProcess::Start({}, &error_, users_);
    ASSERT_NE(target_, nullptr) << error_;
  }
  Login OnlyOnTarget() const {
    Login l;
    l.user = "lbuser";
    l.password = "lbpass";
    return l;
  }
  // Declared before target_ and so destroyed after it: the files object outlives the server that
  // was given its users file.
  tlstest::TlsFiles files_;
  std::string users_, error_;
  std::unique_ptr<simtest::SimProcess> target_;
};

TEST_F(LoadBalancing, TheServerSendsTheClientToAnotherNode) {
  auto balancer = simtest::SimProcess::Start(
      {"--load-balance-to", Node(target_->port())}, &error_);
  ASSERT_NE(balancer, nullptr) << error_;
  std::string hosts = Node(balancer->port());
  // The balancer does not know lbuser, so an empty error proves that the login took place on the
  // target.
  EXPECT_EQ(PingError(Url(hosts, {{"connection_load_balance", "1"}}, OnlyOnTarget())), "");
  // Without asking, the client stays where it connected, which does not know the user.
  std::string stayed = PingError(Url(hosts, {}, OnlyOnTarget()));
  EXPECT_NE(stayed.find("Authentication failed for username \"lbuser\""), std::string::npos)
      << stayed;
  // A server that does not balance ('N') keeps the client.
  EXPECT_EQ(PingError(Url(Node(good_), {{"connection_load_balance", "1"}})), "");
}

TEST_F(LoadBalancing, TlsIsNegotiatedWithTheNodeTheClientWasSentTo) {
  auto cert = files_.Issue("node", "localhost", "DNS:localhost,IP:127.0.0.1");
  auto tlsTarget = simtest::SimProcess::Start(
      {"--tls-cert", cert.cert, "--tls-key", cert.key, "--tls-required"}, &error_, users_);
  ASSERT_NE(tlsTarget, nullptr) << error_;
  // The balancer gets no TLS options while the target requires TLS, so the ping succeeds only if
  // TLS is negotiated after the move.
  auto balancer = simtest::SimProcess::Start({"--load-balance-to", Node(tlsTarget->port())},
                                             &error_);
  ASSERT_NE(balancer, nullptr) << error_;
  EXPECT_EQ(PingError(Url(Node(balancer->port()),
                          {{"connection_load_balance", "1"},
                           {"tlsmode", "verify-full"},
                           {"tls_ca_file", files_.CaFile()}},
                          OnlyOnTarget())),
            "");
}

TEST_F(LoadBalancing, ANodeThatCannotBeReachedFallsBackToTheOneThatNamedIt) {
  struct Case {
    const char* what;
    int port;
  };
  // The named node fails once at once and once by timeout. The login is the default one, which the
  // balancer itself accepts, so falling back to it gives a clean ping.
  for (const Case& c : {Case{"refused", testsupport::FreePort()}, Case{"silent", silent_}}) {
    auto balancer = simtest::SimProcess::Start({"--load-balance-to", Node(c.port)}, &error_);
    ASSERT_NE(balancer, nullptr) << error_;
    EXPECT_EQ(PingError(Url(Node(balancer->port()),
                            {{"connection_load_balance", "1"}, {"node_connect_timeout", "1"}})),
              "")
        << c.what;
  }
}

}  // namespace
