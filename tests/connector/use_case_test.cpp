// The Vertica use case against the Vertica-protocol test server: connection outcomes, the
// catalogue, column discovery, row paging and the bulk load, with the statements they leave
// (or do not leave) running on the server. Skipped when the test servers are not running.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/connect.h"
#include "connector/use_case.h"
#include "connector/test_server.h"
#include "core/context.h"
#include "http/service_error.h"
#include "logging/recording_logger.h"
#include "sqlbuild/dialect.h"
#include "vertica/driver.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using core::Context;
using plugin::List;

// Each test builds its use case over one real server and gets its own fixture object, so `log`
// starts empty every time. The leak tests follow a common path: start the long-lived threads, take
// counts of descriptors, threads and server sessions, provoke failures, then poll until the counts
// are back.
class UseCaseOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so nothing
    // below runs without a server to talk to.
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    // SetUp runs before each test, so both registrations are repeated when several tests share a
    // process and have to tolerate that.
    vertica::RegisterDriver();
    sqlbuild::RegisterDialect("vertica");
  }

  // A use case whose connect limit is short, so that a silent server is found out quickly.
  plugin_use_case::useCase MakeUseCase(std::chrono::milliseconds connectLimit = 20s) {
    // The service and the use case get the same logger, so entries of both layers end up in one
    // recorder.
    auto service = std::make_shared<plugin_service::pluginService>(log, connectLimit);
    return plugin_use_case::useCase(service, log);
  }

  static List<plugin::FieldValue> Connect() { return ConnectFieldsSpec().Fields(); }

  // Entries pile up over the whole test. A check on new entries therefore has to take the count
  // first and compare against it.
  logging::RecordingLogger log;
};

// ---- connection outcomes ----

