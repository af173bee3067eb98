// Database sessions kept between requests, against the Vertica-protocol test server and the
// PostgreSQL behind it (sessions counted in pg_stat_activity): one session per identity,
// what may go back to the pool and what is closed, a session the server ends while idle, the
// caps, the timers, and reuse off leaving nothing behind. Skipped without the test servers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "connector/connect.h"
#include "connector/session_metrics.h"
#include "connector/test_server.h"
#include "connector/use_case.h"
#include "core/context.h"
#include "http/service_error.h"
#include "logging/recording_logger.h"
#include "metrics/registry.h"
#include "sql/session_pool.h"
#include "sqlbuild/dialect.h"
#include "vertica/driver.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using core::Context;

// What the pool reported.
struct Counts final : sql::SessionEvents {
  // Atomic because some tests run requests on several threads at once. The length of a wait is
  // dropped; only its occurrence is counted.
  std::atomic<int> opened{0}, reused{0}, waited{0}, failed{0};
  void Opened() override { ++opened; }
  void Reused() override { ++reused; }
  void Waited(std::chrono::nanoseconds) override { ++waited; }
  void ConnectFailed(const core::Error&) override { ++failed; }
};

// The idle time-out turns reuse on; default options leave it off. Thirty seconds is longer than
// the tests wait for sessions to close, so an idle session that disappears in that time was not
// ended by this timer.
sql::SessionPoolOptions ReuseOn() {
  sql::SessionPoolOptions o;
  o.idleTimeout = 30s;
  return o;
}

// UseCase builds the chain of pool, service and use case and has to run before GetRows or Hold,
// which dereference it. The effect of a request is read in three places: the events in counts, the
// pool's own Idle and InUse, and the sessions the server sees.
class SessionReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    vertica::RegisterDriver();
    sqlbuild::RegisterDialect("vertica");
    // Sessions of earlier tests end asynchronously on the server.
    ASSERT_TRUE(Eventually([&] { return ServerSessions() == 0; }, 10s)) << ServerSessions();
  }
  // This also runs after a skip, when no pool was made, hence the check. Closing the pool ends its
  // idle sessions, so the next test's wait for zero can succeed.
  void TearDown() override {
    if (sessions) sessions->Close();
  }

  // A use case over a session pool of its own, counted.
  plugin_use_case::useCase& UseCase(sql::SessionPoolOptions options = ReuseOn()) {
    // Every call starts with new counters and a new pool, so numbers from an earlier case in the
    // same test do not carry over. Cases that need the old sessions gone close the old pool first.
    counts = std::make_shared<Counts>();
    sessions = std::make_shared<sql::SessionPool>(options, counts);
    service = std::make_shared<plugin_service::pluginService>(log, 20s,
                                                              plugin_service::ConnectOptions{},
                                                              sessions);
    useCase.emplace(service, log);
    return *useCase;
  }

  // The default statement has a single row, hence a Total of 1. One call takes one session, on
  // which it reads both the page and the count.
  core::Result<plugin::GetRowsResponse> GetRows(const ConnectFieldsSpec& fields = {},
                                                const std::string& sql = "select 1 as one") {
    return useCase->GetRows(Context(),
                            plugin::GetRowsRequest{fields.Fields(), SqlField(sql), 10, 0, "", {}});
  }

  // A request's pool as the connector makes it, holding its session until closed.
  sql::Pool Hold(const ConnectFieldsSpec& fields = {}, const Context& ctx = Context()) {
    // The session counts as in use until Close is called on the returned pool. Several held at
    // once therefore need several sessions, which is how the cap tests fill the pool.
    auto pool = service->Connect(ctx, fields.Fields());
    EXPECT_TRUE(pool.has_value()) << pool.error().Text();
    return *pool;
  }

  logging::RecordingLogger log;
  std::shared_ptr<Counts> counts;
  std::shared_ptr<sql::SessionPool> sessions;
  std::shared_ptr<plugin_service::pluginService> service;
  std::optional<plugin_use_case::useCase> useCase;
};

