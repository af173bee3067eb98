// Shared sessions over the driver, against scripted servers: what makes an identity, a session
// the server gave up while idle (noticed without a round trip, or at its first statement, which
// then runs once more on a new session).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "sql/pool.h"
#include "sql/session_pool.h"
#include "vertica/driver.h"
#include "vertica/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using vertica::testing::Peer;
using vertica::testing::ScriptedServer;
using vertica::testing::WireBytes;

struct Counts final : sql::SessionEvents {
  std::atomic<int> opened{0}, reused{0};
  void Opened() override { ++opened; }
  void Reused() override { ++reused; }
};

sql::SessionPoolOptions ReuseOn() {
  sql::SessionPoolOptions o;
  o.idleTimeout = 30s;
  return o;
}

TEST(SessionIdentity, EverythingThatReachesTheServerCounts) {
  sql::SessionPool pool(ReuseOn());
  const std::string base = "vertica://u:secret@db1:5433/vdb?tlsmode=require";
  const std::vector<std::string> others = {
      "vertica://u:Secret@db1:5433/vdb?tlsmode=require",  // password
      "vertica://v:secret@db1:5433/vdb?tlsmode=require",  // login
      "vertica://u:secret@db2:5433/vdb?tlsmode=require",  // host
      "vertica://u:secret@db1:5434/vdb?tlsmode=require",  // port
      "vertica://u:secret@db1:5433/vdc?tlsmode=require",  // database
      "vertica://u:secret@db1:5433/vdb?tlsmode=verify-full",  // an option
      "vertica://u:secret@db1:5433/vdb",
  };
  const std::string id = pool.Identity("vertica", base);
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find("secret"), std::string::npos);
  EXPECT_EQ(pool.Identity("vertica", base), id);
  std::set<std::string> seen = {id};
  for (const auto& dsn : others) EXPECT_TRUE(seen.insert(pool.Identity("vertica", dsn)).second) << dsn;
  EXPECT_NE(pool.Identity("other", base), id);
  // Keyed: another process (another pool) files the same DSN under another name.
  EXPECT_NE(sql::SessionPool(ReuseOn()).Identity("vertica", base), id);
}

// Logs in, answers `queries` statements with one row, and then whatever `then` does.
std::function<void(Peer&)> Session(int queries, std::function<void(Peer&)> then) {
  return [queries, then](Peer& peer) {
    peer.AcceptLogin();
    for (int i = 0; i < queries; ++i) {
      EXPECT_EQ(peer.Read().first, 'Q');
      peer.SendRows({{"one", 6}}, {"1"});
    }
    then(peer);
  };
}

// A request's pool over the shared sessions; its first statement's value.
std::string RunRequest(const std::string& url, const std::shared_ptr<sql::SessionPool>& sessions,
                       bool* reused = nullptr) {
  sql::PoolOptions options;
  options.Sessions = sessions;
  options.OneLogin = true;
  auto pool = sql::Pool::Open("vertica", url, options);
  auto ready = pool->Reserve(core::Context::Background(), false);
  if (!ready) return ready.error().Text();
  if (reused) *reused = *ready;
  auto value = pool->QueryValue(core::Context::Background(), "select 1");
  (void)pool->Close();
  if (!value) return value.error().Text();
  return value->DebugString();
}

TEST(SharedSessions, AnIdleSessionTheServerSpokeOnIsDroppedWithoutARoundTrip) {
  vertica::RegisterDriver();
  std::promise<void> spoke;
  std::atomic<bool> queriedAgain{false};
  ScriptedServer server({Session(1,
                                 [&](Peer& peer) {
                                   // Unasked, while the session is idle: the server's goodbye.
                                   peer.Send('E', WireBytes().U8('S').Str("FATAL").U8('M').Str(
                                                      "terminating connection").U8(0));
                                   spoke.set_value();
                                   queriedAgain = peer.Read().first == 'Q';
                                 }),
                         Session(1, [](Peer& peer) { peer.Read(); })});
  auto counts = std::make_shared<Counts>();
  auto sessions = std::make_shared<sql::SessionPool>(ReuseOn(), counts);
  ASSERT_EQ(RunRequest(server.Url(), sessions), "1");
  spoke.get_future().wait();
  bool reused = true;
  EXPECT_EQ(RunRequest(server.Url(), sessions, &reused), "1");
  EXPECT_FALSE(reused);
  EXPECT_FALSE(queriedAgain) << "a statement was sent on the dropped session";
  EXPECT_EQ(counts->opened, 2);
  EXPECT_EQ(counts->reused, 0);
  sessions->Close();
}

TEST(SharedSessions, AFirstStatementThatMeetsADeadSessionRunsOnceMoreOnANewOne) {
  vertica::RegisterDriver();
  // The first session hangs up when its next statement arrives: nothing showed while idle.
  ScriptedServer server({Session(1, [](Peer& peer) { EXPECT_EQ(peer.Read().first, 'Q'); }),
                         Session(1, [](Peer& peer) { peer.Read(); })});
  auto counts = std::make_shared<Counts>();
  auto sessions = std::make_shared<sql::SessionPool>(ReuseOn(), counts);
  ASSERT_EQ(RunRequest(server.Url(), sessions), "1");
  bool reused = false;
  EXPECT_EQ(RunRequest(server.Url(), sessions, &reused), "1");
  EXPECT_TRUE(reused);
  EXPECT_EQ(counts->opened, 2);
  EXPECT_EQ(counts->reused, 1);
  sessions->Close();
}

TEST(SharedSessions, AServerErrorOnAReusedSessionIsNotRunAgain) {
  vertica::RegisterDriver();
  std::atomic<int> statements{0};
  std::atomic<bool> secondLogin{false};
  ScriptedServer server({Session(1,
                                 [&](Peer& peer) {
                                   EXPECT_EQ(peer.Read().first, 'Q');
                                   ++statements;
                                   peer.Send('E', WireBytes().U8('S').Str("ERROR").U8('C').Str(
                                                      "42601").U8('M').Str("syntax").U8(0));
                                   peer.Send('Z', WireBytes().U8('I'));
                                   peer.Read();
                                 }),
                         Session(1, [&](Peer& peer) {
                           secondLogin = true;
                           peer.Read();
                         })});
  auto sessions = std::make_shared<sql::SessionPool>(ReuseOn());
  ASSERT_EQ(RunRequest(server.Url(), sessions), "1");
  EXPECT_NE(RunRequest(server.Url(), sessions).find("syntax"), std::string::npos);
  EXPECT_EQ(statements, 1);
  EXPECT_FALSE(secondLogin);
  sessions->Close();
}

}  // namespace