TEST_F(UseCaseOnServer, ConnectOutcomesAndNothingLeftBehind) {
  // Two empty strings select the expected outcome, and `text` is looked at first: empty means
  // success. With `text` set, an empty `message` means a plain error without a service error in
  // its chain, and a filled one means a service error with that message.
  struct Case {
    const char* what;
    ConnectFieldsSpec fields;
    std::string message;  // of the service error; "" for a plain error
    std::string text;     // the innermost text, or the plain error's text
  };
  // Each variant starts from the working fields and changes one of them, so a failure can be put
  // down to that field alone.
  ConnectFieldsSpec wrongPassword, unknownDatabase, refused, silent;
  wrongPassword.password = "not-the-password";
  unknownDatabase.database = "no_such_db";
  refused.port = "1";
  silent.port = Env("DV_TEST_VERTICA_SILENT_PORT");
  const std::vector<Case> cases = {
      {"correct fields", ConnectFieldsSpec(), "", ""},
      {"wrong password", wrongPassword, "connect failed", "Authentication failed"},
      {"unknown database", unknownDatabase, "connect failed", "does not exist"},
      {"refused port", refused, "connect failed", "refused"},
      {"silent server", silent, "", "bad credentials or connect timeout"},
  };
  // The silent server is expected to use up these 500 ms. The other cases have to get their answer
  // within them, or they would report the timeout text instead of their own.
  auto useCase = MakeUseCase(500ms);
  // This has to come before the counts on the next line: threads it starts belong to the baseline
  // and must not look like leaks later.
  StartProcessWideThreads();
  long fds = OpenFds(), threads = Threads(), sessions = ServerSessions();
  for (const Case& c : cases) {
    core::Error err = useCase.CheckConnection(Context(), plugin::ConnectRequest{c.fields.Fields()});
    if (c.text.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    // Tells the two kinds of failure apart: a null result means that the chain holds no service
    // error, which is what a timeout must look like.
    const http::ServiceError* se = http::FindServiceError(err);
    if (c.message.empty()) {
      EXPECT_EQ(se, nullptr) << c.what;
      EXPECT_EQ(err.Innermost().Text(), c.text) << c.what;
      // The plain error is wrapped once, by the use case. The translated errors below carry a
      // second prefix from the service.
      EXPECT_EQ(err.Text(), "module_use_case useCase CheckConnection Connect failed: " + c.text);
    } else {
      // An ASSERT, because the pointer is dereferenced right after. It leaves the test at once, so
      // the leak checks at the end are not reached in that case.
      ASSERT_NE(se, nullptr) << c.what << ": " << err.Text();
      EXPECT_EQ(se->Type, "bad request");
      EXPECT_EQ(se->Message, c.message) << c.what;
      EXPECT_EQ(se->HttpCode, 400);
      // The server's own wording sits in SourceError, while Message stays the fixed "connect
      // failed". Searching for a fragment keeps the check independent of the rest of that wording.
      EXPECT_NE(se->SourceError.Text().find(c.text), std::string::npos) << se->SourceError.Text();
      EXPECT_TRUE(err.Text().starts_with("module_use_case useCase CheckConnection Connect failed: "
                                         "connection_service connService Connect Open failed: "
                                         "[bad request] - Bad request: connect failed, error: "))
          << err.Text();
    }
  }
  // The abandoned attempt on the silent server ends too: its socket and thread go away.
  EXPECT_TRUE(Eventually([&] { return OpenFds() == fds && Threads() == threads; }))
      << "fds " << fds << " -> " << OpenFds() << ", threads " << threads << " -> " << Threads();
  // Sessions are compared with <= where descriptors and threads need equality: a session counted
  // in the baseline may itself have ended since, which makes the number smaller without any leak.
  EXPECT_TRUE(Eventually([&] { return ServerSessions() <= sessions; }));
}

// Covers two ways of giving up on a connection attempt that is still under way: the time limit,
// tested on ConnectWithin directly, and a cancelled context, tested through the service. Both must
// hand the caller the right error and leave no socket, thread or session.
TEST_F(UseCaseOnServer, ALatePoolIsClosedAndACancelledRequestEndsTheWait) {
  StartProcessWideThreads();
  long fds = OpenFds(), threads = Threads(), sessions = ServerSessions();
  // A limit of zero gives up at once, however fast the server would have been.
  for (int i = 0; i < 5; ++i) {
    // The DSN points at the working server on purpose. The attempt can still succeed after the
    // caller has gone, and the pool it then produces has no one to take it, so it has to be closed
    // by the attempt's side.
    std::string dsn = plugin_service::pluginService(log).GetDSN(ConnectFieldsSpec().Fields());
    auto pool = connector::ConnectWithin(Context(), dsn, 0ms, log);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Text(), "bad credentials or connect timeout");
  }
  // A request cancelled while the server stays silent ends the wait with its own error, also
  // when the attempt notices the cancellation before the waiter does.
  ConnectFieldsSpec silent;
  silent.port = Env("DV_TEST_VERTICA_SILENT_PORT");
  // No connect limit is passed, so the service's default applies. It has to be longer than the
  // longest delay below, 100 ms, or the timeout error would arrive in place of the cancellation.
  auto service = plugin_service::pluginService(log);
  // The first delay, 100 ms, lets the attempt settle into its wait. Zero may cancel before Connect
  // has even begun, and the steps from 200 us to 10 ms spread the cancellation over the start of
  // the attempt, where waiter and attempt race to notice it.
  for (auto delay : {100000us, 0us, 200us, 500us, 1000us, 2000us, 5000us, 10000us}) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::thread canceller([cancel = cancel, delay] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
    auto pool = service.Connect(ctx, silent.Fields());
    // The join must stay ahead of the ASSERT: a failing ASSERT returns from the test, and
    // destroying a std::thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(pool.has_value());
    EXPECT_TRUE(pool.error().Is(core::ContextCanceled()))
        << "cancelled after " << delay.count() << " us: " << pool.error().Text();
  }

  // The baseline dates from before both loops, so the five timed-out and the eight cancelled
  // attempts must all be gone by now.
  EXPECT_TRUE(Eventually([&] { return OpenFds() == fds && Threads() == threads; }))
      << "fds " << fds << " -> " << OpenFds() << ", threads " << threads << " -> " << Threads();
  EXPECT_TRUE(Eventually([&] { return ServerSessions() <= sessions; }));
}

TEST_F(UseCaseOnServer, GetDsnAndInfoDoNotTouchTheDatabase) {
  auto useCase = MakeUseCase();
  ConnectFieldsSpec unreachable;
  // The blanks around the address must be trimmed and the IPv6 host put in brackets, giving [::1].
  // In the password "@" becomes %40 and the blank becomes "+", so "p@ss word" is written
  // p%40ss+word.
  unreachable.host = " ::1 ";
  unreachable.password = "p@ss word";
  EXPECT_EQ(useCase.GetDsn(plugin::GetDSNRequest{unreachable.Fields()}).DSN,
            "vertica://" + unreachable.login + ":p%40ss+word@[::1]:" + unreachable.port + "/" +
                unreachable.database);
  EXPECT_EQ(useCase.Info(Context()).PluginName, "database-vertica");
}

