// The plugin routes end to end: the service binary over loopback HTTP against the
// Vertica-protocol test server. Exact answers in one table of cases, the stream of load-data
// (chunking, errors inside the stream, the 20-second connect limit, a client that goes away),
// hostile names and texts, and what the service leaves open afterwards.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "connector/test_server.h"
#include "support/service_process.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;
using nlohmann::json;
using testsupport::ServiceProcess;

// The fields go through the JSON library, so quotes and backslashes in a value are escaped.
// Without arguments it describes the working test server; failure tests pass a spec with one field
// changed.
std::string ConnectFieldsJson(const ConnectFieldsSpec& spec = {}) {
  json fields = json::array();
  for (auto& [name, value] : spec.Pairs()) fields.push_back({{"name", name}, {"value", value}});
  return fields.dump();
}
std::string QueryFieldsJson(const std::string& name, const std::string& value) {
  return json::array({{{"name", name}, {"value", value}}}).dump();
}
// A request body: connect fields of the test server, query fields and further members.
std::string Body(const std::string& sql, const std::string& more = "",
                 const ConnectFieldsSpec& spec = {}) {
  // `more` is pasted in unchanged after a comma, so it must be whole members without outer braces,
  // such as "limit":2. When it is empty the comma is left out too, since JSON allows none before
  // the closing brace.
  return R"({"connect_fields":)" + ConnectFieldsJson(spec) + R"(,"query_fields":)" +
         QueryFieldsJson("sql", sql) + (more.empty() ? "" : "," + more) + "}";
}

// Starts a load-data of 100,000 slowly produced rows (named `marker`, for pg_stat_activity) on
// `c` and returns once its first chunk has arrived and the statement runs on the server.
void StartSlowLoad(testhttp::Connection& c, const std::string& marker) {
  // The sleep refers to g, so it runs again for each row: 100,000 rows at about 1 ms take at least
  // 100 seconds, far beyond the callers' 10-second waits. The limit of 2 lets the first chunk
  // arrive early. The marker is a column name and so part of the statement's text.
  ASSERT_TRUE(c.Send(testhttp::Post(
      "/api/v1/load-data",
      Body("select g as " + marker + ", repeat('x', 2000) as filler from generate_series(1, "
           "100000) g, lateral (select pg_sleep(0.001 + g * 0)) s",
           R"("limit":2)"))));
  while (c.Pending().find("\"complete\":false") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 1; }, 2s));
}

// One service process serves the whole suite. Tests therefore see what earlier ones left in it,
// and those that measure descriptors, threads or sessions take their own baseline first. A test
// that stops the service needs a process of its own.
class PluginRoutes : public ::testing::Test {
 protected:
  // Without the test servers nothing is started and service_ stays null. A failed start is only
  // recorded here; SetUp then reports it for each test.
  static void SetUpTestSuite() {
    if (!ServerConfigured()) return;
    service_ = new ServiceProcess(DV_SERVICE_BINARY, {.dirPrefix = "dv-connector-e2e"});
    serving_ = service_->WaitServing();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // The skip has to come first: without test servers service_ is null, and the assertion would
  // turn a skip into a failure.
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    ASSERT_TRUE(service_ && serving_) << "the service binary did not start";
  }

  // Every call opens a connection of its own. The default limit of 30 seconds lies above the
  // service's 20-second connect limit, leaving room for a connect time-out to come back as an
  // answer.
  static std::optional<testhttp::Response> Call(const std::string& raw,
                                                std::chrono::milliseconds limit = 30s) {
    testhttp::Connection c(service_->Port(), limit);
    return c.RoundTrip(raw);
  }
  static std::optional<testhttp::Response> Post(const std::string& path, const std::string& body) {
    return Call(testhttp::Post(path, body));
  }

  static inline ServiceProcess* service_ = nullptr;
  static inline bool serving_ = false;
};

