// The driver against the Vertica-protocol test server (scripts/test-env up). Skipped when the
// servers are not running.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "sql/pool.h"
#include "vertica/connection.h"
#include "vertica/driver.h"
#include "vertica/sim_process.h"

namespace sql {
// Checks the driver end to end against a running server: logins, type decoding, bound parameters,
// errors, cancellation, streaming and session zones. The fixture reads the server's address from
// the environment, registers the driver and builds DSNs; its tests then mostly go through a pool
// and read rows until Next returns false, after which Err tells an end from a failure. Some of
// them also ask the PostgreSQL behind the server whether a statement is still running. The last
// test starts a simulator of its own and uses a Connection directly. PrintTo is the hook by which
// GoogleTest shows a Value in a failed comparison, found because it lives in the namespace of
// Value.
void PrintTo(const Value& v, std::ostream* os) { *os << v.DebugString(); }
}  // namespace sql

namespace {

using namespace std::chrono;
using core::Context;

// An unset variable gives an empty string, so callers test for empty; building a std::string from
// the null pointer would be undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Escaped the way DSNs are written: query-component escaping, blank as "+".
std::string Escape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below needs an index from 0 to 15. Characters of several bytes are escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // The high and the low four bits each give one hex digit: "@" is 0x40 and becomes %40, so it
      // cannot be taken for the end of the password in the DSN.
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Holds the server's address for the tests. GoogleTest makes a new fixture object for each test,
// so nothing stored here passes from one to the next.
class VerticaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = Env("DV_TEST_VERTICA_HOST");
    port_ = Env("DV_TEST_VERTICA_PORT");
    database_ = Env("DV_TEST_VERTICA_DATABASE");
    // Skipping in SetUp keeps the test body from running at all. Host and port decide; the
    // database name may be empty.
    if (host_.empty() || port_.empty()) {
      GTEST_SKIP() << "DV_TEST_VERTICA_HOST/PORT not set: run scripts/test-env up and source "
                      "build/test-env/env.sh";
    }
    // Runs before each test that is not skipped, so registration is repeated within one process.
    vertica::RegisterDriver();
  }

  // User, password and database are escaped because they may hold characters with a meaning in the
  // DSN; host and port go in unchanged. The optional arguments replace one part of the address,
  // such as the port of another listener.
  std::string Dsn(std::string_view user, std::string_view password,
                  std::optional<std::string> database = std::nullopt,
                  std::optional<std::string> port = std::nullopt) const {
    return "vertica://" + Escape(user) + ":" + Escape(password) + "@" + host_ + ":" +
           port.value_or(port_) + "/" + Escape(database.value_or(database_));
  }
  std::string AdminDsn() const {
    return Dsn(Env("DV_TEST_VERTICA_USER"), Env("DV_TEST_VERTICA_PASSWORD"));
  }
  // Each call opens a separate pool, so the connection counts checked in one test do not include
  // those of another.
  sql::Pool AdminPool() const {
    auto pool = sql::Pool::Open("vertica", AdminDsn());
    EXPECT_TRUE(pool.has_value());
    return *pool;
  }

  std::string host_, port_, database_;
};

// Reads every row; returns the values of each row.
std::vector<std::vector<sql::Value>> ReadAll(sql::Rows& rows) {
  std::vector<std::vector<sql::Value>> out;
  // Next returns false both at the end and on a failure, which is why Err is checked after the
  // loop.
  while (rows.Next()) {
    auto values = rows.Values();
    EXPECT_TRUE(values.has_value()) << values.error().Text();
    // A row that cannot be decoded is reported and left out, so the row count seen by the caller
    // shows the loss as well.
    if (values) out.push_back(std::move(*values));
  }
  EXPECT_FALSE(rows.Err()) << rows.Err().Text();
  return out;
}

// Three users log in with the right password and then fail with a wrong or empty one or under an
// unknown name. All failures must look alike to the caller: FATAL, code 2248, state 28000.
TEST_F(VerticaServer, EachLoginMethodAndItsFailures) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {"dbadmin", "dbpass", true}, {"md5user", "md5pass", true}, {"plainuser", "plainpass", true},
      {"dbadmin", "wrong", false}, {"md5user", "wrong", false},  {"plainuser", "", false},
      {"nosuchuser", "x", false},
  };
  for (const auto& c : cases) {
    auto pool = sql::Pool::Open("vertica", Dsn(c.user, c.password));
    // Open succeeds for the wrong passwords too, since it does not log in; the ping is the first
    // call that has to reach the server.
    ASSERT_TRUE(pool.has_value());
    // The limit covers both the ping and the query, so a login that stalls fails the case instead
    // of hanging the run.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
    auto ping = pool->Ping(ctx);
    EXPECT_EQ(ping.has_value(), c.ok) << c.user << ": " << (ping ? "" : ping.error().Text());
    if (c.ok) {
      auto one = pool->QueryValue(ctx, "select 1");
      ASSERT_TRUE(one.has_value()) << one.error().Text();
      EXPECT_EQ(*one, sql::Value(1));
    } else if (!ping) {
      const auto* rec = ping.error().Find<sql::ServerError>();
      ASSERT_NE(rec, nullptr) << ping.error().Text();
      EXPECT_EQ(rec->Severity, "FATAL");
      EXPECT_EQ(rec->ErrorCode, "2248");
      EXPECT_EQ(rec->SQLState, "28000");
      EXPECT_EQ(
          ping.error().Text().rfind("FATAL 2248: [28000] Authentication failed for username", 0),
          0u)
          << ping.error().Text();
    }
    // A refused login must not leave a connection counted in the pool.
    EXPECT_EQ(pool->OpenConnections(), c.ok ? 1u : 0u);
    ASSERT_TRUE(pool->Close().has_value());
    EXPECT_EQ(pool->OpenConnections(), 0u);
  }
}