// ---- table catalogue ----

TEST_F(UseCaseOnServer, TableListSearchesWithABoundPattern) {
  auto useCase = MakeUseCase();
  auto list = [&](std::string search, std::int64_t offset, std::int64_t limit) {
    auto got = useCase.TableList(Context(), plugin::TableListRequest{Connect(), search, offset, limit});
    EXPECT_TRUE(got.has_value()) << search << ": " << got.error().Text();
    return got ? std::move(*got) : plugin::TableListResponse{};
  };
  // An absent table list and an empty one both come out as an empty vector here. Tests that care
  // about the difference look at Table itself.
  auto names = [](const plugin::TableListResponse& r) {
    std::vector<std::string> out;
    for (const auto& t : r.Table.value_or(std::vector<plugin::TableListResponseTable>{})) {
      out.push_back(t.Scheme + "." + t.Name);
    }
    return out;
  };

  // Letter case does not matter; tables and views alike, in schema-then-name order.
  auto sales = list("SaLeS", 0, 100);
  // Matching ignores case but sorting does not: SALES_2024 comes first because upper-case letters
  // sort before lower-case ones. "pre_sales" shows that the text may stand anywhere in the name.
  EXPECT_EQ(names(sales), (std::vector<std::string>{"sample.SALES_2024", "sample.pre_sales",
                                                    "sample.sales", "sample.sales_by_region"}));
  EXPECT_EQ(sales.Count, 4);
  // Index 2 is sample.sales in the order just checked, so this line depends on that list.
  const auto& salesTable = (*sales.Table)[2];
  ASSERT_TRUE(salesTable.Columns.has_value());
  std::vector<std::string> columns;
  for (const auto& c : *salesTable.Columns) {
    // BaseType is printed as its number. In the expected list below, numeric and int8 give 1,
    // varchar gives 0 and date gives 2.
    columns.push_back(c.Name + " " + c.Type + " " + std::to_string(static_cast<int>(c.BaseType)));
  }
  // Catalogue type names come as the catalogue writes them; the class is found from their
  // upper-case form.
  EXPECT_EQ(columns, (std::vector<std::string>{"amount numeric 1", "customer varchar 0",
                                               "id int8 1", "region varchar 0", "sold_on date 2"}));

  // Hostile search texts are values, not SQL: they find what holds them and break nothing.
  EXPECT_EQ(names(list("it's", 0, 100)), (std::vector<std::string>{"sample.it's"}));
  for (const char* hostile : {"'; drop table sample.sales; --", "\\", "/* nothing */", "';--"}) {
    auto none = list(hostile, 0, 100);
    EXPECT_EQ(none.Count, 0) << hostile;
    ASSERT_TRUE(none.Table.has_value());
    EXPECT_TRUE(none.Table->empty()) << hostile;
  }
  EXPECT_EQ(list("sales", 0, 100).Count, 4) << "the sample tables are still there";
  // A lone double quote finds the two tables whose names contain one, and the names come back raw,
  // without quoting or doubling.
  EXPECT_EQ(names(list("\"", 0, 100)),
            (std::vector<std::string>{"hostile.semi; -- /* x */ back\\slash \"q\" 'tick'",
                                      "sample.Quoted \"Name\""}));

  // A table whose columns are all left out is counted but not shown. The catalogue names
  // binary columns "bytea", which is no excluded name; the spatial ones keep theirs.
  auto spatial = list("spatial", 0, 100);
  EXPECT_EQ(spatial.Count, 2);
  EXPECT_EQ(names(spatial), (std::vector<std::string>{"sample.binary_spatial"}));

  // Paging counts tables; limit 0 shows none and still counts all.
  auto all = list("", 0, 1000);
  // With limit 0 the list is present but empty, not absent, which is why it can be dereferenced
  // below.
  auto zero = list("", 0, 0);
  EXPECT_EQ(zero.Count, all.Count);
  EXPECT_TRUE(zero.Table->empty());
  // Of the four matches, offset 1 skips SALES_2024 and limit 2 takes the next two, leaving out
  // sales_by_region. Count stays 4 because it ignores the page.
  auto second = list("sales", 1, 2);
  EXPECT_EQ(names(second), (std::vector<std::string>{"sample.pre_sales", "sample.sales"}));
  EXPECT_EQ(second.Count, 4);
}

// ---- column discovery ----

