// The outbound HTTP client over real loopback HTTP: logging and tracing layers, keep-alive
// reuse, cancellation, and https with certificate verification.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "core/descriptors.h"
#include "logging/recording_logger.h"
#include "platform/http_client.h"
#include "stub.h"
#include "support/descriptor_fill.h"
#include "tracing/propagation.h"
#include "tracing/provider.h"

using namespace std::chrono_literals;

namespace {

using discovery_stub::Answer;

class LoggedClient : public ::testing::Test {
 protected:
  std::shared_ptr<remote::Client> Make(bool withResponse) {
    remote::LoggerConfig config;
    config.Logger = &log;
    config.Formatter = remote::RequestLineFormatter;
    config.Skip.OKStatus = {"/api/module/v1/discovery/database-vertica", "/both"};
    config.Skip.AllStatuses = {"/never", "/both"};
    config.WithResponse = withResponse;
    return remote::NewHTTPClientService({remote::WithLogger(config), remote::WithTraceInjection()})->GetClient();
  }
  std::vector<std::string> ClientLines() const {
    std::vector<std::string> out;
    for (const auto& t : log.Texts()) {
      if (t.starts_with("client request")) out.push_back(t);
    }
    return out;
  }

  discovery_stub::Stub stub;
  logging::RecordingLogger log;
};

TEST_F(LoggedClient, TheSkipTableDecidesByPathAndStatus) {
  struct Case {
    std::string method, path;
    int status;
    bool logged;
  };
  const Case cases[] = {
      {"PUT", "/api/module/v1/discovery/database-vertica", 200, false},
      {"PUT", "/api/module/v1/discovery/database-vertica", 404, true},
      {"GET", "/never", 200, false},
      {"GET", "/never", 500, false},
      {"GET", "/both", 200, false},  // in both lists: only 200 is skipped
      {"GET", "/both", 503, true},
      {"GET", "/other", 200, true},
  };
  auto client = Make(false);
  for (const auto& c : cases) {
    stub.Script(Answer(c.method, c.path, c.status));
    std::size_t before = ClientLines().size();
    auto res = client->R().Execute(c.method, stub.Url() + c.path);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->StatusCode, c.status);
    EXPECT_EQ(ClientLines().size() - before, c.logged ? 1u : 0u) << c.method << " " << c.path << " " << c.status;
  }
}

TEST_F(LoggedClient, TheLineNamesStatusMethodAndUrlWithTheQuery) {
  stub.Script(Answer("GET", "/api/v1/discovery", 404, "nope"));
  auto res = Make(false)->R().Get("http://user:secret@127.0.0.1:" + std::to_string(stub.Port()) +
                                  "/api/v1/discovery?limit=1");
  ASSERT_TRUE(res);
  auto lines = ClientLines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex form(R"(client request \| Duration=[0-9.]+(ns|µs|ms|s) \| Status=404 Not Found \| Method=GET \| URL=http://user:xxxxx@127\.0\.0\.1:[0-9]+/api/v1/discovery\?limit=1)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
}

TEST_F(LoggedClient, WithResponseTheCallerStillGetsTheWholeBody) {
  const std::string big(200000, 'x');
  stub.Script(Answer("GET", "/big", 200, big));
  stub.Script(Answer("GET", "/empty", 200, ""));
  auto client = Make(true);
  auto res = client->R().Get(stub.Url() + "/big");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Body, big);
  auto empty = client->R().Get(stub.Url() + "/empty");
  ASSERT_TRUE(empty);
  auto lines = ClientLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" | ResponseBody=" + big));
  EXPECT_EQ(lines[1].find("ResponseBody"), std::string::npos) << lines[1];
}

TEST_F(LoggedClient, AConnectionFailureIsReturnedWrappedAndNotLogged) {
  std::string url;
  {
    discovery_stub::Stub gone;
    url = gone.Url() + "/api/v1/discovery";
  }
  auto res = Make(false)->R().Get(url);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("tools logger NewTransport RoundTrip failed: ")) << res.error().Text();
  EXPECT_TRUE(ClientLines().empty());
}