// Written out as text because the answer is compared byte for byte, and nlohmann's json would sort
// the members of each object by name. The arguments go in unescaped, so they must not hold quotes
// or backslashes.
std::string DescriptorField(const std::string& name, const std::string& type,
                            const std::string& ru, const std::string& en,
                            const std::vector<std::string>& rules, bool withHelp, bool secure) {
  std::string validation;
  for (const auto& r : rules) {
    if (!validation.empty()) validation += ',';
    validation += R"({"type":")" + r + R"(","value":""})";
  }
  // A field without help has null here, not an empty array; the byte comparison tells the two
  // apart.
  std::string help = withHelp ? R"([{"region":"ru","value":"Допустимы любые символы, кроме пробела."},)"
                                R"({"region":"en","value":"Any symbols are allowed, except space."}])"
                              : "null";
  return R"({"labels":[{"region":"ru","value":")" + ru + R"("},{"region":"en","value":")" + en +
         R"("}],"placeholder":[{"region":"ru","value":"Введите"},{"region":"en","value":"Enter"}],)"
         R"("help":)" + help + R"(,"string_format_parameters":null,"type":")" + type +
         R"(","name":")" + name + R"(","value":"","multi_value":null,"file_type":null,)"
         R"("validation":[)" + validation + R"(],"keep_secure":)" + (secure ? "true" : "false") + "}";
}

// The order of the fields is part of the expected answer. Host and port alone carry the help text
// and the whitespace rule, and the password alone is marked keep_secure.
std::string ExpectedDescriptor() {
  return R"({"plugin_name":"database-vertica","datasource_types":[{"name":"database-vertica",)"
         R"("logo_link":"/static/connectors/vertica.svg","title":"","translation":[)"
         R"({"region":"ru","value":"Vertica"},{"region":"en","value":"Vertica"}]}],)"
         R"("version":"2.8.2","type":["source","reader"],"source_type":"","cache_type":"vertica",)"
         R"("status":false,"connect_fields":[)" +
         DescriptorField("host", "string", "Адрес сервера", "Server address",
                         {"required", "forbidden_whitespace"}, true, false) + "," +
         DescriptorField("port", "string", "Порт сервера", "Port",
                         {"required", "forbidden_whitespace"}, true, false) + "," +
         DescriptorField("database", "string", "База данных", "Database", {"required"}, false, false) + "," +
         DescriptorField("login", "string", "Имя пользователя", "Username", {"required"}, false, false) + "," +
         DescriptorField("password", "password", "Пароль", "Password", {"required"}, false, true) +
         R"(],"additional_connect_fields":null,"query_view":0,"query_fields":[)" +
         DescriptorField("sql", "textarea", "SQL-запрос", "SQL-query", {"required"}, false, false) + "]}";
}

// Chunks end without a line break, so the expected body of a stream is the plain concatenation of
// calls. `data` is JSON text, "null" in an error chunk and "[]" in a closing chunk without rows.
// `error` is pasted in unchanged, so callers escape its quotes themselves.
std::string Chunk(const std::string& data, bool complete, const std::string& error = "") {
  return R"({"data":)" + data + R"(,"progress":0,"total":0,"complete":)" +
         (complete ? "true" : "false") + R"(,"error":")" + error + R"("})";
}

// A table of the test server whose schema-qualified name and column hold quotes, a backslash,
// ";", "--" and "/* */".
const std::string kHostileTable = R"(hostile.semi; -- /* x */ back\slash "q" 'tick')";
const std::string kHostileColumn = R"(col; -- /* */ \ "q" 'tick')";