TEST_F(SessionReuse, OneSessionPerIdentityAndAWrongPasswordIsStillRefused) {
  UseCase();
  for (int i = 0; i < 10; ++i) {
    auto rows = GetRows();
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(rows->Total, 1);
  }
  // The first request opens the session and the nine after it reuse it.
  EXPECT_EQ(counts->opened, 1);
  EXPECT_EQ(counts->reused, 9);
  EXPECT_EQ(ServerSessions(), 1);

  // Every other identity opens its own session, once.
  ConnectFieldsSpec otherLogin, otherHost;
  otherLogin.login = Env("DV_TEST_VERTICA_MD5_USER");
  otherLogin.password = Env("DV_TEST_VERTICA_MD5_PASSWORD");
  otherHost.host = "localhost";
  int opened = counts->opened;
  for (const auto* fields : {&otherLogin, &otherHost}) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(GetRows(*fields).has_value()) << fields->login;
    // Two requests but one step of the counter: the second finds the session of the first.
    EXPECT_EQ(counts->opened, ++opened) << fields->login << "@" << fields->host;
  }
  EXPECT_EQ(ServerSessions(), 3);
  EXPECT_EQ(sessions->Idle(), 3u);

  // A different password or database is another identity: a login of its own, refused.
  ConnectFieldsSpec wrongPassword, otherDatabase;
  wrongPassword.password = "not-the-password";
  otherDatabase.database = "no_such_db";
  // Each identity is tried by GetRows and by CheckConnection, which makes the four failures
  // counted below. The idle sessions of the right identity must not answer for them.
  for (const auto* fields : {&wrongPassword, &otherDatabase}) {
    auto rows = GetRows(*fields);
    ASSERT_FALSE(rows.has_value());
    const http::ServiceError* se = http::FindServiceError(rows.error());
    ASSERT_NE(se, nullptr) << rows.error().Text();
    EXPECT_EQ(se->Message, "connect failed");
    EXPECT_TRUE(useCase->CheckConnection(Context(), plugin::ConnectRequest{fields->Fields()}));
  }
  EXPECT_EQ(counts->failed, 4);
  // The check always logs in anew, and leaves its session to the pool.
  int before = counts->opened;
  // CheckConnection returns an error or nothing, so false means success. An idle session for these
  // fields exists, yet a new one is opened; with the three before it, four are now on the server.
  EXPECT_FALSE(useCase->CheckConnection(Context(), plugin::ConnectRequest{ConnectFieldsSpec().Fields()}));
  EXPECT_EQ(counts->opened, before + 1);
  EXPECT_EQ(ServerSessions(), 4);
}