TEST_F(UseCaseOnServer, GetColumnsAnswersAndTranslatesServerErrors) {
  auto useCase = MakeUseCase();
  auto columns = [&](std::string sql) {
    return useCase.GetColumns(Context(), plugin::GetColumnsRequest{Connect(), SqlField(sql)});
  };
  // The closing semicolon is deliberate: it could not stay inside a subquery, yet the text must be
  // answered.
  auto good = columns("select 1 as a, 'x' as b;");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(json::Marshal(*good),
            R"({"columns":[{"Name":"a","Path":"a","Type":"INT","BaseType":1},)"
            R"({"Name":"b","Path":"b","Type":"VARCHAR","BaseType":0}],"progress_type":null})");

  // The type names here are those of the statement's result, such as INT and VARCHAR, where the
  // table catalogue gives int8 and varchar. Sixteen columns are expected, none of them binary or
  // spatial.
  auto types = columns("select * from sample.all_types");
  ASSERT_TRUE(types.has_value()) << types.error().Text();
  std::string listed;
  for (const auto& c : *types->Columns) listed += c.Name + ":" + c.Type + ":" + std::to_string(int(c.BaseType)) + " ";
  EXPECT_EQ(listed,
            "id:INT:1 c_bool:BOOL:3 c_int:INT:1 c_float:FLOAT:1 c_numeric:NUMERIC:1 c_char:CHAR:0 "
            "c_varchar:VARCHAR:0 c_long_varchar:LONG VARCHAR:0 c_date:DATE:2 c_time:TIME:2 "
            "c_timetz:TIMETZ:2 c_timestamp:TIMESTAMP:2 c_timestamptz:TIMESTAMPTZ:2 "
            "c_interval:INTERVAL DAY TO SECOND:0 c_interval_ym:INTERVAL YEAR TO MONTH:0 "
            "c_uuid:UUID:0 ");

  // When all columns are excluded the answer is a success with "columns":null, not an error and
  // not an empty array.
  auto onlyExcluded = columns("select * from sample.binary_spatial");
  ASSERT_TRUE(onlyExcluded.has_value());
  EXPECT_EQ(json::Marshal(*onlyExcluded), R"({"columns":null,"progress_type":null})");

  struct Failure {
    std::string sql;
    std::string type, messagePrefix, errors;
  };
  // The first two errors are recognised and become validation errors with a JSON detail. The other
  // two stay "bad request" with no detail; their empty prefix matches any message, so the size
  // check below is what proves that the server's text is there.
  const std::vector<Failure> failures = {
      {"select * from sample.no_such_table", "validation error", "relation not exist: ",
       R"({"relation":{"key":"exists","condition":""}})"},
      {"selec 1", "validation error", "syntax error: ", R"({"query":{"key":"syntax error","condition":""}})"},
      {"select 1/0 as x", "bad request", "", ""},
      {"select * from sample.secret", "bad request", "", ""},
  };
  for (const Failure& f : failures) {
    // The recorder already holds the entries of earlier rounds, so the number is taken anew for
    // each failure.
    std::size_t logged = log.Messages().size();
    auto got = columns(f.sql);
    ASSERT_FALSE(got.has_value()) << f.sql;
    const http::ServiceError* se = http::FindServiceError(got.error());
    ASSERT_NE(se, nullptr) << f.sql << ": " << got.error().Text();
    EXPECT_EQ(se->Type, f.type) << f.sql;
    EXPECT_EQ(se->HttpCode, 400);
    EXPECT_TRUE(se->Message.starts_with(f.messagePrefix)) << se->Message;
    EXPECT_GT(se->Message.size(), f.messagePrefix.size()) << "the server's message follows";
    EXPECT_EQ(se->Errors.text, f.errors);
    // Two attempts lie behind one failure. The wrapped probe fails first and is merely logged, as
    // getColumnsWithWrap; then the statement runs as it is, and that second error, from
    // getColumns, is the one returned.
    EXPECT_TRUE(got.error().Text().starts_with("module_use_case useCase GetColumns getColumns failed: "
                                               "module_use_case useCase getColumns Rows failed: "));
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), logged + 1) << "one entry for the failed probe";
    EXPECT_TRUE(messages.back().text.starts_with(
        "plugin_use_case useCase GetColumns withWrap failed: module_use_case useCase "
        "getColumnsWithWrap Rows failed: "));
  }

  // A statement that is no subquery but runs alone is answered through the fallback.
  auto shown = columns("show search_path");
  ASSERT_TRUE(shown.has_value()) << shown.error().Text();
  ASSERT_TRUE(shown->Columns.has_value());
  EXPECT_EQ((*shown->Columns)[0].Name, "search_path");
}