// The credentials are right here, so the failure is about the database, and the server's message
// has to name it.
TEST_F(VerticaServer, UnknownDatabaseIsAServerError) {
  auto pool = sql::Pool::Open("vertica", Dsn("dbadmin", "dbpass", "no_such_database"));
  ASSERT_TRUE(pool.has_value());
  auto ping = pool->Ping(Context::Background());
  ASSERT_FALSE(ping.has_value());
  const auto* rec = ping.error().Find<sql::ServerError>();
  ASSERT_NE(rec, nullptr) << ping.error().Text();
  EXPECT_EQ(rec->Severity, "FATAL");
  EXPECT_NE(rec->Message.find("no_such_database"), std::string::npos) << rec->Message;
}

TEST_F(VerticaServer, ClosedPortIsANetworkError) {
  // Port 1 is expected to have no listener, so the system refuses the connection before any
  // protocol message is exchanged.
  auto pool = sql::Pool::Open("vertica", Dsn("dbadmin", "dbpass", std::nullopt, "1"));
  auto ping = pool->Ping(Context::Background());
  ASSERT_FALSE(ping.has_value());
  // No server answered, so there must be no ServerError in the chain; callers can tell the two
  // kinds of failure apart by this.
  EXPECT_EQ(ping.error().Find<sql::ServerError>(), nullptr);
  EXPECT_NE(ping.error().Text().find("refused"), std::string::npos) << ping.error().Text();
}

TEST_F(VerticaServer, EveryTypeAndNull) {
  sql::Pool pool = AdminPool();
  Context ctx;
  // The expected values depend on the session's offset, which differs between environments, so it
  // is asked from the server first.
  auto offsetValue = pool.QueryValue(ctx, "select now()::timestamptz");
  ASSERT_TRUE(offsetValue.has_value()) << offsetValue.error().Text();
  const seconds session = offsetValue->As<sql::DateTime>()->offset;

  // Pairs an expression with the type name and the decoded value it must give. With a session at
  // +02:00, the TIMESTAMP 10:20:30.5 is expected as 08:20:30.5 UTC, while the TIMESTAMPTZ written
  // with +00 keeps 10:20:30.5 UTC and takes over only the offset. The TIMETZ keeps its own +03,
  // which makes it 07:20:30.5 UTC.
  struct Case {
    const char* expr;
    const char* typeName;
    sql::Value want;
  };
  const sys_days may1 = 2024y / 5 / 1;
  // A time without a date is placed on 1 January of year 0, so that it fits the same DateTime
  // type.
  const sys_days year0 = year(0) / 1 / 1;
  const microseconds clock = hours(10) + minutes(20) + seconds(30) + milliseconds(500);
  // The bigint is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating
  // point would show. The binary value contains a zero byte, a byte above 127 and a backslash, and
  // is built with an explicit length because of the zero byte.
  std::vector<Case> cases = {
      {"true", "BOOL", true},
      {"42::int", "INT", 42},
      {"-9007199254740993::bigint", "INT", std::int64_t{-9007199254740993}},
      {"1.5::float", "FLOAT", 1.5},
      {"15.40::numeric(6,2)", "NUMERIC", 15.4},
      {"'ab'::char(4)", "CHAR", "ab  "},
      {"'it''s'::varchar(10)", "VARCHAR", "it's"},
      {"'2024-05-01'::date", "DATE", sql::DateTime{may1, seconds(0)}},
      {"'2024-05-01 10:20:30.5'::timestamp", "TIMESTAMP",
       sql::DateTime{may1 + clock - session, session}},
      {"'2024-05-01 10:20:30.5+00'::timestamptz", "TIMESTAMPTZ",
       sql::DateTime{may1 + clock, session}},
      {"'10:20:30.5'::time", "TIME", sql::DateTime{year0 + clock - session, session}},
      {"'10:20:30.5+03'::timetz", "TIMETZ", sql::DateTime{year0 + clock - hours(3), hours(3)}},
      {"'1 day 02:03:04.5'::interval", "INTERVAL DAY TO SECOND", "1 02:03:04.5"},
      {"'372fd680-6a72-4003-96b0-10bbe78cd635'::uuid", "UUID",
       "372fd680-6a72-4003-96b0-10bbe78cd635"},
      {"decode('610062ff5c', 'hex')", "VARBINARY", sql::Bytes{std::string("a\0b\xff\\", 5)}},
  };
  for (const auto& c : cases) {
    // The second round repeats the query with a NULL of the same type. Column name and type must
    // not change, as they come from the row description and not from the value.
    for (bool null : {false, true}) {
      // The NULL of the same type: the expression behind a false CASE branch.
      std::string text = std::string("select ") +
                         (null ? std::string("case when 1 = 0 then ") + c.expr + " end" : c.expr) +
                         " as v";
      auto rows = pool.Query(ctx, text);
      ASSERT_TRUE(rows.has_value()) << text << ": " << rows.error().Text();
      ASSERT_EQ(rows->Columns().size(), 1u);
      EXPECT_EQ(rows->Columns()[0].Name, "v");
      EXPECT_EQ(rows->Columns()[0].DatabaseTypeName, c.typeName) << text;
      auto all = ReadAll(*rows);
      ASSERT_EQ(all.size(), 1u) << text;
      sql::Value want = null ? sql::Value() : c.want;
      EXPECT_EQ(all[0][0], want) << text << " gave " << all[0][0].DebugString();
    }
  }

  // These stand apart from the table because NaN is not equal to itself, so a comparison with an
  // expected value would fail for it.
  for (const char* special : {"'NaN'::float", "'Infinity'::float", "'-Infinity'::float"}) {
    auto v = pool.QueryValue(ctx, std::string("select ") + special);
    ASSERT_TRUE(v.has_value()) << special << ": " << v.error().Text();
    // The type is checked before the value is used as a double, which is what a special float must
    // still be.
    ASSERT_TRUE(v->Is<double>()) << special;
    EXPECT_FALSE(std::isfinite(*v->As<double>())) << special;
  }
}

