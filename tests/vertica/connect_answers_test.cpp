// What a server may answer before the startup: the one-byte answers to the TLS and load
// balancing requests, a redirect, a TLS handshake that is not one, a node that goes silent in
// the middle of it. Each gives a clear error (or the next node), never a hang or a crash.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>

#include "vertica/connection.h"
#include "vertica/scripted_server.h"
#include "vertica/tls_files.h"
#include "vertica/wire_bytes.h"

namespace vertica {
namespace {

using testing::Peer;
using testing::ScriptedServer;
using testing::WireBytes;
using namespace std::chrono;

// Reads four bytes, most significant first; the string must hold at least that many. The cast to
// an unsigned byte comes before widening, since a negative char would otherwise spread its sign
// over the higher bits.
std::uint32_t Be32(const std::string& b) {
  return std::uint32_t(std::uint8_t(b[0])) << 24 | std::uint32_t(std::uint8_t(b[1])) << 16 |
         std::uint32_t(std::uint8_t(b[2])) << 8 | std::uint8_t(b[3]);
}

// The 8-byte request a client sends first: its code.
std::uint32_t ReadRequestCode(Peer& peer) {
  // The first four bytes are the length and the last four the code. A short read gives 0, which
  // equals neither code below, so the caller's expectation fails.
  std::string bytes = peer.ReadRaw(8);
  return bytes.size() == 8 ? Be32(bytes.substr(4)) : 0;
}

// On the wire these are the bytes 04 D2 16 2F and 04 D3 00 00.
constexpr std::uint32_t kSslRequest = 80877103, kLoadBalanceRequest = 80936960;

// An empty result means the connection opened. The 20-second limit turns a client that would wait
// forever into an error text the tests can compare.
std::string OpenError(Dsn dsn) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), seconds(20));
  auto conn = Connection::Open(ctx, dsn);
  return conn ? "" : conn.error().Text();
}

// Each script plays the server's side of one connection, and returning from it hangs up. The
// expected texts are fragments, since the full message may hold a port that differs from run to
// run.
TEST(ConnectAnswers, UnexpectedAnswersBeforeTheStartupFailClearly) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> options;
    std::function<void(Peer&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"TLS request answered with neither S nor N",
       {{"tlsmode", "require"}},
       [](Peer& p) {
         EXPECT_EQ(ReadRequestCode(p), kSslRequest);
         p.Send("E");
       },
       "unexpected answer 'E' to the TLS request"},
      {"TLS request answered by hanging up",
       {{"tlsmode", "prefer"}},
       [](Peer& p) { EXPECT_EQ(ReadRequestCode(p), kSslRequest); },
       "the server closed the connection"},
      {"S, then bytes that are no TLS handshake",
       {{"tlsmode", "require"}},
       [](Peer& p) {
         EXPECT_EQ(ReadRequestCode(p), kSslRequest);
         p.Send("S");
         // These bytes arrive where the client expects the server's handshake reply, so the error
         // must come from the TLS step.
         p.Send(std::string(64, 'Z'));
       },
       "TLS handshake with 127.0.0.1:"},
      {"load balancing answered with a strange byte",
       {{"connection_load_balance", "1"}},
       [](Peer& p) {
         EXPECT_EQ(ReadRequestCode(p), kLoadBalanceRequest);
         p.Send("?");
       },
       "unexpected answer '?' to the load balancing request"},
      {"a redirect that declares a huge length",
       {{"connection_load_balance", "1"}},
       [](Peer& p) {
         EXPECT_EQ(ReadRequestCode(p), kLoadBalanceRequest);
         // The declared length is 2147483647 but only a few bytes follow, so the client has to
         // refuse on the number alone instead of waiting for the rest.
         p.Send(std::string("Y") + WireBytes().U32(0x7FFFFFFF).U32(5433).Str("x").str());
       },
       "invalid load balancing answer of 2147483647 bytes"},
      {"a redirect to port 0",
       {{"connection_load_balance", "1"}},
       [](Peer& p) {
         EXPECT_EQ(ReadRequestCode(p), kLoadBalanceRequest);
         WireBytes body;
         body.U32(0).Str("db2");
         // The length counts its own four bytes as well as the body, hence the 4.
         p.Send(std::string("Y") + WireBytes().U32(4 + body.str().size()).str() + body.str());
       },
       "names port 0"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    Dsn dsn = server.MakeDsn();
    dsn.options = c.options;
    std::string err = OpenError(dsn);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.what << ": " << err;
  }
}

// The script needs the server's port to redirect to itself, but the port is known only once the
// server exists, so a promise carries it in.
TEST(ConnectAnswers, ARedirectToTheSameNodeKeepsTheSocket) {
  std::atomic<int> sessions{0};
  std::promise<std::uint16_t> port;
  auto portKnown = port.get_future().share();
  ScriptedServer server([&, portKnown](Peer& p) {
    ++sessions;
    EXPECT_EQ(ReadRequestCode(p), kLoadBalanceRequest);
    WireBytes body;
    body.U32(portKnown.get()).Str("127.0.0.1");
    p.Send(std::string("Y") + WireBytes().U32(4 + body.str().size()).str() + body.str());
    p.AcceptLogin();
    p.Read();  // Terminate
  });
  Dsn dsn = server.MakeDsn();
  // This must come before Open, because the script blocks on the port before it can send the
  // redirect.
  port.set_value(dsn.port);
  dsn.options["connection_load_balance"] = "1";
  auto conn = Connection::Open(core::Context::Background(), dsn);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // A client that reconnected would have started the script a second time.
  EXPECT_EQ(sessions.load(), 1);
  (*conn)->Close();
}