// Each case leaves its request's session in some state; only clean ones go back.
TEST_F(SessionReuse, OnlyACleanSessionGoesBack) {
  struct Case {
    const char* what;
    std::function<void(const sql::Pool&)> run;
    bool kept;
  };
  const Context ctx = Context();
  auto readAll = [&](const sql::Pool& pool, const std::string& q) {
    auto rows = pool.Query(ctx, q);
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    while (rows->Next()) {
    }
  };
  // A failed statement alone does not spoil a session: outside a transaction it is kept, inside
  // one it is closed, because the transaction would still be open for the next request. Unread
  // rows or a cancelled statement also mean closing, since their remains could reach the next
  // user.
  const Case cases[] = {
      {"a result read to its end", [&](const sql::Pool& p) { readAll(p, "select 1"); }, true},
      {"bad SQL outside a transaction",
       [&](const sql::Pool& p) { EXPECT_FALSE(p.Query(ctx, "select * from no_such_table")); }, true},
      {"a result left mid-stream",
       [&](const sql::Pool& p) {
         auto rows = p.Query(ctx, "select g from generate_series(1, 200000) g");
         ASSERT_TRUE(rows.has_value());
         ASSERT_TRUE(rows->Next());
       },
       false},
      {"a transaction left open", [&](const sql::Pool& p) { readAll(p, "begin"); }, false},
      {"an error inside a transaction",
       [&](const sql::Pool& p) {
         readAll(p, "begin");
         EXPECT_FALSE(p.Query(ctx, "select 1/0"));
       },
       false},
      {"a cancelled statement",
       [&](const sql::Pool& p) {
         auto [short_, cancel] = Context::WithTimeout(ctx, 200ms);
         auto rows = p.Query(short_, "select pg_sleep(5)");
         // The time-out may show in Query or in the first Next, so both are allowed and neither
         // result is checked.
         if (rows) (void)rows->Next();
       },
       false},
  };
  UseCase();
  for (const auto& c : cases) {
    {
      sql::Pool pool = Hold();
      c.run(pool);
      (void)pool.Close();
    }
    EXPECT_EQ(sessions->Idle(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(sessions->InUse(), 0u) << c.what;
    EXPECT_TRUE(Eventually([&] { return ServerSessions() == (c.kept ? 1 : 0); })) << c.what;
    sessions->Close();  // the next case starts without idle sessions
    UseCase();
  }
}

TEST_F(SessionReuse, AnEndedLoadDataClosesItsSession) {
  UseCase();
  // Cancelled while its statement runs, and the client gone after the first chunk.
  for (bool afterFirstChunk : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    // Both statements outlast the test's part in them: one sleeps 30 seconds, the other has
    // 500,000 rows of which only the first chunk is received.
    std::string sql = afterFirstChunk ? "select g from generate_series(1, 500000) g"
                                      : "select pg_sleep(30) as s";
    auto streams = useCase->LoadData(
        ctx, plugin::LoadDataRequest{ConnectFieldsSpec().Fields(), SqlField(sql), std::nullopt, 10});
    if (afterFirstChunk) {
      ASSERT_TRUE(streams.Chunks->Receive(ctx).has_value());
    } else {
      // Waiting until the statement runs on the server makes sure the cancel meets a running
      // statement and not the login.
      ASSERT_TRUE(Eventually([&] { return RunningStatements("pg_sleep(30)") == 1; }));
    }
    cancel();
    // The load winds down in the background after the cancel, so the release is waited for. None
    // in use and none idle then means that the session was closed, not returned.
    EXPECT_TRUE(Eventually([&] { return sessions->InUse() == 0; }, 10s)) << afterFirstChunk;
    EXPECT_EQ(sessions->Idle(), 0u) << afterFirstChunk;
    EXPECT_TRUE(Eventually([&] { return ServerSessions() == 0; }, 10s)) << afterFirstChunk;
  }
}

TEST_F(SessionReuse, ASessionTheServerEndedWhileIdleIsReplaced) {
  UseCase();
  ASSERT_TRUE(GetRows().has_value());
  ASSERT_EQ(sessions->Idle(), 1u);
  // The application_name carries this process's id, so sessions of other clients are left alone;
  // the count of 1 confirms that just the idle session was hit.
  ASSERT_EQ(PgCount("select count(pg_terminate_backend(pid)) from pg_stat_activity where "
                    "application_name = 'vsim client " + std::to_string(::getpid()) + "'"),
            1);
  // Termination is asynchronous; without this wait the next request might still meet a live
  // session.
  ASSERT_TRUE(Eventually([&] { return ServerSessions() == 0; }));
  auto rows = GetRows();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Two logins, the first and the replacement. The dead session is not counted as reused, and the
  // caller sees no error.
  EXPECT_EQ(counts->opened, 2);
  EXPECT_EQ(counts->reused, 0);
  EXPECT_EQ(ServerSessions(), 1);
}

TEST_F(SessionReuse, IdleCapsKeepWhatTheyShould) {
  struct Case {
    const char* what;
    std::int64_t maxIdle, maxIdleTotal;
    int held;
    std::size_t keptIdle;
  };
  // Four sessions held against a cap of 2 leave 2; a cap of 0 leaves none; with 10 per identity
  // but 3 in all, the total decides and 3 of 4 stay.
  const Case cases[] = {
      {"per identity", 2, 256, 4, 2},
      {"no reuse (max_idle 0)", 0, 256, 2, 0},
      {"process-wide", 10, 3, 4, 3},
  };
  for (const auto& c : cases) {
    auto options = ReuseOn();
    options.maxIdlePerIdentity = c.maxIdle;
    options.maxIdleTotal = c.maxIdleTotal;
    UseCase(options);
    {
      // Held at the same time, so that each Hold needs a session of its own.
      std::vector<sql::Pool> held;
      for (int i = 0; i < c.held; ++i) held.push_back(Hold());
      EXPECT_EQ(ServerSessions(), c.held) << c.what;
      for (auto& p : held) (void)p.Close();
    }
    EXPECT_EQ(sessions->Idle(), c.keptIdle) << c.what;
    EXPECT_TRUE(Eventually([&] { return ServerSessions() == static_cast<long>(c.keptIdle); }))
        << c.what;
    sessions->Close();
    ASSERT_TRUE(Eventually([&] { return ServerSessions() == 0; }));
  }

  // Over all identities the least recently used goes first.
  auto options = ReuseOn();
  options.maxIdleTotal = 2;
  UseCase(options);
  ConnectFieldsSpec second, third;
  second.host = "localhost";
  third.login = Env("DV_TEST_VERTICA_MD5_USER");
  third.password = Env("DV_TEST_VERTICA_MD5_PASSWORD");
  ConnectFieldsSpec first;
  // Used in this order, the third session to come back exceeds the total of 2, and the first
  // identity's is closed.
  for (const auto* fields : {&first, &second, &third}) {
    ASSERT_TRUE(GetRows(*fields).has_value());
  }
  EXPECT_EQ(sessions->Idle(), 2u);
  int opened = counts->opened;
  ASSERT_TRUE(GetRows(third).has_value());
  EXPECT_EQ(counts->opened, opened) << "the most recent one stays";
  ASSERT_TRUE(GetRows(ConnectFieldsSpec()).has_value());
  EXPECT_EQ(counts->opened, opened + 1) << "the least recent one was closed";
}

TEST_F(SessionReuse, AtTheOpenCapARequestWaitsUntilASessionComesBackOrItsContextEnds) {
  UseCase();  // max_opened 10
  std::vector<sql::Pool> held;
  // Ten is the default open cap per identity, so the next request finds nothing idle and may not
  // open another.
  for (int i = 0; i < 10; ++i) held.push_back(Hold());
  EXPECT_EQ(sessions->InUse(), 10u);

  // The 11th waits; its time-out ends the wait with the usual answer.
  auto [shortCtx, cancel] = Context::WithTimeout(Context(), 300ms);
  auto late = service->Connect(shortCtx, ConnectFieldsSpec().Fields());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(core::ContextDeadlineExceeded())) << late.error().Text();

  // Another 11th runs as soon as one comes back, on that very session.
  auto eleventh = std::async(std::launch::async, [&] { return GetRows(); });
  ASSERT_TRUE(Eventually([&] { return sessions->Waiting() == 1; }));
  // Checked once the pool reports a waiter, so the request is known to be queued before a session
  // is given back.
  EXPECT_EQ(eleventh.wait_for(0s), std::future_status::timeout);
  (void)held.back().Close();
  held.pop_back();
  ASSERT_EQ(eleventh.wait_for(20s), std::future_status::ready);
  auto rows = eleventh.get();
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Still ten logins: the waiting request was given the returned session rather than a new one.
  EXPECT_EQ(counts->opened, 10);
  EXPECT_GE(counts->waited, 1);
  EXPECT_EQ(ServerSessions(), 10);
  for (auto& p : held) (void)p.Close();
}

TEST_F(SessionReuse, ACapOfOneCannotDeadlockGetRows) {
  auto options = ReuseOn();
  // With one session allowed, a GetRows that kept its session and asked for a second to count the
  // rows would wait for itself.
  options.maxOpenPerIdentity = 1;
  UseCase(options);
  std::vector<std::future<core::Result<plugin::GetRowsResponse>>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::async(std::launch::async, [&] {
      return GetRows({}, "select g from generate_series(1, 50) g");
    }));
  }
  for (auto& r : running) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready) << "deadlocked";
    auto rows = r.get();
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_EQ(rows->Total, 50);
  }
  EXPECT_EQ(counts->opened, 1);
  EXPECT_EQ(ServerSessions(), 1);
}