TEST_F(VerticaServer, FixtureTableColumnsAndEdgeValues) {
  sql::Pool pool = AdminPool();
  Context ctx;
  // Ordering by id fixes the positions used below: row 0 is id 1 and row 1 is id 3.
  auto rows = pool.Query(ctx, "select * from sample.all_types where id in (1, 3) order by id");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> names, types;
  for (const auto& c : rows->Columns()) {
    names.push_back(c.Name);
    types.push_back(c.DatabaseTypeName);
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{
                "INT", "BOOL", "INT", "FLOAT", "NUMERIC", "CHAR", "VARCHAR", "LONG VARCHAR", "DATE",
                "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ", "INTERVAL DAY TO SECOND",
                "INTERVAL YEAR TO MONTH", "UUID", "BINARY", "VARBINARY", "LONG VARBINARY"}));
  auto all = ReadAll(*rows);
  ASSERT_EQ(all.size(), 2u);
  // Looks a value up by column name, so the checks below do not depend on column positions.
  auto col = [&](int row, std::string_view name) {
    auto at = std::find(names.begin(), names.end(), name) - names.begin();
    return all[row][static_cast<std::size_t>(at)];
  };
  EXPECT_EQ(col(0, "c_long_varchar"), sql::Value("a long text"));
  EXPECT_EQ(col(0, "c_interval_ym"), sql::Value("1-2"));
  // The fixed-width value comes back with its padding of zero bytes; the explicit length of 4
  // keeps them in the expected string.
  EXPECT_EQ(col(0, "c_binary"), sql::Value(sql::Bytes{std::string("ab\0\0", 4)}));
  EXPECT_EQ(col(0, "c_varbinary"), sql::Value(sql::Bytes{"a\\b\x01"}));
  EXPECT_EQ(col(0, "c_long_varbinary"), sql::Value(sql::Bytes{std::string("\xff\0", 2)}));
  EXPECT_EQ(col(0, "c_timetz").As<sql::DateTime>()->ClockTime(), "10:15:30");
  // The smallest 64-bit integer has no positive counterpart, so a parser that reads the digits
  // first and negates afterwards would overflow on it.
  EXPECT_EQ(col(1, "c_int"), sql::Value(std::int64_t{INT64_MIN}));
  EXPECT_TRUE(std::isnan(*col(1, "c_float").As<double>()));
  EXPECT_EQ(col(1, "c_numeric"), sql::Value(-0.001));
  EXPECT_EQ(col(1, "c_char"), sql::Value("xyzzy"));
  EXPECT_EQ(col(1, "c_varchar"), sql::Value("O'Brien – ü \"q\" %_"));
  // The calendar type counts a year 0, so year -43 is 44 BC.
  EXPECT_EQ(col(1, "c_date"), sql::Value(sql::DateTime{sys_days(year(-43) / 3 / 15), seconds(0)}));
  // The sign belongs to hours and minutes together: the offset is minus 5 h 30 min, not minus 5 h
  // plus 30 min.
  EXPECT_EQ(col(1, "c_timetz").As<sql::DateTime>()->offset, -(hours(5) + minutes(30)));
  EXPECT_EQ(col(1, "c_timetz").As<sql::DateTime>()->ClockTime(), "23:59:59");
  EXPECT_EQ(col(1, "c_interval"), sql::Value("-00:10:30"));
  EXPECT_EQ(col(1, "c_interval_ym"), sql::Value("-1-2"));
  // An empty binary value is a value of length zero and must not turn into NULL.
  EXPECT_EQ(col(1, "c_varbinary"), sql::Value(sql::Bytes{}));

  auto spatial = pool.Query(ctx, "select * from sample.binary_spatial");
  ASSERT_TRUE(spatial.has_value()) << spatial.error().Text();
  std::vector<std::string> spatialTypes;
  for (const auto& c : spatial->Columns()) spatialTypes.push_back(c.DatabaseTypeName);
  EXPECT_EQ(spatialTypes, (std::vector<std::string>{"BINARY", "VARBINARY", "LONG VARBINARY",
                                                    "geometry", "geography"}));
  auto spatialRows = ReadAll(*spatial);
  ASSERT_EQ(spatialRows.size(), 2u);
  // A single zero byte has to survive as one byte, where code that treats it as a string end would
  // give an empty value. The NULL checked next covers the other column with a geometry or
  // geography type.
  EXPECT_EQ(spatialRows[0][4], sql::Value(sql::Bytes{std::string("\0", 1)}));
  EXPECT_TRUE(spatialRows[1][3].IsNull());
}

