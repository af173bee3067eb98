// The driver's TLS against test servers of its own (vertica-sim with certificates made for the
// test): every mode against a TLS-only and a plain server, certificate and name checks, a
// client certificate the server requires, cancellation and a long stream through TLS. Needs
// scripts/test-env (DV_TEST_*); skipped without it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sql/pool.h"
#include "vertica/tls.h"
#include "vertica/driver.h"
#include "vertica/sim_process.h"
#include "vertica/test_urls.h"
#include "vertica/tls_files.h"
#include "support/process_status.h"

namespace {

using namespace std::chrono;
using core::Context;

using simtest::Env;
using simtest::Escape;

// The connection URL for `host` (one node or a list) with driver options.
std::string Url(const std::string& host, int port, const std::map<std::string, std::string>& options,
                const std::string& user = Env("DV_TEST_VERTICA_USER"),
                const std::string& password = Env("DV_TEST_VERTICA_PASSWORD")) {
  std::string url = "vertica://" + Escape(user) + ":" + Escape(password) + "@" + host + ":" +
                    std::to_string(port) + "/" + Env("DV_TEST_VERTICA_DATABASE");
  char sep = '?';
  for (const auto& [k, v] : options) {
    url += sep + k + "=" + Escape(v);
    sep = '&';
  }
  return url;
}

// Opens a pool and pings it, as the connection check does: "" on success, else the error.
std::string PingError(const std::string& url) {
  auto pool = sql::Pool::Open("vertica", url);
  if (!pool) return pool.error().Text();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  auto pinged = pool->Ping(ctx);
  (void)pool->Close();
  return pinged ? "" : pinged.error().Text();
}

// Counts the running statements on the PostgreSQL behind the servers whose text holds `marker`.
int RunningOnServer(const std::string& marker) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(Env("DV_TEST_PG_CONNINFO").c_str()),
                                                  PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) return -1;
  std::string q = "select count(*) from pg_stat_activity where state = 'active' and query like '%" +
                  marker + "%' and pid <> pg_backend_pid()";
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(pg.get(), q.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
  return std::atoi(PQgetvalue(r.get(), 0, 0));
}

bool WaitUntil(const std::function<bool()>& done, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

long ResidentKiB() { return testsupport::ProcessStatusKiB("VmRSS:"); }

// One CA, server certificates and the servers using them, shared by the tests of this file.
struct Servers {
  tlstest::TlsFiles files{"Driver Test CA"};
  tlstest::TlsFiles otherCa{"Some Other CA"};
  tlstest::TlsFiles::Pair local = files.Issue("local", "localhost", "DNS:localhost,IP:127.0.0.1");
  tlstest::TlsFiles::Pair otherName = files.Issue("other", "db.other.test", "DNS:db.other.test");
  tlstest::TlsFiles::Pair client = files.Issue("client", "dv-client", "", /*clientAuth=*/true);
  tlstest::TlsFiles::Pair strangerClient =
      otherCa.Issue("stranger", "dv-client", "", /*clientAuth=*/true);
  std::unique_ptr<simtest::SimProcess> tlsOnly, otherNamed, clientCertRequired;
  int plainPort = 0;
  std::string error;

  bool Start() {
    plainPort = std::atoi(Env("DV_TEST_VERTICA_PORT").c_str());
    tlsOnly = simtest::SimProcess::Start(
        {"--tls-cert", local.cert, "--tls-key", local.key, "--tls-required"}, &error);
    if (!tlsOnly) return false;
    otherNamed = simtest::SimProcess::Start(
        {"--tls-cert", otherName.cert, "--tls-key", otherName.key, "--tls-required"}, &error);
    if (!otherNamed) return false;
    clientCertRequired = simtest::SimProcess::Start({"--tls-cert", local.cert, "--tls-key",
                                                     local.key, "--tls-required",
                                                     "--tls-client-ca", files.CaFile()},
                                                    &error);
    return clientCertRequired != nullptr;
  }
};

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Env("DV_TEST_VERTICA_PORT").empty() || Env("DV_TEST_PG_CONNINFO").empty()) return;
    vertica::RegisterDriver();
    servers_ = new Servers();
    if (!servers_->Start()) {
      startError_ = servers_->error;
      delete servers_;
      servers_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (Env("DV_TEST_VERTICA_PORT").empty()) GTEST_SKIP() << "run scripts/test-env up";
    ASSERT_NE(servers_, nullptr) << startError_;
  }
  static Servers* servers_;
  static std::string startError_;
};
Servers* Tls::servers_ = nullptr;
std::string Tls::startError_;

