// The simulator's answers to the requests before the startup when it is configured for them,
// byte for byte as Vertica clients read them: the load balancing redirect, the TLS answer, and
// the login refusal of a clear-text session on a server that requires TLS. Each test starts a
// simulator of its own (needs DV_TEST_PG_CONNINFO of scripts/test-env; skipped without it).
#include <gtest/gtest.h>

#include "raw_client.h"
#include "vertica/sim_process.h"
#include "vertica/tls_files.h"

namespace vsim::testing {
namespace {

const std::string kSslRequest("\x04\xD2\x16\x2F", 4);
const std::string kLoadBalanceRequest("\x04\xD3\x00\x00", 4);

std::unique_ptr<simtest::SimProcess> StartSim(std::vector<std::string> options) {
  std::string error;
  auto sim = simtest::SimProcess::Start(std::move(options), &error);
  EXPECT_NE(sim, nullptr) << error;
  return sim;
}

class ConfiguredSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ServerFromEnv();
    if (!env) GTEST_SKIP() << "DV_TEST_VERTICA_* not set: run scripts/test-env up";
    env_ = *env;
  }
  ServerEnv env_;
};

TEST_F(ConfiguredSim, ALoadBalanceRequestIsAnsweredWithTheConfiguredNode) {
  auto sim = StartSim({"--load-balance-to", "db-7.example:6543"});
  ASSERT_NE(sim, nullptr);
  RawClient c("127.0.0.1", sim->port());
  c.SendUntyped(kLoadBalanceRequest);
  EXPECT_EQ(c.ReceiveByte(), 'Y');
  // Int32 length (counting itself), UInt32 port, the host as a C string.
  std::string host = "db-7.example";
  std::string want;
  MessageWriter w;
  w.I32(static_cast<int32_t>(4 + 4 + host.size() + 1));
  w.U32(6543);
  w.CString(host);
  std::string got;
  for (size_t i = 0; i < w.size(); ++i) got.push_back(c.ReceiveByte().value_or('\0'));
  EXPECT_EQ(got, w.buffer());
  // A client that stays anyway may still log in here.
  auto after = c.Login(env_.user, env_.password, env_.database);
  EXPECT_EQ(Types(after).back(), 'Z');
}

TEST_F(ConfiguredSim, ATlsOnlyServerSaysSAndRefusesAClearTextLogin) {
  tlstest::TlsFiles files;
  auto cert = files.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  auto sim = StartSim({"--tls-cert", cert.cert, "--tls-key", cert.key, "--tls-required"});
  ASSERT_NE(sim, nullptr);
  {
    RawClient c("127.0.0.1", sim->port());
    c.SendUntyped(kSslRequest);
    EXPECT_EQ(c.ReceiveByte(), 'S');  // a TLS handshake would follow
  }
  RawClient c("127.0.0.1", sim->port());
  c.SendUntyped(kLoadBalanceRequest);
  EXPECT_EQ(c.ReceiveByte(), 'N');  // no load balancing configured
  auto after = c.Login(env_.user, env_.password, env_.database);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().type, 'E') << Types(after);
  auto fields = after.back().Fields();
  EXPECT_EQ(fields['S'], "FATAL");
  EXPECT_EQ(fields['C'], "28000");
  EXPECT_NE(fields['M'].find("accepts TLS connections only"), std::string::npos) << fields['M'];
  EXPECT_FALSE(c.Receive().has_value()) << "the server hangs up after the refusal";
}

TEST_F(ConfiguredSim, BadTlsOptionsStopTheStart) {
  tlstest::TlsFiles files;
  auto cert = files.Issue("server", "localhost", "DNS:localhost");
  auto other = files.Issue("other", "localhost", "DNS:localhost");
  const std::vector<std::vector<std::string>> bad = {
      {"--tls-cert", cert.cert},
      {"--tls-required"},
      {"--tls-cert", cert.cert, "--tls-key", other.key},
      {"--tls-cert", "/nonexistent.pem", "--tls-key", cert.key},
      {"--load-balance-to", "nohostport"},
  };
  for (const auto& options : bad) {
    std::string error;
    EXPECT_EQ(simtest::SimProcess::Start(options, &error), nullptr) << options[0];
    EXPECT_NE(error.find("vertica-sim exited"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vsim::testing