TEST_F(PluginRoutes, ExactAnswers) {
  // In descending order the rows are 5, 4, 3, 2, 1, so the page with offset 1 and limit 2 holds 4
  // and 3, while the total stays 5, the count before paging.
  const std::string five = "select id, region from sample.sales where id <= 5 order by id";
  const std::string four = "select id from sample.sales where id <= 4 order by id";
  // `what` labels failures and also picks out the dropped-connection case in the loop below, so
  // renaming that case means changing both places.
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string contentType;
    std::string answer;
  };
  // The load-data cases fix how rows are cut into chunks. Five rows by 2 give 2, 2 and a short
  // last chunk that is itself complete; four by 2 give two full chunks and then an empty complete
  // one. Limit 0 puts all rows into one complete chunk. A negative limit or a bad statement still
  // has status 200 and is told in the error member of a chunk.
  const std::vector<Case> cases = {
      {"info", "GET", "/api/v1/info", "", 200, "application/json; charset=utf-8", ExpectedDescriptor()},
      {"get-dsn without fields", "POST", "/api/v1/get-dsn", "{}", 200,
       "application/json; charset=utf-8", R"({"DSN":"vertica://:@:/"})"},
      {"check-connection", "POST", "/api/module/v1/check-connection",
       R"({"connect_fields":)" + ConnectFieldsJson() + "}", 200, "", ""},
      {"get-columns", "POST", "/api/v1/get-columns", Body("select 1 as a, 'x' as b;"), 200,
       "application/json; charset=utf-8",
       R"({"columns":[{"Name":"a","Path":"a","Type":"INT","BaseType":1},{"Name":"b","Path":"b","Type":"VARCHAR","BaseType":0}],"progress_type":null})"},
      {"get-columns of binary and spatial columns only", "POST", "/api/v1/get-columns",
       Body("select * from sample.binary_spatial"), 200, "application/json; charset=utf-8",
       R"({"columns":null,"progress_type":null})"},
      {"get-rows page", "POST", "/api/v1/get-rows",
       Body(five, R"("limit":2,"offset":1,"order_by":"id","sort_order":2)"), 200,
       "application/json; charset=utf-8",
       R"({"rows":[{"id":4,"region":"south"},{"id":3,"region":"north"}],"total":5})"},
      {"get-rows beyond the last row", "POST", "/api/v1/get-rows",
       Body(five, R"("limit":2,"offset":10)"), 200, "application/json; charset=utf-8",
       R"({"rows":null,"total":5})"},
      {"get-rows of a quoted table path", "POST", "/api/v1/get-rows",
       R"({"connect_fields":)" + ConnectFieldsJson() + R"(,"query_fields":)" +
           QueryFieldsJson("table", "sample.Quoted \"Name\"") + R"(,"order_by":"col\"quote"})",
       200, "application/json; charset=utf-8",
       R"({"rows":[{"Mixed Case":1,"col\"quote":"a\"b","it's":"c'd"}],"total":1})"},
      {"get-rows of a table whose names hold quotes, backslashes, ;, -- and /* */", "POST",
       "/api/v1/get-rows",
       R"({"connect_fields":)" + ConnectFieldsJson() + R"(,"query_fields":)" +
           QueryFieldsJson("table", kHostileTable) + R"(,"order_by":)" + json(kHostileColumn).dump() +
           R"(,"sort_order":2,"limit":5})",
       200, "application/json; charset=utf-8",
       R"({"rows":[{"col; -- /* */ \\ \"q\" 'tick'":"text; -- /* */ \\ \"q\" 'tick'","id":1},)"
       R"({"col; -- /* */ \\ \"q\" 'tick'":"'; drop table sample.sales; --","id":2}],"total":2})"},
      {"load-data of the same table", "POST", "/api/v1/load-data",
       R"({"connect_fields":)" + ConnectFieldsJson() + R"(,"query_fields":)" +
           QueryFieldsJson("table", kHostileTable) + R"(,"limit":1})",
       200, "application/x-ndjson",
       Chunk(R"([{"col; -- /* */ \\ \"q\" 'tick'":"text; -- /* */ \\ \"q\" 'tick'","id":1}])", false) +
           Chunk(R"([{"col; -- /* */ \\ \"q\" 'tick'":"'; drop table sample.sales; --","id":2}])", false) +
           Chunk("[]", true)},
      {"get-rows escapes", "POST", "/api/v1/get-rows",
       Body("select '<a&b>' as \"x<y\", 1.5e-7::float as f, 'NaN'::float as n"), 200,
       "application/json; charset=utf-8",
       R"({"rows":[{"f":1.5e-7,"n":null,"x\u003cy":"\u003ca\u0026b\u003e"}],"total":1})"},
      {"load-data 5 rows by 2", "POST", "/api/v1/load-data", Body(five, R"("limit":2)"), 200,
       "application/x-ndjson",
       Chunk(R"([{"id":1,"region":"north"},{"id":2,"region":"north"}])", false) +
           Chunk(R"([{"id":3,"region":"north"},{"id":4,"region":"south"}])", false) +
           Chunk(R"([{"id":5,"region":"south"}])", true)},
      {"load-data 4 rows by 2", "POST", "/api/v1/load-data", Body(four, R"("limit":2)"), 200,
       "application/x-ndjson",
       Chunk(R"([{"id":1},{"id":2}])", false) + Chunk(R"([{"id":3},{"id":4}])", false) +
           Chunk("[]", true)},
      {"load-data without rows", "POST", "/api/v1/load-data",
       Body("select id from sample.empty_table", R"("limit":2)"), 200, "application/x-ndjson",
       Chunk("[]", true)},
      {"load-data limit 0", "POST", "/api/v1/load-data", Body(four, R"("limit":0,"columns":[{"name":"z"}])"),
       200, "application/x-ndjson", Chunk(R"([{"id":1},{"id":2},{"id":3},{"id":4}])", true)},
      {"load-data negative limit", "POST", "/api/v1/load-data", Body(four, R"("limit":-2)"), 200,
       "application/x-ndjson",
       Chunk("null", false, "limit -2 is negative: it must be 0 (one chunk) or a chunk size")},
      {"load-data of a syntax error", "POST", "/api/v1/load-data", Body("selec 1", R"("limit":2)"),
       200, "application/x-ndjson",
       Chunk("null", false, R"(ERROR 4856: [42601] Syntax error at or near \"selec\")")},
      {"load-data of a dropped connection", "POST", "/api/v1/load-data",
       Body("/*sim:drop_after=3*/ select g from generate_series(1, 10) g", R"("limit":2)"), 200,
       "application/x-ndjson", ""},  // checked below: two chunks, then an error chunk
      {"dataset-list", "POST", "/api/v1/dataset-list", "{not json", 501, "", ""},
      {"dataset-table", "POST", "/api/v1/dataset-table", "", 501, "", ""},
      {"export", "POST", "/api/v1/export", "{}", 501, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method == "GET" ? testhttp::Get(c.path) : testhttp::Post(c.path, c.body));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    EXPECT_EQ(r->Header("content-type"), c.contentType) << c.what;
    // The statement breaks off after the first full chunk, so the body must be rows 1 and 2
    // followed by a chunk with null data and an error. The wording of that error is left open,
    // which is why this case is compared by prefix.
    if (std::string(c.what) == "load-data of a dropped connection") {
      EXPECT_TRUE(r->body.starts_with(Chunk(R"([{"g":1},{"g":2}])", false) +
                                      R"({"data":null,"progress":0,"total":0,"complete":false,"error":")"))
          << r->body;
      // A complete chunk would tell the client that it had received all ten rows.
      EXPECT_EQ(r->body.find("\"complete\":true"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r->body, c.answer) << c.what;
  }
}

// The common error body without its trace id.
json ErrorBody(const testhttp::Response& r) {
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
  // throw. That is not an object, so the caller's is_object assertion fails and prints the body.
  json body = json::parse(r.body, nullptr, false);
  if (body.is_object()) body.erase("traceID");
  return body;
}

// All members but "error" must match exactly, so an extra or missing one fails too. "error" is
// matched by its beginning, and an empty prefix accepts any text.
TEST_F(PluginRoutes, ErrorAnswers) {
  ConnectFieldsSpec wrongPassword, unknownDatabase, refused;
  wrongPassword.password = "wrong";
  unknownDatabase.database = "nope";
  refused.port = "1";
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    json expected;  // without traceID; "error" compared by prefix when given as such
    std::string errorPrefix;
  };
  // Three different causes share this answer; what tells them apart is the "error" text, which
  // carries the server's own words for the password and the database.
  const json connectFailed = {{"code", "bad request"}, {"httpCode", 400}, {"title", "Bad request"},
                              {"message", "connect failed"}};
  const json unhandled = {{"code", ""}, {"httpCode", 500}, {"title", "Unhandled error"},
                          {"message", "internal server error"}};
  // The same missing table is a 400 with a "relation" entry from get-columns and an untranslated
  // 500 from get-rows. The order_by value decodes to a name with a quote inside; taken as one
  // column name it does not exist, so the query fails. The load-data case with a wrong type fails
  // while the body is read, before the stream begins, and so still gets status 400.
  const std::vector<Case> cases = {
      {"wrong password", "/api/module/v1/check-connection",
       R"({"connect_fields":)" + ConnectFieldsJson(wrongPassword) + "}", 400, connectFailed,
       "FATAL 2248: [28000] Authentication failed"},
      {"unknown database", "/api/v1/get-rows", Body("select 1", "", unknownDatabase), 400,
       connectFailed, "FATAL 3794: [3D000] Database \"nope\" does not exist"},
      {"refused port", "/api/v1/table-list", R"({"connect_fields":)" + ConnectFieldsJson(refused) + "}",
       400, connectFailed, ""},
      {"missing table", "/api/v1/get-columns", Body("select * from sample.nope"), 400,
       {{"code", "validation error"}, {"httpCode", 400}, {"title", "Validation request error"},
        {"message", "relation not exist: Relation \"sample.nope\" does not exist"},
        {"errors", {{"relation", {{"key", "exists"}, {"condition", ""}}}}}},
       ""},
      {"syntax error", "/api/v1/get-columns", Body("selec 1"), 400,
       {{"code", "validation error"}, {"httpCode", 400}, {"title", "Validation request error"},
        {"message", "syntax error: Syntax error at or near \"selec\""},
        {"errors", {{"query", {{"key", "syntax error"}, {"condition", ""}}}}}},
       ""},
      {"division by zero", "/api/v1/get-columns", Body("select 1/0 as x"), 400,
       {{"code", "bad request"}, {"httpCode", 400}, {"title", "Bad request"},
        {"message", "Division by zero"}},
       "ERROR 3117: [22012] Division by zero"},
      {"get-rows of a missing table is not translated", "/api/v1/get-rows",
       Body("select * from sample.nope"), 500, unhandled, ""},
      {"hostile order_by stays one name", "/api/v1/get-rows",
       Body("select id from sample.sales", R"("order_by":"id\" desc; drop table sample.sales; --")"),
       500, unhandled, ""},
      {"malformed body", "/api/v1/get-rows", "{\"limit\":", 400,
       {{"code", "bad request"}, {"httpCode", 400}, {"title", "Bad request"},
        {"message", "received unexpected data types"}},
       ""},
      {"wrong type", "/api/v1/load-data", R"({"limit":"10"})", 400,
       {{"code", "bad request"}, {"httpCode", 400}, {"title", "Bad request"},
        {"message", "received unexpected data types"}},
       "json: cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    auto r = Post(c.path, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    json body = ErrorBody(*r);
    ASSERT_TRUE(body.is_object()) << c.what << ": " << r->body;
    // The text is taken out before the comparison, because the expected bodies do not contain it.
    // A missing member reads as an empty string, which then fails wherever a prefix is given.
    std::string error = body.value("error", "");
    body.erase("error");
    EXPECT_EQ(body, c.expected) << c.what;
    EXPECT_TRUE(error.starts_with(c.errorPrefix)) << c.what << ": " << error;
  }
  EXPECT_EQ(PgCount("select count(*) from sample.sales"), 10) << "nothing was dropped";
}

// Pasted into a statement, a lone quote would break it. As a bound value it is just something to
// look for, so the answer is the tables whose names contain it, or none, with status 200.
TEST_F(PluginRoutes, HostileSearchTextsAreBoundValues) {
  for (const std::string search :
       {"'; drop table sample.sales; --", "\\", "/* */", "it's", "\"", "SEMI; -- /* x */"}) {
    // The connect fields are parsed back into a value, because the string itself would be nested
    // as a JSON string rather than as an array.
    auto r = Post("/api/v1/table-list", json{{"connect_fields", json::parse(ConnectFieldsJson())},
                                             {"search", search}, {"limit", 10}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << search << ": " << r->body;
    json body = json::parse(r->body);
    std::vector<std::string> names;
    for (const auto& t : body["rows"]) names.push_back(t["name"]);
    std::vector<std::string> expected;
    // A backslash keeps its LIKE meaning (it escapes the "%" after it): nothing matches it.
    if (search == "it's") expected = {"it's"};
    // Schema "hostile" comes before "sample".
    if (search == "\"") expected = {"semi; -- /* x */ back\\slash \"q\" 'tick'", "Quoted \"Name\""};
    // Upper case in the search still finds the lower-case name, so the match ignores case.
    if (search.starts_with("SEMI")) expected = {"semi; -- /* x */ back\\slash \"q\" 'tick'"};
    EXPECT_EQ(names, expected) << search;
    EXPECT_EQ(body["total"], expected.size()) << search;
  }
  EXPECT_EQ(PgCount("select count(*) from sample.sales"), 10);
}

TEST_F(PluginRoutes, ASilentServerEndsTheStreamAfterTwentySeconds) {
  ConnectFieldsSpec silent;
  silent.port = Env("DV_TEST_VERTICA_SILENT_PORT");
  // The client's limit has to exceed the service's 20 seconds, or it would give up before the
  // error chunk arrives.
  testhttp::Connection c(service_->Port(), 40s);
  ASSERT_TRUE(c.Send(testhttp::Post("/api/v1/load-data", Body("select 1", R"("limit":2)", silent))));
  // The headers come at once, before any database work.
  while (c.Pending().find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  // The status is already sent when the connect fails, so the failure can be told only inside the
  // stream.
  EXPECT_TRUE(c.Pending().starts_with("HTTP/1.1 200 OK\r\n"));
  auto started = std::chrono::steady_clock::now();
  auto r = c.Read();
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, Chunk("null", false, "bad credentials or connect timeout"));
  // The clock starts after the headers have been read, so the wait may come out a little below 20
  // seconds. More than 15 still rules out a quick refusal.
  EXPECT_GT(waited, 15s) << "the connect limit is 20 seconds";
}

TEST_F(PluginRoutes, AClientThatLeavesStopsTheLoadAndItsStatement) {
  const std::string marker = "e2e_leave_marker";
  const std::string pid = std::to_string(service_->Pid());
  // Settle, then count what the service holds while idle.
  ASSERT_TRUE(Post("/api/v1/get-rows", Body("select 1 as x")));
  // The request before this lets the service create what it needs on first use, so that it is part
  // of the baseline and does not look like a leak later.
  ProcessCounts idle = SettledCounts(pid);
  long sessions = ServerSessions(pid);
  {
    testhttp::Connection c(service_->Port(), 10s);
    // An ASSERT in the helper returns from the helper only; this wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(StartSlowLoad(c, marker));
  }  // the client goes away
  EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 0; }, 10s))
      << "the statement is cancelled on the server (it runs far longer when left alone)";
  EXPECT_TRUE(Eventually([&] { return ServerSessions(pid) <= sessions; }, 3s));
  // Compared as an upper bound, not for equality: the service may also have let go of something
  // that was open at the baseline.
  EXPECT_TRUE(Eventually([&] { return CountsOf(pid).AtMost(idle); }))
      << "fds " << idle.fds << " -> " << OpenFds(pid) << ", threads " << idle.threads << " -> "
      << Threads(pid);
  std::string log = service_->Log();
  EXPECT_TRUE(log.find("client gone in middle of stream") != std::string::npos ||
              log.find("context canceled") != std::string::npos);
}