TEST_F(VerticaServer, ServerErrorsCarryTheirCodes) {
  sql::Pool pool = AdminPool();
  // Each failure is written twice, as plain text and with a parameter, since the two forms reach
  // the server by different message sequences and must end in the same code and state. The
  // division fails because its parameter is 0.
  struct Case {
    const char* simple;
    const char* bound;  // the same failure through the extended protocol
    int arg;
    const char* code;
    const char* state;
  } cases[] = {
      {"select * from no_such_table", "select * from no_such_table where ? = 1", 1, "4566",
       "42V01"},
      {"selec 1", "selec ?", 1, "4856", "42601"},
      {"select 1/0", "select 1/?", 0, "3117", "22012"},
      {"select no_such_column from (select 1 as a) t",
       "select no_such_column from (select 1 as a) t where ? = 1", 1, "2624", "42703"},
      {"select * from sample.secret", "select * from sample.secret where id = ?", 1, "4367",
       "42501"},
  };
  for (const auto& c : cases) {
    for (bool bound : {false, true}) {
      std::string text = bound ? c.bound : c.simple;
      std::vector<sql::Value> args;
      if (bound) args.push_back(c.arg);
      auto rows = pool.Query(Context::Background(), text, args);
      // A failure can come from Query or, once rows have begun, from Err; both are gathered here
      // so that the checks need not know which it was.
      std::optional<core::Error> err;
      if (!rows) {
        err = rows.error();
      } else {
        // A failure after the row description arrives through Err.
        while (rows->Next()) {
        }
        if (rows->Err()) err = rows->Err();
      }
      ASSERT_TRUE(err.has_value()) << text;
      const auto* rec = err->Find<sql::ServerError>();
      ASSERT_NE(rec, nullptr) << err->Text();
      EXPECT_EQ(rec->Severity, "ERROR") << text;
      EXPECT_EQ(rec->ErrorCode, c.code) << text;
      EXPECT_EQ(rec->SQLState, c.state) << text;
      // The text is put together from the parts, for instance "ERROR 4856: [42601] " followed by
      // the server's message, whose wording is left open.
      EXPECT_EQ(err->Text(),
                "ERROR " + std::string(c.code) + ": [" + c.state + "] " + rec->Message);
    }
  }
  // Errors leave the connection usable.
  auto after = pool.QueryValue(Context::Background(), "select 7");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after, sql::Value(7));
  // Ten failed statements and one good one have used the same connection; a pool that dropped it
  // after an error could still pass the value check but would have had to log in again.
  EXPECT_EQ(pool.OpenConnections(), 1u);
}