TEST_F(SessionReuse, TimersCloseIdleAndOldSessions) {
  struct Case {
    const char* what;
    std::chrono::seconds idleTimeout, maxLifetime;
  };
  // In each case the other timer is too long to matter: 1800 seconds of lifetime in the first, 30
  // idle seconds in the second, against a wait of 15.
  for (const Case& c : {Case{"idle time-out", 1s, 1800s}, Case{"lifetime", 30s, 1s}}) {
    auto options = ReuseOn();
    options.idleTimeout = c.idleTimeout;
    options.maxLifetime = c.maxLifetime;
    UseCase(options);
    ASSERT_TRUE(GetRows().has_value());
    EXPECT_EQ(ServerSessions(), 1) << c.what;
    // Back to where the sessions started, without any request.
    EXPECT_TRUE(Eventually([&] { return sessions->Idle() == 0 && ServerSessions() == 0; }, 15s))
        << c.what;
  }
}

TEST_F(SessionReuse, WithReuseOffEveryRequestLogsInOnceAndLeavesNothing) {
  UseCase(sql::SessionPoolOptions{});
  ASSERT_TRUE(GetRows().has_value());
  EXPECT_EQ(counts->opened, 1) << "page and count on the session that answered the ping";
  ASSERT_TRUE(useCase->TableList(Context(), plugin::TableListRequest{ConnectFieldsSpec().Fields(), "", 0, 10})
                  .has_value());
  ASSERT_TRUE(useCase->GetColumns(Context(), plugin::GetColumnsRequest{ConnectFieldsSpec().Fields(),
                                                                       SqlField("select 1 as a")})
                  .has_value());
  EXPECT_FALSE(useCase->CheckConnection(Context(), plugin::ConnectRequest{ConnectFieldsSpec().Fields()}));
  // One login for each of the four requests: GetRows, TableList, GetColumns and CheckConnection.
  EXPECT_EQ(counts->opened, 4);
  EXPECT_EQ(counts->reused, 0);
  EXPECT_EQ(sessions->Idle(), 0u);
  EXPECT_TRUE(Eventually([&] { return ServerSessions() == 0; }));

  // A silent first node costs its time-out once, not once per statement.
  ConnectFieldsSpec silentFirst;
  silentFirst.host = "127.0.0.1:" + Env("DV_TEST_VERTICA_SILENT_PORT") + ",127.0.0.1";
  plugin_service::ConnectOptions oneSecond;
  oneSecond.nodeConnectTimeout = 1s;
  // Built over the same session pool, so the counters go on from 4. The login on the second node
  // makes 5; the silent node adds nothing.
  service = std::make_shared<plugin_service::pluginService>(log, 20s, oneSecond, sessions);
  useCase.emplace(service, log);
  ASSERT_TRUE(GetRows(silentFirst).has_value());
  EXPECT_EQ(counts->opened, 5);
}