TEST_F(Tls, EachModeAgainstATlsOnlyAndAPlainServer) {
  struct Case {
    std::string mode;
    bool tlsServerAccepts;     // the TLS-only server admits only sessions that started TLS
    bool plainServerAccepts;   // the plain server answers 'N' to the TLS request
    std::string plainFailure;  // what the refusal says
  };
  const Case cases[] = {
      {"disable", false, true, ""},
      {"none", false, true, ""},
      {"prefer", true, true, ""},
      {"require", true, false, "does not offer TLS, which tlsmode=require requires"},
      {"verify-ca", true, false, "does not offer TLS, which tlsmode=verify-ca requires"},
      {"verify-full", true, false, "does not offer TLS, which tlsmode=verify-full requires"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> options = {{"tlsmode", c.mode},
                                                  {"tls_ca_file", servers_->files.CaFile()}};
    std::string onTls = PingError(Url("127.0.0.1", servers_->tlsOnly->port(), options));
    if (c.tlsServerAccepts) {
      EXPECT_EQ(onTls, "") << c.mode;
    } else {
      EXPECT_NE(onTls.find("accepts TLS connections only"), std::string::npos)
          << c.mode << ": " << onTls;
    }
    std::string onPlain = PingError(Url("127.0.0.1", servers_->plainPort, options));
    if (c.plainServerAccepts) {
      EXPECT_EQ(onPlain, "") << c.mode;
    } else {
      EXPECT_NE(onPlain.find(c.plainFailure), std::string::npos) << c.mode << ": " << onPlain;
    }
  }
  EXPECT_NE(PingError(Url("127.0.0.1", servers_->tlsOnly->port(), {{"tlsmode", "strict"}}))
                .find("tlsmode=strict is not one of"),
            std::string::npos);
}

TEST_F(Tls, CertificateChainAndNameChecks) {
  struct Case {
    const char* what;
    std::string host;
    int port;
    std::string mode;
    std::string caFile;
    std::string failure;  // empty: the connection works
  };
  const int local = servers_->tlsOnly->port(), other = servers_->otherNamed->port();
  const std::string ca = servers_->files.CaFile(), wrongCa = servers_->otherCa.CaFile();
  const Case cases[] = {
      {"name in the certificate", "localhost", local, "verify-full", ca, ""},
      {"address in the certificate", "127.0.0.1", local, "verify-full", ca, ""},
      {"chain only", "127.0.0.1", local, "verify-ca", ca, ""},
      {"wrong CA, chain checked", "127.0.0.1", local, "verify-ca", wrongCa,
       "certificate verify failed: unable to get local issuer certificate"},
      {"wrong CA, full check", "localhost", local, "verify-full", wrongCa,
       "certificate verify failed"},
      {"wrong CA, nothing checked", "127.0.0.1", local, "require", wrongCa, ""},
      {"certificate for another name, by address", "127.0.0.1", other, "verify-full", ca,
       "certificate verify failed: IP address mismatch"},
      {"certificate for another name, by name", "localhost", other, "verify-full", ca,
       "certificate verify failed: hostname mismatch"},
      {"certificate for another name, chain only", "127.0.0.1", other, "verify-ca", ca, ""},
  };
  for (const auto& c : cases) {
    std::string err = PingError(Url(c.host, c.port, {{"tlsmode", c.mode}, {"tls_ca_file", c.caFile}}));
    if (c.failure.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_NE(err.find("TLS handshake with " + c.host), std::string::npos) << c.what << ": " << err;
      EXPECT_NE(err.find(c.failure), std::string::npos) << c.what << ": " << err;
    }
  }
}

// A load balancing answer comes in clear text before TLS: under verify-full the node it names is
// checked against the configured name, or against its own name only when it is configured too.
TEST_F(Tls, VerifyFullAfterARedirectChecksTheConfiguredName) {
  auto nameOnly = servers_->files.Issue("name-only", "localhost", "DNS:localhost");
  std::string error;
  auto target = simtest::SimProcess::Start(
      {"--tls-cert", nameOnly.cert, "--tls-key", nameOnly.key, "--tls-required"}, &error);
  ASSERT_NE(target, nullptr) << error;
  const std::string targetNode = "localhost:" + std::to_string(target->port());
  auto balancer = simtest::SimProcess::Start({"--load-balance-to", targetNode}, &error);
  ASSERT_NE(balancer, nullptr) << error;
  const std::string balancerPort = std::to_string(balancer->port());
  struct Case {
    const char* what;
    std::string hosts, mode, failure;  // failure empty: connects
  };
  const Case cases[] = {
      {"redirected, configured address checked", "127.0.0.1:" + balancerPort, "verify-full",
       "IP address mismatch"},
      {"redirected to a configured node", "127.0.0.1:" + balancerPort + "," + targetNode,
       "verify-full", ""},
      {"redirected, configured name checked", "localhost:" + balancerPort, "verify-full", ""},
      {"redirected, chain only", "127.0.0.1:" + balancerPort, "verify-ca", ""},
  };
  for (const auto& c : cases) {
    std::string url = "vertica://" + Escape(Env("DV_TEST_VERTICA_USER")) + ":" +
                      Escape(Env("DV_TEST_VERTICA_PASSWORD")) + "@" + c.hosts + "/" +
                      Env("DV_TEST_VERTICA_DATABASE") + "?tlsmode=" + c.mode + "&tls_ca_file=" +
                      Escape(servers_->files.CaFile()) + "&connection_load_balance=1";
    std::string err = PingError(url);
    if (c.failure.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_NE(err.find(c.failure), std::string::npos) << c.what << ": " << err;
    }
  }
}

TEST_F(Tls, TheServerNameIsSentForNamesOnly) {
  std::string error;
  auto sim = simtest::SimProcess::Start(
      {"--tls-cert", servers_->local.cert, "--tls-key", servers_->local.key, "--verbose"}, &error);
  ASSERT_NE(sim, nullptr) << error;
  struct Case {
    std::string host, logged;
  };
  for (const Case& c : {Case{"localhost", "(server name localhost)"},
                        Case{"127.0.0.1", "(no server name)"}}) {
    std::size_t before = sim->Log().size();
    EXPECT_EQ(PingError(Url(c.host, sim->port(), {{"tlsmode", "verify-full"},
                                                  {"tls_ca_file", servers_->files.CaFile()}})),
              "");
    std::string log = sim->Log().substr(before);
    EXPECT_NE(log.find("logged in, TLSv1."), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.host << ": " << log;
  }
}

TEST_F(Tls, AClientCertificateTheServerRequires) {
  const int port = servers_->clientCertRequired->port();
  const auto& client = servers_->client;
  const auto& stranger = servers_->strangerClient;
  std::map<std::string, std::string> base = {{"tlsmode", "verify-full"},
                                             {"tls_ca_file", servers_->files.CaFile()}};
  // The refusal comes as OpenSSL's reason for the server's alert.
  std::string without = PingError(Url("localhost", port, base));
  EXPECT_NE(without.find("certificate required"), std::string::npos) << without;
  auto with = [&](const tlstest::TlsFiles::Pair& pair) {
    auto options = base;
    options["tls_cert_file"] = pair.cert;
    options["tls_key_file"] = pair.key;
    return options;
  };
  EXPECT_EQ(PingError(Url("localhost", port, with(client))), "");
  std::string refused = PingError(Url("localhost", port, with(stranger)));
  EXPECT_NE(refused.find("unknown ca"), std::string::npos) << refused;
  EXPECT_EQ(PingError(Url("localhost", port, {{"tlsmode", "require"},
                                              {"tls_cert_file", client.cert}})),
            "vertica: a client certificate needs both tls_cert_file and tls_key_file");
}

// Certificate rotation: a client certificate and key replaced in place are read again; files
// that no longer parse leave the last good context in use, and the failure is reported.
TEST_F(Tls, ReplacedCertificateFilesAreReadAgain) {
  const int port = servers_->clientCertRequired->port();
  auto copy = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(to, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string cert = servers_->files.Path("rotating.pem");
  const std::string key = servers_->files.Path("rotating.key");
  copy(servers_->strangerClient.cert, cert);
  copy(servers_->strangerClient.key, key);
  const std::string url = Url("localhost", port,
                              {{"tlsmode", "verify-full"},
                               {"tls_ca_file", servers_->files.CaFile()},
                               {"tls_cert_file", cert},
                               {"tls_key_file", key}});
  std::string refused = PingError(url);
  EXPECT_NE(refused.find("unknown ca"), std::string::npos) << refused;

  copy(servers_->client.cert, cert);
  copy(servers_->client.key, key);
  EXPECT_TRUE(WaitUntil([&] { return PingError(url).empty(); }, seconds(15)))
      << "the rotated certificate was never read: " << PingError(url);

  std::mutex mutex;
  std::vector<std::string> reported;
  vertica::tls::SetReloadFailureLogger([&](const std::string& line) {
    std::lock_guard lock(mutex);
    reported.push_back(line);
  });
  servers_->files.Write("rotating.pem", "-----BEGIN CERTIFICATE-----\nhalf written");
  EXPECT_TRUE(WaitUntil(
      [&] {
        (void)PingError(url);
        std::lock_guard lock(mutex);
        return !reported.empty();
      },
      seconds(15)));
  EXPECT_EQ(PingError(url), "") << "the last good context stays";
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(reported.empty());
    EXPECT_NE(reported[0].find("tls_cert_file " + cert), std::string::npos) << reported[0];
  }
  vertica::tls::SetReloadFailureLogger([](const std::string&) {});
}

TEST_F(Tls, CancellingAStreamThroughTlsStopsTheStatementOnTheServer) {
  auto pool = sql::Pool::Open(
      "vertica", Url("localhost", servers_->tlsOnly->port(),
                     {{"tlsmode", "verify-full"}, {"tls_ca_file", servers_->files.CaFile()}}));
  ASSERT_TRUE(pool.has_value());
  const std::string marker = "tls_stream_cancel_marker";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Rows keep coming for minutes unless the statement is cancelled.
  auto rows = pool->Query(ctx, "select g as " + marker +
                                   ", pg_sleep(0.0005) from generate_series(1, 1000000) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  int read = 0;
  while (read < 50 && rows->Next()) ++read;
  ASSERT_EQ(read, 50) << (rows->Err() ? rows->Err().Text() : "the rows ended");
  EXPECT_GE(RunningOnServer(marker), 1);
  cancel();
  bool more = rows->Next();
  if (more) {
    // A row already received may still come; no more than that.
    EXPECT_FALSE(rows->Next());
  }
  ASSERT_TRUE(rows->Err());
  EXPECT_TRUE(rows->Err().Is(core::ContextCanceled())) << rows->Err().Text();
  rows->Close();
  EXPECT_TRUE(WaitUntil([&] { return RunningOnServer(marker) == 0; }, seconds(10)))
      << "the statement still runs: the cancel request did not arrive";
  // The pool goes on with a new TLS session.
  auto after = pool->QueryValue(Context::Background(), "select 1");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  (void)pool->Close();
}

TEST_F(Tls, AMillionRowsThroughTlsInFlatMemory) {
  auto pool = sql::Pool::Open(
      "vertica", Url("127.0.0.1", servers_->tlsOnly->port(),
                     {{"tlsmode", "verify-ca"}, {"tls_ca_file", servers_->files.CaFile()}}));
  ASSERT_TRUE(pool.has_value());
  auto rows = pool->Query(Context::Background(),
                          "select g, 'row number ' || g as label from generate_series(1, 1000000) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  long before = ResidentKiB(), peak = before;
  std::int64_t count = 0, sum = 0;
  while (rows->Next()) {
    ++count;
    auto v = rows->Get(0);
    if (v && v->As<std::int64_t>()) sum += *v->As<std::int64_t>();
    if (count % 50000 == 0) peak = std::max(peak, ResidentKiB());
  }
  ASSERT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_EQ(count, 1000000);
  EXPECT_EQ(sum, std::int64_t{1000000} * 1000001 / 2);
  // About 30 MB of rows went by; the reader holds a few of them at a time.
  EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
  (void)pool->Close();
}

TEST_F(Tls, WritingToAServerThatWentAwayFailsWithoutASignal) {
  // The test process keeps SIGPIPE's default action: a signal would end it.
  std::string error;
  auto sim = simtest::SimProcess::Start(
      {"--tls-cert", servers_->local.cert, "--tls-key", servers_->local.key}, &error);
  ASSERT_NE(sim, nullptr) << error;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(sim->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char sslRequest[] = {0, 0, 0, 8, 0x04, static_cast<char>(0xD2), 0x16, 0x2F};
  ASSERT_EQ(::send(fd, sslRequest, sizeof sslRequest, 0), 8);
  char answer = 0;
  ASSERT_EQ(::recv(fd, &answer, 1, 0), 1);
  ASSERT_EQ(answer, 'S');
  auto context = vertica::tls::ClientContext({vertica::tls::Mode::kRequire, "", "", ""});
  ASSERT_TRUE(context.has_value());
  auto channel = vertica::tls::Channel::Create(*context, fd, vertica::tls::Mode::kRequire, "127.0.0.1");
  ASSERT_TRUE(channel.has_value());
  ASSERT_EQ((*channel)->Handshake(), vertica::tls::Step::kDone) << (*channel)->Failure();

  sim.reset();  // the server ends; its side of the socket is closed
  std::string block(1024, 'x');
  vertica::tls::Step step = vertica::tls::Step::kDone;
  for (int i = 0; i < 50 && step == vertica::tls::Step::kDone; ++i) {
    std::size_t done = 0;
    step = (*channel)->Write(block.data(), block.size(), &done);
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(step == vertica::tls::Step::kFailed || step == vertica::tls::Step::kClosed);
  channel->reset();
  ::close(fd);
}

}  // namespace