TEST_F(VerticaServer, BoundParametersAreNeverSplicedIntoTheText) {
  sql::Pool pool = AdminPool();
  Context ctx;
  const std::vector<std::string> texts = {
      "O'Brien said \"100%\"", "'; drop table x; --", "%_%", "back\\slash", "?", "",
      "unicode: ж ü 😀"};
  // Each text must come back as it went in, although it holds characters that mean something in
  // SQL text, in a LIKE pattern or as a parameter mark.
  for (const auto& t : texts) {
    auto v = pool.QueryValue(ctx, "select ? as v", {sql::Value(t)});
    ASSERT_TRUE(v.has_value()) << t << ": " << v.error().Text();
    EXPECT_EQ(*v, sql::Value(t));
  }
  // A LIKE pattern with a quote in it matches, and only as a pattern.
  const char* names =
      "select n from (select 'o''brien' as n union all select 'sales' union all select "
      "'pre_sales' union all select 'SALES_2024' union all select 'other') t where n ilike ? "
      "order by n";
  // The last pattern looks like SQL. As a bound value it matches no name; put into the text it
  // would close the string after "%" and let every name through.
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"%sales%", {"SALES_2024", "pre_sales", "sales"}},
      {"%'%", {"o'brien"}},
      {"%' or '1'='1%", {}},
  };
  // The expected order has capitals first, then "pre_sales" before "sales", as the order by
  // returns them; ilike is what lets "SALES_2024" match in spite of its case.
  for (const auto& c : cases) {
    auto rows = pool.Query(ctx, names, {sql::Value(c.pattern)});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    std::vector<std::string> got;
    for (auto& row : ReadAll(*rows)) got.push_back(*row[0].As<std::string>());
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  // Several typed parameters, NULL among them.
  auto rows = pool.Query(ctx, "select ? + 1 as i, ? as s, coalesce(?, 'none') as n",
                         {sql::Value(41), sql::Value("x"), sql::Value()});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  auto all = ReadAll(*rows);
  ASSERT_EQ(all.size(), 1u);
  // 41 + 1 shows that the first parameter arrived as a number. The third was NULL, so coalesce
  // gives its fallback.
  EXPECT_EQ(all[0][0], sql::Value(42));
  EXPECT_EQ(all[0][1], sql::Value("x"));
  EXPECT_EQ(all[0][2], sql::Value("none"));
  // This result stays in scope until the end of the test, so it is closed by hand. If it kept its
  // connection, the queries below would need a second one and the counts of 1 would fail.
  rows->Close();
  // The catalogue's form: a trailing ";" and the search pattern bound.
  auto tables = pool.QueryValue(ctx,
                                "SELECT count(*) FROM (SELECT table_name FROM v_catalog.tables "
                                "UNION ALL SELECT table_name FROM v_catalog.views) AS t WHERE "
                                "t.table_name ILIKE ?;",
                                {sql::Value("%sales%")});
  ASSERT_TRUE(tables.has_value()) << tables.error().Text();
  // The count has to arrive as an integer before it is compared; the bound is a minimum, so
  // further tables with "sales" in their name do no harm.
  ASSERT_TRUE(tables->Is<std::int64_t>());
  EXPECT_GE(*tables->As<std::int64_t>(), 3);  // sales, pre_sales, SALES_2024, sales_by_region
  // A wrong number of arguments fails cleanly and leaves the connection usable.
  auto wrong = pool.Query(ctx, "select ? as a, ? as b", {sql::Value(1)});
  EXPECT_FALSE(wrong.has_value());
  auto again = pool.QueryValue(ctx, "select ? as v", {sql::Value(5)});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(pool.OpenConnections(), 1u);
  // A NUL byte would cut the statement text short on the wire: refused before sending, with
  // or without parameters; a NUL inside a bound value travels intact.
  const std::string withNul("select 'a\0b' as v", 18);
  // The two argument lists cover the form without parameters and the form with one, as both put
  // the statement text on the wire.
  for (const auto& args : {std::vector<sql::Value>{}, std::vector<sql::Value>{sql::Value(1)}}) {
    auto refused = pool.Query(ctx, withNul, args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Text().find("NUL byte"), std::string::npos);
  }
  auto stillWorks = pool.QueryValue(ctx, "select ? as v", {sql::Value(7)});
  ASSERT_TRUE(stillWorks.has_value()) << stillWorks.error().Text();
  EXPECT_EQ(pool.OpenConnections(), 1u);
}

// Counts the backends of the PostgreSQL behind the test server that run `marker`.
int RunningOnServer(const std::string& marker) {
  // Returns -1 when the server cannot be asked, which callers must keep apart from 0, meaning that
  // nothing runs.
  std::string conninfo = Env("DV_TEST_PG_CONNINFO");
  // libpq hands back a connection object even when connecting failed, and it must be released with
  // PQfinish in that case too, so it is owned before its status is looked at.
  std::unique_ptr<PGconn, decltype(&PQfinish)> pg(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) return -1;
  // This query contains the marker itself, so its own backend is excluded by process id; otherwise
  // the count could not drop to zero. Idle sessions keep the text of their last statement and are
  // left out by the state.
  std::string q = "select count(*) from pg_stat_activity where state = 'active' and query like '%" +
                  marker + "%' and pid <> pg_backend_pid()";
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(pg.get(), q.c_str()), PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
  return std::atoi(PQgetvalue(r.get(), 0, 0));
}