TEST_F(SessionReuse, StopClosesTheIdleSessionsAndLaterReturns) {
  UseCase();
  // Held across the Close below, to show that a session returned afterwards is closed too. It also
  // forces GetRows to open a second one.
  sql::Pool busy = Hold();
  ASSERT_TRUE(GetRows().has_value());
  EXPECT_EQ(ServerSessions(), 2);
  EXPECT_EQ(sessions->Idle(), 1u);
  sessions->Close();
  EXPECT_EQ(sessions->Idle(), 0u);
  (void)busy.Close();
  EXPECT_TRUE(Eventually([&] { return ServerSessions() == 0; }));
  auto rows = GetRows();
  EXPECT_FALSE(rows.has_value());
}

TEST_F(SessionReuse, TheSessionSeriesCount) {
  auto options = ReuseOn();
  // This pool reports to the metrics instead of Counts, so it is put together by hand and counts
  // stays null in this test.
  sessions = std::make_shared<sql::SessionPool>(options, connector::SessionMetrics());
  service = std::make_shared<plugin_service::pluginService>(log, 20s, plugin_service::ConnectOptions{},
                                                            sessions);
  useCase.emplace(service, log);
  // Finds the first series of the family that has a label with the given value, or the first one
  // when no label is given. A histogram yields its number of observations. A missing family or
  // label gives -1, so the check for at least 0 at the end shows that the wait series exists.
  auto value = [](const std::string& family, const std::string& label = "") {
    auto families = metrics::DefaultGatherer()->Gather();
    if (!families) return -1.0;
    for (const auto& f : *families) {
      if (f.name != family) continue;
      for (const auto& m : f.metrics) {
        bool match = label.empty();
        for (const auto& l : m.labels) match = match || l.value == label;
        if (match) return f.type == metrics::MetricType::kHistogram ? double(m.count) : m.value;
      }
    }
    return -1.0;
  };
  // The registry outlives a test and may hold numbers from earlier ones, so counters are compared
  // with their values at the start.
  double opened = value("database_sessions_opened_total"), reused = value("database_sessions_reused_total");
  double loginFailures = value("database_connect_failures_total", "login");
  ASSERT_TRUE(GetRows().has_value());
  ASSERT_TRUE(GetRows().has_value());
  ConnectFieldsSpec wrong;
  wrong.password = "wrong";
  ASSERT_FALSE(GetRows(wrong).has_value());
  EXPECT_EQ(value("database_sessions_opened_total"), opened + 1);
  EXPECT_EQ(value("database_sessions_reused_total"), reused + 1);
  EXPECT_EQ(value("database_sessions", "idle"), 1);
  EXPECT_EQ(value("database_sessions", "in_use"), 0);
  EXPECT_EQ(value("database_connect_failures_total", "login"), loginFailures + 1);
  EXPECT_GE(value("database_session_wait_seconds"), 0);
}

}  // namespace