TEST(ConnectAnswers, ANodeSilentInTheMiddleOfTheStartupIsSkipped) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first node accepts the TLS request and then says nothing more.
  ScriptedServer silent([released](Peer& p) {
    EXPECT_EQ(ReadRequestCode(p), kSslRequest);
    p.Send("N");
    p.ReadStartup();
    // Returning would close the socket and give the client an error at once. Waiting keeps the
    // node silent, so only the client's own one-second timeout can move it on. The ten-second
    // bound ends the script even if the test stops before the release.
    released.wait_for(seconds(10));
  });
  ScriptedServer good([](Peer& p) {
    EXPECT_EQ(ReadRequestCode(p), kSslRequest);
    p.Send("N");
    p.AcceptLogin();
    p.Read();
  });
  Dsn dsn = good.MakeDsn();
  // The silent node comes first, so success proves that the client moved on to the second entry.
  dsn.host = "127.0.0.1:" + std::to_string(silent.MakeDsn().port) + ",127.0.0.1:" +
             std::to_string(good.MakeDsn().port);
  dsn.options = {{"tlsmode", "prefer"}, {"node_connect_timeout", "1"}};
  auto conn = Connection::Open(core::Context::Background(), dsn);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  (*conn)->Close();
  // Lets the silent script finish now rather than sit out its ten seconds.
  release.set_value();
}

// The TLS 1.2 run is the control: certificate, key and script are the same, so the failure with
// 1.1 can only come from the version.
TEST(ConnectAnswers, AServerThatOffersOnlyTlsBefore12IsRefused) {
  tlstest::TlsFiles files;
  auto cert = files.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  struct Case {
    int maxVersion;
    bool handshakeWorks;
  };
  for (const Case& c : {Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true}}) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                          SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_security_level(ctx.get(), 0);  // let the old versions be offered at all
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), c.maxVersion);
    ScriptedServer server([&](Peer& p) {
      EXPECT_EQ(ReadRequestCode(p), kSslRequest);
      p.Send("S");
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, p.Fd());
      // SSL_accept returns 1 only for a completed handshake, so the server's side confirms the
      // outcome too.
      EXPECT_EQ(SSL_accept(ssl) == 1, c.handshakeWorks);
      SSL_free(ssl);  // no startup answered: the client fails after the handshake
    });
    Dsn dsn = server.MakeDsn();
    dsn.options = {{"tlsmode", "require"}};
    std::string err = OpenError(dsn);
    ASSERT_NE(err, "");
    // Both runs end in an error, as nobody answers the startup. What tells them apart is whether
    // the message blames the handshake.
    if (c.handshakeWorks) {
      EXPECT_EQ(err.find("TLS handshake"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("TLS handshake with 127.0.0.1:"), std::string::npos) << err;
      // The wording depends on how OpenSSL reports the mismatch, so one of the three phrases is
      // enough.
      EXPECT_TRUE(err.find("unsupported protocol") != std::string::npos ||
                  err.find("no protocols available") != std::string::npos ||
                  err.find("protocol version") != std::string::npos)
          << err;
    }
  }
}

// The server exists only to notice a visit: its script sets the flag on contact, and the single
// check at the end covers every option set and the host list.
TEST(ConnectAnswers, BadDriverOptionsFailBeforeAnyConnection) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string want;
  };
  const Case cases[] = {
      {{{"tlsmode", "verify"}}, "tlsmode=verify is not one of"},
      {{{"node_connect_timeout", "0"}}, "node_connect_timeout=0"},
      {{{"node_connect_timeout", "soon"}}, "node_connect_timeout=soon"},
      {{{"tlsmode", "require"}, {"tls_ca_file", "/nonexistent/ca.pem"}}, "tls_ca_file /nonexistent/ca.pem"},
      {{{"tlsmode", "require"}, {"tls_key_file", "/x.key"}}, "needs both"},
  };
  std::atomic<bool> contacted{false};
  ScriptedServer server([&](Peer&) { contacted = true; });
  for (const auto& c : cases) {
    Dsn dsn = server.MakeDsn();
    dsn.options = c.options;
    std::string err = OpenError(dsn);
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
  Dsn bad = server.MakeDsn();
  // The first entry is usable, yet the empty ones after it must make the whole list fail before
  // that node is tried.
  bad.host = "127.0.0.1,,";
  EXPECT_NE(OpenError(bad).find("empty entry"), std::string::npos);
  EXPECT_FALSE(contacted.load());
}

}  // namespace
}  // namespace vertica