// ---- row paging ----

std::string RowsJson(const plugin::GetRowsResponse& r) { return json::Marshal(r); }

TEST_F(UseCaseOnServer, GetRowsPagesSortsAndCounts) {
  auto useCase = MakeUseCase();
  auto rows = [&](std::string sql, std::int64_t limit, std::int64_t offset, std::string orderBy,
                  plugin::SortOrder order) {
    return useCase.GetRows(Context(), plugin::GetRowsRequest{Connect(), SqlField(sql), limit,
                                                             offset, orderBy, order});
  };
  // Five rows match, so "total" is 5 in every case below, whatever the limit and offset.
  const std::string q = "select id, region from sample.sales where id <= 5";
  struct Case {
    std::int64_t limit, offset;
    std::string orderBy;
    plugin::SortOrder order;
    std::string json;
  };
  using plugin::SortOrder;
  // Limit 2 with offset 1 gives ids 2 and 3. Limit 0 switches paging off altogether: offset 3 is
  // ignored and all five rows come back. A sort order of none, or the bare number 3, still sorts
  // ascending by the given column. An offset past the end gives "rows":null with the total intact.
  const std::vector<Case> cases = {
      {2, 1, "id", SortOrder::SortOrderNone,
       R"({"rows":[{"id":2,"region":"north"},{"id":3,"region":"north"}],"total":5})"},
      {2, 0, "id", SortOrder::SortOrderDesc,
       R"({"rows":[{"id":5,"region":"south"},{"id":4,"region":"south"}],"total":5})"},
      {1, 0, "id", SortOrder::SortOrderAsc, R"({"rows":[{"id":1,"region":"north"}],"total":5})"},
      {0, 3, "id", static_cast<SortOrder>(3),
       R"({"rows":[{"id":1,"region":"north"},{"id":2,"region":"north"},{"id":3,"region":"north"},)"
       R"({"id":4,"region":"south"},{"id":5,"region":"south"}],"total":5})"},
      {10, 50, "", SortOrder::SortOrderNone, R"({"rows":null,"total":5})"},
  };
  for (const Case& c : cases) {
    auto got = rows(q, c.limit, c.offset, c.orderBy, c.order);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(RowsJson(*got), c.json) << "limit " << c.limit << " offset " << c.offset;
  }

  // Quoted names: the order_by name is one identifier, quotes doubled inside it.
  auto quoted = rows(R"(select * from sample."Quoted ""Name""")", 10, 0, R"(col"quote)",
                     SortOrder::SortOrderAsc);
  ASSERT_TRUE(quoted.has_value()) << quoted.error().Text();
  EXPECT_EQ(RowsJson(*quoted),
            R"({"rows":[{"Mixed Case":1,"col\"quote":"a\"b","it's":"c'd"}],"total":1})");
  // The quote inside the name is doubled, so the whole text stays one identifier. No such column
  // exists, and the server refuses the statement instead of running the part after the semicolon.
  auto hostile = rows(q, 10, 0, R"(id" desc; drop table sample.sales; --)", SortOrder::SortOrderAsc);
  ASSERT_FALSE(hostile.has_value());
  // GetRows passes the server's error on as a plain one, unlike GetColumns, which turns its
  // failures into service errors.
  EXPECT_EQ(http::FindServiceError(hostile.error()), nullptr) << "a server error is not translated";
  EXPECT_NE(hostile.error().Text().find("2624"), std::string::npos) << hostile.error().Text();
  // Counted over a separate path, not through the use case: the ten rows prove that the table was
  // not dropped.
  EXPECT_EQ(PgCount("select count(*) from sample.sales"), 10);
}

TEST_F(UseCaseOnServer, GetRowsConvertsEveryTypeAndNull) {
  auto useCase = MakeUseCase();
  // Limit 0 fetches all four rows, and the query's own order fixes their places: indexes 0 to 3
  // are ids 1, 2, 3 and 5.
  auto got = useCase.GetRows(
      Context(), plugin::GetRowsRequest{Connect(), SqlField("select * from sample.all_types where id in (1, 2, 3, 5) order by id"), 0, 0, "",
                                        plugin::SortOrder::SortOrderNone});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Parsing without exceptions gives a discarded value on bad JSON, which the next check turns
  // into a readable failure.
  auto rows = nlohmann::json::parse(got->Rows.Json(), nullptr, false);
  ASSERT_FALSE(rows.is_discarded()) << got->Rows.Json();
  ASSERT_EQ(rows.size(), 4u);
  // dump() writes the keys in alphabetical order, so this comparison says nothing about column
  // order. It does pin the details of the values: the CHAR keeps its padding and the NUMERIC is a
  // number, not a string.
  EXPECT_EQ(rows[0].dump(),
            R"({"c_bool":true,"c_char":"ab   ","c_date":"2024-05-01T00:00:00Z","c_float":3.25,)"
            R"("c_int":42,"c_interval":"1 02:03:04.5","c_interval_ym":"1-2",)"
            R"("c_long_varchar":"a long text","c_numeric":1234.5,"c_time":"10:15:30",)"
            R"("c_timestamp":"2024-05-01T10:15:30.123456Z","c_timestamptz":"2024-05-01T10:15:30Z",)"
            R"("c_timetz":"10:15:30","c_uuid":"372fd680-6a72-4003-96b0-10bbe78cd635",)"
            R"("c_varchar":"hello","id":1})");
  // In the row with id 2 each column but the id is NULL. The keys must still be there, which the
  // count of 16 confirms.
  for (const auto& [key, value] : rows[1].items()) {
    if (key != "id") {
      EXPECT_TRUE(value.is_null()) << key;
    }
  }
  EXPECT_EQ(rows[1].size(), 16u) << "binary columns are never keys";
  // JSON has no notation for NaN or infinity, so both are answered as null, just like an SQL NULL.
  EXPECT_TRUE(rows[2]["c_float"].is_null()) << "NaN";
  EXPECT_EQ(rows[2]["c_int"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rows[2]["c_timetz"], "23:59:59") << "the clock of the value's own offset";
  EXPECT_EQ(rows[2]["c_varchar"], "O'Brien – ü \"q\" %_");
  EXPECT_TRUE(rows[3]["c_float"].is_null()) << "-Infinity";
  EXPECT_NE(got->Rows.Json().find(R"("c_timestamptz":"2020-01-01T23:34:05Z")"), std::string::npos)
      << got->Rows.Json();
  EXPECT_EQ(got->Total, 4);
  // Row 3's date lies before year 0: the wire cannot carry it, so the page cannot be written
  // (the handler answers the failure instead of the rows).
  EXPECT_TRUE(got->Rows.Failed());
  // The failure sits on the rows, not on the call: GetRows returned a value and Total is filled
  // in. A caller therefore has to ask Failed() before it writes the page out.
  EXPECT_EQ(got->Rows.Failure(), plugin::kYearOutOfRange);
}

TEST_F(UseCaseOnServer, GetRowsFailsWholeAndCancelsTheOtherStatement) {
  auto useCase = MakeUseCase();
  // The server fails the page after sending four rows (the count never computes the division
  // and succeeds): the four rows are no page, the request fails.
  auto cut = useCase.GetRows(
      Context(), plugin::GetRowsRequest{Connect(), SqlField("select g, 1/(g - 5) as x from generate_series(1, 10) g"),
                                        0, 0, "", plugin::SortOrder::SortOrderNone});
  ASSERT_FALSE(cut.has_value());
  // "rows.Next failed" places the error in the reading of rows, after the query had started. The
  // second half of this test expects "Query failed", where the statement never got going.
  EXPECT_NE(cut.error().Text().find("module_use_case useCase GetRows getRows failed: "
                                    "plugin_use_case useCase getRows rows.Next failed: "),
            std::string::npos)
      << cut.error().Text();
  EXPECT_NE(cut.error().Text().find("Division by zero"), std::string::npos);

  // The page fails at once (no such column); the slow count is cancelled on the server.
  const std::string marker = "sibling_cancel_marker";
  auto started = std::chrono::steady_clock::now();
  auto failed = useCase.GetRows(
      Context(), plugin::GetRowsRequest{Connect(), SqlField("select pg_sleep(20) as " + marker),
                                        0, 0, "no_such_column", plugin::SortOrder::SortOrderNone});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with(
      "module_use_case useCase GetRows Wait failed: module_use_case useCase GetRows getRows "
      "failed: plugin_use_case useCase getRows Query failed: "))
      << failed.error().Text();
  // Ten seconds lie well below the 20 s sleep: a request that waited for the count to finish would
  // take at least those 20 s.
  EXPECT_LT(took, 10s) << "the count statement was not left to run";
  // Polled because the request may return before the server has finished dealing with the
  // cancellation.
  EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 0; }, 10s));
}

}  // namespace