bool WaitUntilNotRunning(const std::string& marker, milliseconds limit) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    // Only an exact 0 counts as stopped. A failed probe gives -1 and leads to another try after 50
    // ms, until the limit is reached.
    if (RunningOnServer(marker) == 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

TEST_F(VerticaServer, CancellationStopsALongStatementAtOnce) {
  if (Env("DV_TEST_PG_CONNINFO").empty()) GTEST_SKIP() << "DV_TEST_PG_CONNINFO not set";
  sql::Pool pool = AdminPool();
  // The simple and the bound form are cancelled in turn, with a different marker for each so that
  // a leftover of the first cannot pass for the second.
  for (bool bound : {false, true}) {
    std::string marker = bound ? "cancel_marker_bound" : "cancel_marker_simple";
    // The marker is used as a column name, so it is part of the statement text that the server
    // lists. The sleep of 30 seconds makes sure that an early end comes from the cancel.
    std::string text = "select count(*) as " + marker + " from (select pg_sleep(30)) s" +
                       (bound ? " where ? = 1" : "");
    std::vector<sql::Value> args;
    if (bound) args.push_back(1);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> seenRunning{false};
    // The cancel has to come from another thread because the calling one is blocked in Query or
    // Next.
    std::thread canceller([&, cancel = cancel] {
      // Cancel once the statement is seen running (or after a while regardless).
      auto end = steady_clock::now() + seconds(10);
      while (steady_clock::now() < end && !seenRunning) {
        // Needs at least 1, so a failed probe with its -1 is not taken for a running statement.
        seenRunning = RunningOnServer(marker) >= 1;
        if (!seenRunning) std::this_thread::sleep_for(milliseconds(20));
      }
      cancel();
    });
    auto started = steady_clock::now();
    auto rows = pool.Query(ctx, text, args);
    std::optional<core::Error> err;
    // The cancellation may strike before the row description or while waiting for the first row,
    // so the error is taken from whichever call reports it.
    if (!rows) {
      err = rows.error();
    } else {
      while (rows->Next()) {
      }
      if (rows->Err()) err = rows->Err();
    }
    auto took = steady_clock::now() - started;
    // Joined before the first assertion that can leave the test, since destroying a thread that is
    // still joinable ends the process.
    canceller.join();
    EXPECT_TRUE(seenRunning) << "the statement never showed up on the server";
    ASSERT_TRUE(err.has_value()) << "the statement was not cancelled";
    EXPECT_TRUE(err->Is(core::ContextCanceled())) << err->Text();
    // 15 seconds lies between the canceller's longest wait of 10 and the statement's 30, so a call
    // that sat through the sleep fails here.
    EXPECT_LT(took, seconds(15)) << "the call waited for the statement";
    // Returning early to the caller is half of the job; the work on the server has to stop as
    // well.
    EXPECT_TRUE(WaitUntilNotRunning(marker, seconds(10))) << "still running on the server";
    // The abandoned connection is not reused; the pool makes a new one.
    auto after = pool.QueryValue(Context::Background(), "select 1");
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    EXPECT_EQ(pool.OpenConnections(), 1u);
  }
}

TEST_F(VerticaServer, DeadlineEndsAStatementMidStream) {
  sql::Pool pool = AdminPool();
  // At 100 ms a row the full result would take about 10 seconds, so a limit of 500 ms ends it
  // after a handful of rows.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(500));
  auto rows = pool.Query(ctx, "/*sim:row_delay_ms=100*/ select g from generate_series(1, 100) g");
  std::optional<core::Error> err;
  int read = 0;
  if (!rows) {
    err = rows.error();
  } else {
    while (rows->Next()) ++read;
    if (rows->Err()) err = rows->Err();
  }
  ASSERT_TRUE(err.has_value());
  // The caller must see the deadline itself and not the broken read it causes inside the
  // connection.
  EXPECT_TRUE(err->Is(core::ContextDeadlineExceeded())) << err->Text();
  EXPECT_LT(read, 100);
}

TEST_F(VerticaServer, DroppedConnectionIsReportedAndDiscarded) {
  sql::Pool pool = AdminPool();
  auto rows = pool.Query(Context::Background(),
                         "/*sim:drop_after=5*/ select g from generate_series(1, 1000) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  int read = 0;
  while (rows->Next()) ++read;
  // The five rows that arrived before the drop are still delivered; the loss shows afterwards.
  EXPECT_EQ(read, 5);
  // Without this error a cut-off result would look like a complete one of five rows.
  EXPECT_TRUE(rows->Err());
  rows->Close();
  // The broken connection is discarded on close, so the next query has to log in again and must
  // succeed.
  EXPECT_EQ(pool.OpenConnections(), 0u);
  auto after = pool.QueryValue(Context::Background(), "select 3");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(*after, sql::Value(3));
}

TEST_F(VerticaServer, TwoStatementsAtOnceOnOnePool) {
  sql::Pool pool = AdminPool();
  // Both results are open at the same time: each waits for the other before reading on.
  std::barrier both(2);
  // Runs one query and adds up its numbers, with -1 for any failure, which no correct sum here can
  // equal.
  auto run = [&](int n) -> std::int64_t {
    // Bounded: a pool that served one statement at a time would make the other wait forever.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(60));
    auto rows = pool.Query(ctx, "select g from generate_series(1, " + std::to_string(n) + ") g");
    // Reached before the result is checked, so a failed query still arrives at the barrier and
    // does not leave the other thread waiting there.
    both.arrive_and_wait();
    if (!rows) return -1;
    std::int64_t sum = 0;
    while (rows->Next()) sum += *rows->Get(0)->As<std::int64_t>();
    return rows->Err() ? -1 : sum;
  };
  // Both need launch::async. With the default policy the first could be put off until get, and it
  // would then wait at the barrier for a second that had not started.
  auto a = std::async(std::launch::async, run, 1000);
  auto b = std::async(std::launch::async, run, 20000);
  // The numbers from 1 to n add up to n(n + 1)/2, which is 500500 for 1000 and 200010000 for
  // 20000. Rows mixed up between the two connections would change the sums.
  EXPECT_EQ(a.get(), 1000LL * 1001 / 2);
  EXPECT_EQ(b.get(), 20000LL * 20001 / 2);
  EXPECT_EQ(pool.OpenConnections(), 2u);  // both kept idle for reuse
  ASSERT_TRUE(pool.Close().has_value());
  EXPECT_EQ(pool.OpenConnections(), 0u);
  // A closed pool must refuse work instead of opening a new connection.
  EXPECT_FALSE(pool.Ping(Context::Background()).has_value());
}

// Reads the highest resident memory the process has reached, in kB, or -1 when the line is not
// found. Being a peak, it does not fall when memory is freed, so a short-lived buffer shows up
// too.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label has 6 characters; stol skips the blanks after it and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(VerticaServer, MillionRowsStreamInFlatMemory) {
  sql::Pool pool = AdminPool();
  // Logging in first keeps the cost of the connection and its buffers out of the growth measured
  // below.
  ASSERT_TRUE(pool.QueryValue(Context::Background(), "select 1").has_value());
  long before = PeakRssKb();
  auto rows = pool.Query(Context::Background(),
                         "select g, repeat('x', 100) as pad from generate_series(1, 1000000) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::int64_t count = 0, sum = 0;
  std::size_t bytes = 0;
  while (rows->Next()) {
    ++count;
    sum += *rows->Get(0)->As<std::int64_t>();
    // The size is taken from the raw bytes of the value, so this column is counted without being
    // decoded.
    bytes += rows->Raw(1)->size();
  }
  ASSERT_FALSE(rows->Err()) << rows->Err().Text();
  long growthKb = PeakRssKb() - before;
  EXPECT_EQ(count, 1000000);
  // The sum and the byte count show that rows were neither lost nor repeated, which the count
  // alone would not.
  EXPECT_EQ(sum, 1000000LL * 1000001 / 2);
  EXPECT_EQ(bytes, 100u * 1000000u);
  // About 110 MB went through; holding it would grow the peak by that much.
  EXPECT_LT(growthKb, 16 * 1024) << "peak memory grew by " << growthKb << " kB";
}

TEST_F(VerticaServer, ClosingEarlyCancelsTheRestAndKeepsThePoolWorking) {
  if (Env("DV_TEST_PG_CONNINFO").empty()) GTEST_SKIP() << "DV_TEST_PG_CONNINFO not set";
  sql::Pool pool = AdminPool();
  // Five million rows are far more than ten calls to Next can use up, so the server is still
  // producing when the result is closed.
  auto rows = pool.Query(Context::Background(),
                         "select g as early_close_marker from generate_series(1, 5000000) g");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rows->Next());
  rows->Close();
  // The column name serves as the marker. An active statement after the close would mean that the
  // server had not been told to stop.
  EXPECT_TRUE(WaitUntilNotRunning("early_close_marker", seconds(10)));
  auto after = pool.QueryValue(Context::Background(), "select 9");
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  // A short remainder is read instead, and the connection is kept.
  auto small = pool.Query(Context::Background(), "select g from generate_series(1, 50) g");
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE(small->Next());
  small->Close();
  // One connection remains after an abandoned result, a full query and a short remainder, so the
  // first close did not leave its connection counted.
  EXPECT_EQ(pool.OpenConnections(), 1u);
}

TEST_F(VerticaServer, SilentListenerHitsTheCallersDeadline) {
  std::string silent = Env("DV_TEST_VERTICA_SILENT_PORT");
  if (silent.empty()) GTEST_SKIP() << "DV_TEST_VERTICA_SILENT_PORT not set";
  auto pool = sql::Pool::Open("vertica", Dsn("dbadmin", "dbpass", std::nullopt, silent));
  ASSERT_TRUE(pool.has_value());
  // The listener is there but does not answer, so connecting can succeed and the wait falls in the
  // login. The deadline has to hold there as well, not just for statements.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(300));
  auto started = steady_clock::now();
  auto ping = pool->Ping(ctx);
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(ping.has_value());
  EXPECT_TRUE(ping.error().Is(core::ContextDeadlineExceeded())) << ping.error().Text();
  // The bound is far above 300 ms to allow for slow machines, yet would still catch a wait that
  // ignores the deadline.
  EXPECT_LT(took, seconds(10));
  // The half-made connection must not stay in the pool.
  EXPECT_EQ(pool->OpenConnections(), 0u);
}

TEST_F(VerticaServer, StatementsWithoutRows) {
  sql::Pool pool = AdminPool();
  Context ctx;
  // A statement without a result is a success: no columns, no row and no error, so a caller's
  // usual read loop simply ends.
  for (const char* text : {"", "-- only a comment", "set timezone to 'UTC'"}) {
    auto rows = pool.Query(ctx, text);
    ASSERT_TRUE(rows.has_value()) << text << ": " << rows.error().Text();
    EXPECT_TRUE(rows->Columns().empty()) << text;
    EXPECT_FALSE(rows->Next()) << text;
    EXPECT_FALSE(rows->Err()) << text;
  }
  // The zero-row result still describes its columns.
  auto rows = pool.Query(ctx, "select * from (select 1 as a, 'x' as b) t  WHERE 1 = 0");
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  // Columns come from the row description, which the server sends even when no row follows, so a
  // caller can still show the headings.
  ASSERT_EQ(rows->Columns().size(), 2u);
  EXPECT_EQ(rows->Columns()[0].DatabaseTypeName, "INT");
  EXPECT_EQ(rows->Columns()[1].DatabaseTypeName, "VARCHAR");
  EXPECT_FALSE(rows->Next());
}

}  // namespace