TEST_F(LoggedClient, TheTraceContextIsSentAndTheLineCarriesTheCallersTraceId) {
  tracing::SetTextMapPropagator(std::make_shared<tracing::TraceContextPropagator>());
  auto [ctx, span] = tracing::GetTracer("test").Start(core::Context::Background(), "caller");
  stub.Script(Answer("GET", "/traced", 418));
  auto res = Make(false)->R().SetContext(ctx).Get(stub.Url() + "/traced");
  ASSERT_TRUE(res);
  auto recorded = stub.Requests("GET", "/traced");
  ASSERT_EQ(recorded.size(), 1u);
  auto parent = tracing::ParseTraceparent(recorded[0].headers["traceparent"]);
  ASSERT_TRUE(parent);
  EXPECT_EQ(tracing::ToHex(parent->traceId), tracing::ToHex(span.Context().traceId));
  EXPECT_NE(tracing::ToHex(parent->spanId), tracing::ToHex(span.Context().spanId));  // the client span
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].traceId, tracing::ToHex(span.Context().traceId));
}

TEST(PlainTransport, KeepAliveConnectionsAreReused) {
  discovery_stub::Stub stub;
  auto client = remote::NewHTTPClientService()->GetClient();
  for (int i = 0; i < 5; ++i) {
    auto res = client->R().Get(stub.Url() + "/metrics");
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->StatusCode, 200);
  }
  std::set<std::string> peers;
  for (const auto& r : stub.Requests()) peers.insert(r.remoteAddr);
  EXPECT_EQ(peers.size(), 1u);
}

// A server that reads a request and then closes the connection may have acted on it: the
// client reports the failure and never sends the request a second time, also on a kept-alive
// connection (where a closed idle connection and a dropped request look alike at first).
TEST(PlainTransport, ARequestTheServerReadAndDroppedIsSentOnce) {
  struct Case {
    std::string method;
    bool warm;  // a kept-alive connection to the server exists when the request goes out
    std::string body;
  };
  const Case cases[] = {
      {"POST", true, R"({"name":"database-vertica"})"},
      {"POST", false, R"({"name":"database-vertica"})"},
      {"PUT", true, ""},
      {"GET", true, ""},
      {"DELETE", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.warm ? " on a kept-alive connection" : " on a new connection"));
    discovery_stub::Stub stub;
    auto client = remote::NewHTTPClientService()->GetClient();
    if (c.warm) {
      auto warm = client->R().Get(stub.Url() + "/metrics");
      ASSERT_TRUE(warm) << warm.error().Text();
    }
    stub.Script(discovery_stub::Drop(c.method, "/api/module/v1/discovery"));
    auto req = client->R();
    if (!c.body.empty()) req.SetHeader("Content-Type", "application/json").SetBody(c.body);
    auto res = req.Execute(c.method, stub.Url() + "/api/module/v1/discovery");
    ASSERT_FALSE(res) << "answered " << res->StatusCode;
    EXPECT_NE(res.error().Text().find(c.method + " \""), std::string::npos) << res.error().Text();
    EXPECT_EQ(stub.Requests(c.method, "/api/module/v1/discovery").size(), 1u);
    // The client goes on working: the next request gets a connection of its own.
    auto after = client->R().Get(stub.Url() + "/metrics");
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->StatusCode, 200);
    EXPECT_EQ(stub.Requests(c.method, "/api/module/v1/discovery").size(), 1u) << "sent again later";
  }
}

TEST(PlainTransport, ConcurrentRequestsEachGetTheirAnswer) {
  discovery_stub::Stub stub;
  auto client = remote::NewHTTPClientService()->GetClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto res = client->R().Get(stub.Url() + "/metrics");
        if (res && res->StatusCode == 200 && res->Body.starts_with("discovery_modules")) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(PlainTransport, CancellingTheContextEndsARequestThatGetsNoAnswer) {
  discovery_stub::Stub stub;
  auto hang = Answer("GET", "/hang", 200);
  hang.delay = 30s;
  stub.Script(hang);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = remote::NewHTTPClientService()->GetClient()->R().SetContext(ctx).Get(stub.Url() + "/hang");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ContextCanceled())) << res.error().Text();
  EXPECT_LT(took, 10s);
}