TEST_F(PluginRoutes, AStoppingServiceCancelsTheStatementsOfItsRequests) {
  const std::string marker = "e2e_stop_marker";
  // A process of its own, because it is stopped here and the shared one must serve the other
  // tests.
  ServiceProcess stopping(DV_SERVICE_BINARY, {.dirPrefix = "dv-connector-e2e"});
  ASSERT_TRUE(stopping.WaitServing());
  testhttp::Connection c(stopping.Port(), 10s);
  ASSERT_NO_FATAL_FAILURE(StartSlowLoad(c, marker));
  // The client is still connected at this point, so the cancel has to come from the stop and not
  // from a lost client.
  EXPECT_EQ(stopping.Stop(SIGTERM, 30s), 0);
  EXPECT_TRUE(Eventually([&] { return RunningStatements(marker) == 0; }, 10s))
      << "the statement is cancelled on the server when the service stops";
}

// Looks for descriptors, threads and sessions kept after failed requests. The answers are not
// checked here; the calls only have to run their course.
TEST_F(PluginRoutes, FailuresLeaveNothingOpen) {
  const std::string pid = std::to_string(service_->Pid());
  ConnectFieldsSpec wrongPassword, refused;
  wrongPassword.password = "wrong";
  refused.port = "1";
  ASSERT_TRUE(Post("/api/v1/get-rows", Body("select 1 as x")));
  ProcessCounts idle = SettledCounts(pid);
  long sessions = ServerSessions(pid);
  // Something left open once per round adds up to three by the end.
  for (int round = 0; round < 3; ++round) {
    Post("/api/module/v1/check-connection", R"({"connect_fields":)" + ConnectFieldsJson() + "}");
    Post("/api/module/v1/check-connection", R"({"connect_fields":)" + ConnectFieldsJson(wrongPassword) + "}");
    Post("/api/v1/get-rows", Body("select 1", "", refused));
    Post("/api/v1/get-columns", Body("select * from sample.nope"));
    Post("/api/v1/get-rows", Body("select 1/0 as x"));
    Post("/api/v1/load-data", Body("selec 1", R"("limit":1)"));
    Post("/api/v1/load-data", Body("/*sim:drop_after=2*/ select g from generate_series(1, 9) g", R"("limit":1)"));
    Post("/api/v1/table-list", R"({"connect_fields":)" + ConnectFieldsJson() + R"(,"limit":3})");
  }
  // Sessions end on the server a little after the service closes them, hence the wait.
  EXPECT_TRUE(Eventually([&] { return ServerSessions(pid) <= sessions; }, 3s));
  EXPECT_TRUE(Eventually([&] { return CountsOf(pid).AtMost(idle); }))
      << "fds " << idle.fds << " -> " << OpenFds(pid) << ", threads " << idle.threads << " -> "
      << Threads(pid);
}

}  // namespace