namespace {

// The rows of one statement on a connection, each value decoded.
std::vector<std::vector<sql::Value>> RunOn(vertica::Connection& conn, std::string_view sql) {
  // Each statement gets its own limit of 20 seconds, so a stalled one fails the test instead of
  // hanging it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  auto rows = conn.Query(ctx, sql, {});
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().Text();
  std::vector<std::vector<sql::Value>> out;
  // EXPECT records the failure and goes on, so the function has to leave here itself before using
  // a result that does not exist.
  if (!rows) return out;
  for (;;) {
    auto more = (*rows)->Next();
    EXPECT_TRUE(more.has_value()) << sql << ": " << more.error().Text();
    // On a connection, Next returns an error or a flag, unlike the pool's rows with their separate
    // Err. Both an error and the end stop the loop, and the check above has already recorded the
    // error.
    if (!more || !*more) break;
    std::vector<sql::Value> row;
    for (std::size_t c = 0; c < (*rows)->Columns().size(); ++c) {
      auto v = (*rows)->Get(c);
      EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().Text();
      // A value that cannot be decoded is replaced by NULL, which keeps the columns of the row in
      // their places.
      row.push_back(v ? *v : sql::Value());
    }
    out.push_back(std::move(row));
  }
  (*rows)->Close();
  return out;
}

}  // namespace