TEST(PlainTransport, ADeadlineEndsTheRequestWithTheDeadlineError) {
  discovery_stub::Stub stub;
  auto hang = Answer("GET", "/hang", 200);
  hang.delay = 30s;
  stub.Script(hang);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  auto res = remote::NewHTTPClientService()->GetClient()->R().SetContext(ctx).Get(stub.Url() + "/hang");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ContextDeadlineExceeded())) << res.error().Text();
}

TEST(PlainTransport, StreamedBodiesAreSentChunked) {
  discovery_stub::Stub stub;
  std::string payload(100000, 'p');
  auto res = remote::NewHTTPClientService()
                 ->GetClient()
                 ->R()
                 .SetBodyStream(remote::BytesBody(payload))
                 .Put(stub.Url() + "/upload");
  ASSERT_TRUE(res) << res.error().Text();
  auto recorded = stub.Requests("PUT", "/upload");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, payload);
  EXPECT_EQ(recorded[0].headers["transfer-encoding"], "chunked");
}

// An https server with a self-signed certificate for 127.0.0.1 (openssl s_server).
class SelfSignedServer {
 public:
  SelfSignedServer() {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("dv-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    discovery_stub::Stub probe;  // a free port, released at once
    port_ = probe.Port();
  }
  bool Start() {
    if (!ok_) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_);
      // The child's output is of no interest; a failed redirect only leaves it visible.
      (void)!std::freopen("/dev/null", "w", stdout);
      (void)!std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", port.c_str(), "-cert",
               (dir_ / "cert.pem").c_str(), "-key", (dir_ / "key.pem").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string CertFile() const { return (dir_ / "cert.pem").string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(PlainTransport, HttpsVerifiesTheCertificate) {
  SelfSignedServer server;
  if (!server.Start()) GTEST_SKIP() << "openssl s_server is not available";
  auto refused = remote::NewHTTPClientService()->GetClient()->R().Get(server.Url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("certificate verify failed"), std::string::npos) << refused.error().Text();

  remote::PlainTransportOptions trusting;
  trusting.extraCaFile = server.CertFile();
  auto accepted = remote::NewHTTPClientService({}, trusting)->GetClient()->R().Get(server.Url());
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->StatusCode, 200);

  // The same certificate under another name is refused: the host name is checked too.
  auto otherName = remote::NewHTTPClientService({}, trusting)
                       ->GetClient()
                       ->R()
                       .Get("https://localhost:" + server.Url().substr(server.Url().rfind(':') + 1));
  ASSERT_FALSE(otherName);
  EXPECT_TRUE(otherName.error().Text().ends_with("certificate verify failed: hostname mismatch"))
      << otherName.error().Text();
}

// With the descriptor table full, making a connection (its I/O context, its socket) fails:
// the request gets an error value that says so, nothing is thrown (in the heartbeat thread an
// exception would end the process), and with descriptors back the client works again.
TEST(ClientOutOfDescriptors, ARequestFailsWithAnErrorInsteadOfThrowing) {
  auto client = remote::NewHTTPClientService({})->GetClient();
  const std::string nobody = "http://127.0.0.1:1/api/v1/discovery";
  for (int spare = 0; spare < 4; ++spare) {
    std::optional<core::Result<remote::RequestBuilder::Answer>> res;
    {
      testsupport::DescriptorFill fill(spare);
      ASSERT_TRUE(fill.Full());
      EXPECT_NO_THROW(res.emplace(client->R().Get(nobody))) << "spare " << spare;
    }
    ASSERT_TRUE(res.has_value());
    ASSERT_FALSE(*res) << "spare " << spare;
    if (spare == 0) {
      EXPECT_TRUE(core::IsOutOfDescriptors(res->error())) << res->error().Text();
      EXPECT_NE(res->error().Text().find("Too many open files"), std::string::npos)
          << res->error().Text();
    }
  }
  auto after = client->R().Get(nobody);
  ASSERT_FALSE(after);
  EXPECT_FALSE(core::IsOutOfDescriptors(after.error())) << after.error().Text();
  EXPECT_NE(after.error().Text().find("refused"), std::string::npos) << after.error().Text();
}

}  // namespace