// Sessions that run in a zone with daylight saving (a simulator whose PostgreSQL sessions are
// in Europe/Berlin): a TIMESTAMP is read with the zone's offset at that time, exactly the
// offset and instant the server gives the same value cast to TIMESTAMPTZ; after SET TIME ZONE
// the values that follow take the new zone's offsets.
TEST_F(VerticaServer, TimestampsTakeTheSessionZonesOffsetAtEachValue) {
  std::string simError;
  auto berlin = simtest::SimProcess::Start({}, &simError, DV_SIM_USERS_FILE,
                                           "options='-c TimeZone=Europe/Berlin'");
  ASSERT_TRUE(berlin) << simError;
  // The users are the same as on the main server; only the port points to the simulator just
  // started.
  auto dsn = vertica::ParseDsn(Dsn(Env("DV_TEST_VERTICA_USER"), Env("DV_TEST_VERTICA_PASSWORD"),
                                   std::nullopt, std::to_string(berlin->port())));
  ASSERT_TRUE(dsn.has_value());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), seconds(20));
  // One connection is used throughout, because SET TIME ZONE changes a single session and a pool
  // does not promise the same one for each query.
  auto conn = vertica::Connection::Open(ctx, *dsn);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ((*conn)->Zone().Name(), "Europe/Berlin");

  // July and January have different offsets in both zones used here. The March value is the last
  // second before Berlin's clocks jump forward at 02:00, and the October one is the first moment
  // after the hour that occurs twice, so each has exactly one right offset there: +01:00.
  const std::string values =
      "select t, t::timestamptz from (values ('2024-07-01 12:00:00'::timestamp), "
      "('2024-01-15 12:00:00'::timestamp), ('2024-03-31 01:59:59'::timestamp), "
      "('2024-10-27 03:00:00'::timestamp), ('2024-07-01 12:00:00.25'::timestamp)) v(t)";
  // Each row holds the value as the client reads it beside the same value converted by the server.
  // Comparing the two needs no offsets written into the test, so the same check serves both zones.
  auto sameAsServer = [&](const char* when) {
    std::vector<seconds> offsets;
    for (const auto& row : RunOn(**conn, values)) {
      ASSERT_EQ(row.size(), 2u);
      const auto* local = row[0].As<sql::DateTime>();
      const auto* server = row[1].As<sql::DateTime>();
      ASSERT_TRUE(local && server) << when << ": " << row[0].DebugString();
      EXPECT_EQ(local->offset, server->offset) << when << ": " << server->Rfc3339();
      // The offset alone could match while the instant is wrong, so both are compared.
      EXPECT_EQ(local->utc, server->utc) << when << ": " << server->Rfc3339();
      offsets.push_back(local->offset);
    }
    // An empty result would skip the loop and its checks, so the number of rows is verified here.
    ASSERT_EQ(offsets.size(), 5u) << when;
    // Guards the comparison itself: with one fixed offset on both sides everything above could
    // agree without any daylight saving being tested.
    EXPECT_NE(offsets[0], offsets[1]) << when << ": July and January share an offset";
  };
  sameAsServer("Europe/Berlin");

  RunOn(**conn, "SET TIME ZONE 'America/New_York'");
  // The client learns of the change from the session and not from its own statement text, and it
  // must show before the next timestamp is read.
  EXPECT_EQ((*conn)->Zone().Name(), "America/New_York");
  auto july = RunOn(**conn, "select '2024-07-01 12:00:00'::timestamp");
  ASSERT_EQ(july.size(), 1u);
  // New York is four hours behind UTC in July. This fixed number checks the new zone independently
  // of the server's own conversion.
  EXPECT_EQ(july[0][0].As<sql::DateTime>()->offset, -hours(4));
  sameAsServer("America/New_York");
  (*conn)->Close();
}
