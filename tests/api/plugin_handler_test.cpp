// The plugin handlers over the real router and server, with a small data source of the test's
// own behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/plugin_handler.h"
#include "api/router.h"
#include "http/capturing_log.h"
#include "http/raw_client.h"
#include "http/server_fixture.h"
#include "http/service_error.h"
#include "plugin/descriptor.h"

namespace {

using namespace std::chrono_literals;
using plugin_use_case::LoadDataStreams;

// Runs the load-data producer given by the test, on a thread of its own as a real use case does.
using Producer = std::function<void(const core::Context&, const plugin::LoadDataRequest&,
                                    LoadDataStreams)>;

// Offers exactly the operations of `Interface`.
class BasicSource : public virtual plugin_use_case::Interface {
 public:
  // Each producer thread uses this object's members, so it is joined before they are destroyed. A
  // producer that never returns would hang the destructor here, which is why the producers below
  // give up when a send fails.
  ~BasicSource() override {
    for (auto& t : producers_) t.join();
  }

  // Only the first "password" field decides the outcome. Any other value returns `failWith`, so a
  // test must set that error first; left empty, it equals the success value and a wrong password
  // is accepted too.
  core::Error CheckConnection(const core::Context&, const plugin::ConnectRequest& req) override {
    if (plugin::FieldByName(req.ConnectFields, "password") != "secret") return failWith;
    return {};
  }
  core::Result<plugin::GetColumnsResponse> GetColumns(
      const core::Context&, const plugin::GetColumnsRequest& req) override {
    // An error left empty tests as false, so the operation succeeds until a test sets `failWith`.
    if (failWith) return core::Fail(failWith);
    plugin::GetColumnsResponse out;
    out.Columns = std::vector<plugin::ColumnInfo>{};
    // The sql text itself becomes the column's name and path, so the reply shows what was decoded.
    // When the field is given twice, the route test expects the first value: "a<b" and not
    // "second".
    std::string sql(plugin::FieldByName(req.QueryFields, "sql"));
    out.Columns->push_back({sql, sql, "VARCHAR", plugin::ColumnType::ColumnTypeString});
    return out;
  }
  plugin::InfoResponse Info(const core::Context&) override { return plugin::VerticaInfo("2.8.2"); }
  LoadDataStreams LoadData(const core::Context& ctx,
                           const plugin::LoadDataRequest& req) override {
    // The caller gets the stream handles at once while the thread fills the same queues. Context,
    // request and handles are captured by value because the thread goes on after this call has
    // returned.
    auto streams = LoadDataStreams::Make();
    // Guards the thread list, since requests may reach the source from different server threads.
    std::lock_guard lock(mutex_);
    producers_.emplace_back([this, ctx, req, streams] {
      producer(ctx, req, streams);
      // Set only after the producer has returned, by whichever path. A test that sees it true may
      // therefore read what the producer wrote to plain variables.
      producerEnded = true;
    });
    return streams;
  }

  // The error the operations answer with; empty means success. It has no lock, so tests change it
  // only between requests.
  core::Error failWith;
  // Must be set before a load-data request reaches the use case: calling an empty std::function
  // throws, and an exception leaving the thread would end the whole test program.
  Producer producer;
  std::atomic<bool> producerEnded{false};

 private:
  std::mutex mutex_;
  std::vector<std::thread> producers_;
};

// Offers every operation but the dataset ones, as the Vertica data source does.
class DatabaseSource : public BasicSource,
                       public plugin_use_case::TabularSourceInterface,
                       public plugin_use_case::DatabaseInterface {
 public:
  // Echoes the bound request as one row, so a wrongly decoded field shows up in the reply. The
  // total tells an empty list from a null or absent one: "connect_fields":[] gives 0, null gives
  // -1.
  core::Result<plugin::GetRowsResponse> GetRows(const core::Context&,
                                                const plugin::GetRowsRequest& req) override {
    if (failWith) return core::Fail(failWith);
    plugin::GetRowsResponse out;
    plugin::RowJsonWriter w(out.Rows);
    w.BeginRow();
    w.Key("limit");
    w.Int(req.Limit);
    w.Key("offset");
    w.Int(req.Offset);
    w.Key("order_by");
    w.String(req.OrderBy);
    w.Key("sort_order");
    w.Int(static_cast<std::int64_t>(req.SortOrder));
    w.EndRow();
    out.Total = req.ConnectFields ? static_cast<std::int64_t>(req.ConnectFields->size()) : -1;
    return out;
  }
  // Turns each rule of the group into one row that shows how its optional parts were decoded. A
  // rule with table_name ["public","t"] and limit 3 gives "public" and 3; one with an empty
  // table_name and no limit gives "" and null.
  core::Result<plugin::GetAggregateResponse> Aggregate(
      const core::Context&, const plugin::GetAggregateRequest& req) override {
    if (failWith) return core::Fail(failWith);
    plugin::GetAggregateResponse out;
    out.Rows.SetEmpty();
    if (req.RuleGroup) {
      for (const auto& rule : *req.RuleGroup) {
        plugin::Row row;
        row["table"] = rule.table_name.empty() ? std::string() : rule.table_name.front();
        row["limit"] = rule.limit ? plugin::RowValue(*rule.limit) : plugin::RowValue();
        out.Rows.Append(row);
      }
    }
    // NaN has no JSON form, so this row lets the operation succeed and makes writing its answer
    // fail afterwards.
    if (aggregateNaN) out.Rows.Append({{"x", std::nan("")}});
    return out;
  }
  std::vector<std::string> AggregateFuncsImplemented() override { return {"SUM", "MIN"}; }
  // Gives one column per rule, with the alias as both name and path, so the order and number of
  // decoded rules can be read from the answer.
  core::Result<plugin::GetColumnsResponse> AggregateGetColumns(
      const core::Context&, const plugin::GetAggregateRequest& req) override {
    plugin::GetColumnsResponse out;
    out.Columns = std::vector<plugin::ColumnInfo>{};
    if (req.RuleGroup) {
      for (const auto& rule : *req.RuleGroup) {
        out.Columns->push_back({rule.alias, rule.alias, "INT", plugin::ColumnType::ColumnTypeNumber});
      }
    }
    return out;
  }
  // Counts the rules without looking into them, so [{},{}] gives 2, while a null group gives -1
  // and stays distinct from an empty one, which gives 0.
  core::Result<plugin::CountAggregateResponse> CountAggregate(
      const core::Context&, const plugin::CountAggregateRequest& req) override {
    return plugin::CountAggregateResponse{req.RuleGroup ? static_cast<std::int64_t>(req.RuleGroup->size()) : -1};
  }
  plugin::GetDSNResponse GetDsn(const plugin::GetDSNRequest& req) override {
    return {"vertica://" + std::string(plugin::FieldByName(req.ConnectFields, "host"))};
  }
  core::Result<plugin::TableListResponse> TableList(const core::Context&,
                                                    const plugin::TableListRequest& req) override {
    // The search text comes back as the table name and the limit as the count, which proves both
    // were bound. The empty optional is written as "columns":null.
    plugin::TableListResponse out;
    out.Table = std::vector<plugin::TableListResponseTable>{{req.Search, "public", std::nullopt}};
    out.Count = req.Limit;
    return out;
  }

  bool aggregateNaN = false;
};

// Wires a use case to a real server, with the handler's operations mounted in the router. Member
// order matters: `rest` is built from `validation` and `log`, so they come first, and `server`
// comes last so that it is destroyed while the router its callback uses still exists.
class PluginHandlerTest : public ::testing::Test {
 protected:
  // Replaces the handler, the router and the server, in that order. The server's callback reads
  // `router` through this fixture, so a test that starts twice resets the old server first. `base`
  // is the context the server runs under; cancelling it stands for a stopping service.
  void Start(std::shared_ptr<plugin_use_case::Interface> useCase,
             core::Context base = core::Context::Background()) {
    handler = plugin_api::NewHandler(rest, std::move(useCase), log);
    api::Deps deps;
    deps.ModuleApiHandler = plugin_api::Operations(handler);
    deps.Log = &log;
    router = api::NewRouter(deps);
    server = std::make_unique<testhttp::ServerFixture>(
        [this](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
          router->Serve(req, w, ctx);
        },
        http::ServerOptions{}, base);
  }

  // Opens a new connection for every request, so no case depends on what an earlier one left
  // behind. The result can be empty, so callers assert it before they look inside.
  std::optional<testhttp::Response> Call(const std::string& raw) {
    testhttp::Connection c(server->Port());
    return c.RoundTrip(raw);
  }

  // Both the level and the whole message must match exactly; part of a message is not enough.
  // Changing a logged text therefore breaks the tests that look for it.
  bool LogHas(std::string_view level, std::string_view message) {
    for (const auto& l : log.Lines()) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }

  testhttp::CapturingLog log;
  http::ValidationService validation;
  http::RestService rest{validation, log};
  std::shared_ptr<plugin_api::Handler> handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<testhttp::ServerFixture> server;
};

constexpr const char* kJsonType = "application/json; charset=utf-8";

TEST_F(PluginHandlerTest, EveryRouteAnswersItsOperationsResult) {
  auto source = std::make_shared<DatabaseSource>();
  Start(source);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"POST", "/api/v1/get-dsn", R"({"connect_fields":[{"name":"host","value":"db1"}]})",
       R"({"DSN":"vertica://db1"})"},
      {"POST", "/api/v1/get-columns",
       R"({"query_fields":[{"name":"sql","value":"a<b"},{"name":"sql","value":"second"}]})",
       R"({"columns":[{"Name":"a\u003cb","Path":"a\u003cb","Type":"VARCHAR","BaseType":0}],"progress_type":null})"},
      {"POST", "/api/v1/get-rows",
       R"({"connect_fields":[],"limit":10,"offset":20,"order_by":"x","sort_order":2})",
       R"({"rows":[{"limit":10,"offset":20,"order_by":"x","sort_order":2}],"total":0})"},
      {"POST", "/api/v1/get-rows", R"({"Connect_Fields":null,"LIMIT":3})",
       R"({"rows":[{"limit":3,"offset":0,"order_by":"","sort_order":0}],"total":-1})"},
      {"POST", "/api/v1/table-list", R"({"search":"sa'les","limit":5,"extra":{"a":[1]}})",
       R"({"rows":[{"name":"sa'les","scheme":"public","columns":null}],"total":5})"},
      {"POST", "/api/v1/aggregate",
       R"({"rule_group":[{"table_name":["public","t"],"limit":3},{"table_name":[]}]})",
       R"({"rows":[{"limit":3,"table":"public"},{"limit":null,"table":""}]})"},
      {"POST", "/api/v1/aggregate-columns", R"({"rule_group":[{"alias":"a"}]})",
       R"({"columns":[{"Name":"a","Path":"a","Type":"INT","BaseType":1}],"progress_type":null})"},
      {"POST", "/api/v1/count-aggregate", R"({"rule_group":[{},{}]})", R"({"total":2})"},
      {"POST", "/api/v1/count-aggregate", R"({"rule_group":null})", R"({"total":-1})"},
      {"GET", "/api/v1/aggregate-func-implemented", "", R"(["SUM","MIN"])"},
      {"GET", "/api/v1/info", "", json::Marshal(plugin::VerticaInfo("2.8.2"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = Call(std::string(c.method) == "GET" ? testhttp::Get(c.path)
                                                 : testhttp::Post(c.path, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Compares raw bytes and not parsed JSON, so key order and escapes are part of what is
    // checked.
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->Header("content-type"), kJsonType);
  }
}

TEST_F(PluginHandlerTest, CheckConnectionAnswersAnEmptyBodyOrTheError) {
  auto source = std::make_shared<DatabaseSource>();
  // Set before the accepted call as well, so the 200 below can only come from the password
  // matching.
  source->failWith = http::BadRequestError("connect failed", core::Error::New("FATAL 28000"));
  Start(source);
  auto ok = Call(testhttp::Post("/api/module/v1/check-connection",
                                R"({"connect_fields":[{"name":"password","value":"secret"}]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "");
  // A success without a body must not claim a content type.
  EXPECT_EQ(ok->Header("content-type"), "");

  auto refused = Call(testhttp::Post("/api/module/v1/check-connection",
                                     R"({"connect_fields":[{"name":"password","value":"x"}]})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto body = nlohmann::json::parse(refused->body);
  // The service error's parts arrive separately: its kind as the code, its own text as the
  // message, and the text of its cause as the error.
  EXPECT_EQ(body["code"], "bad request");
  EXPECT_EQ(body["message"], "connect failed");
  EXPECT_EQ(body["error"], "FATAL 28000");
}

TEST_F(PluginHandlerTest, UseCaseFailuresAreAnsweredThroughTheErrorBody) {
  auto source = std::make_shared<DatabaseSource>();
  Start(source);
  struct Case {
    core::Error failure;
    int status;
    std::string code;
    std::string title;
  };
  // The first failure is a service error under two wrappers, which must still be found and
  // answered with its own 422. The second has no service error anywhere in it, so it becomes a 500
  // with an empty code.
  const Case cases[] = {
      {core::Error::Wrap(core::Error::Wrap(http::SqlError("ERROR 4566: no such table"),
                                           "plugin_use_case useCase Aggregate Query failed"),
                         "outer failed"),
       422, "sql error", "SQL Error"},
      {core::Error::New("server closed the connection"), 500, "", "Unhandled error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.Text());
    // The running server shares this source, so the next request sees the new failure without a
    // restart.
    source->failWith = c.failure;
    for (const char* path : {"/api/v1/get-rows", "/api/v1/get-columns", "/api/v1/aggregate"}) {
      // An empty object binds without error, so the request gets as far as the use case and its
      // failure.
      auto r = Call(testhttp::Post(path, "{}"));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << path;
      auto body = nlohmann::json::parse(r->body);
      EXPECT_EQ(body["code"], c.code);
      EXPECT_EQ(body["title"], c.title);
    }
  }
  EXPECT_TRUE(LogHas("error", "server closed the connection"));
}

TEST_F(PluginHandlerTest, AnAggregateRowThatCannotBeWrittenIsAnUnhandledError) {
  auto source = std::make_shared<DatabaseSource>();
  source->aggregateNaN = true;
  Start(source);
  auto r = Call(testhttp::Post("/api/v1/aggregate", "{}"));
  ASSERT_TRUE(r);
  // A 500 is still possible only because the rows are turned into JSON before the status is sent.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(nlohmann::json::parse(r->body)["title"], "Unhandled error");
  EXPECT_TRUE(LogHas("error",
                     "plugin_api Handler Aggregate Marshal failed: json: unsupported value: NaN"));
}

TEST_F(PluginHandlerTest, BindingFailuresAnswer400WithTheDecodersText) {
  Start(std::make_shared<DatabaseSource>());
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  };
  // The texts are compared in full. Most name the type, the field and the expected kind; 300 fails
  // because an int8 ends at 127. Rule groups report in another form, with the index of the bad
  // element: rule_group[0].limit.
  const Case cases[] = {
      {"/api/v1/get-rows", "", "EOF"},
      {"/api/v1/get-rows", R"({"limit":"10"})",
       "json: cannot unmarshal string into field GetRowsRequest.limit of type int64"},
      {"/api/v1/get-rows", R"({"limit":1.5})",
       "json: cannot unmarshal number 1.5 into field GetRowsRequest.limit of type int64"},
      {"/api/v1/get-rows", R"({"sort_order":300})",
       "json: cannot unmarshal number 300 into field GetRowsRequest.sort_order of type int8"},
      {"/api/v1/table-list", R"({"connect_fields":{}})",
       "json: cannot unmarshal object into field TableListRequest.connect_fields of type "
       "[]FieldValue"},
      {"/api/v1/get-dsn", R"({"connect_fields":[{"name":1}]})",
       "json: cannot unmarshal number 1 into field FieldValue.connect_fields.name of type string"},
      {"/api/v1/aggregate", R"({"rule_group":[{"limit":"x"}]})",
       "rule_group[0].limit: expected an integer, got a string"},
      {"/api/v1/load-data", R"({"limit":true})",
       "json: cannot unmarshal bool into field LoadDataRequest.limit of type int64"},
      {"/api/module/v1/check-connection", "[1]",
       "json: cannot unmarshal array into value of type ConnectRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = Call(testhttp::Post(c.path, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("content-type"), kJsonType);
    auto body = nlohmann::json::parse(r->body);
    EXPECT_EQ(body["code"], "bad request");
    EXPECT_EQ(body["message"], "received unexpected data types");
    EXPECT_EQ(body["error"], c.error);
  }
}

TEST_F(PluginHandlerTest, MissingCapabilitiesAnswer501BeforeTheBodyIsRead) {
  // A source with only the basic operations, and a database without the dataset routes.
  struct Case {
    std::shared_ptr<plugin_use_case::Interface> source;
    std::vector<std::pair<const char*, const char*>> routes;
  };
  // What DatabaseSource adds to BasicSource. The latter must refuse all of these, while the former
  // is not asked for them here.
  const std::vector<std::pair<const char*, const char*>> databaseRoutes = {
      {"POST", "/api/v1/get-dsn"},     {"POST", "/api/v1/get-rows"},
      {"POST", "/api/v1/table-list"},  {"POST", "/api/v1/aggregate"},
      {"POST", "/api/v1/aggregate-columns"}, {"POST", "/api/v1/count-aggregate"},
      {"GET", "/api/v1/aggregate-func-implemented"}};
  const std::vector<std::pair<const char*, const char*>> elsewhere = {
      {"POST", "/api/v1/dataset-list"}, {"POST", "/api/v1/dataset-table"},
      {"POST", "/api/v1/export"},       {"POST", "/api/v1/archive"},
      {"POST", "/api/v1/archive/7/p1/export"}, {"POST", "/api/v1/archive/7/download"}};
  auto all = databaseRoutes;
  all.insert(all.end(), elsewhere.begin(), elsewhere.end());
  const Case cases[] = {{std::make_shared<BasicSource>(), all},
                        {std::make_shared<DatabaseSource>(), elsewhere}};
  for (const auto& c : cases) {
    Start(c.source);
    for (const auto& [method, path] : c.routes) {
      // The first two bodies would give a 400 if they were decoded and the last an "EOF" failure,
      // so a 501 for each shows that the capability is checked first. GET requests carry no body
      // and are simply repeated.
      for (const char* body : {"{not json", R"({"limit":"x"})", ""}) {
        SCOPED_TRACE(std::string(method) + " " + path + " " + body);
        auto r = Call(std::string(method) == "GET" ? testhttp::Get(path)
                                                   : testhttp::Post(path, body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 501);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->Header("content-type"), "");
      }
    }
    // The old server must be gone before the next Start replaces the router that its callback
    // reads.
    server.reset();
  }
}

// ---- load-data ----

plugin::DataChunk Chunk(std::vector<std::int64_t> ids, bool complete) {
  plugin::DataChunk c;
  // Starts from an empty list so that a chunk without ids still has its data set, unlike a
  // default-constructed DataChunk.
  c.Data = plugin::DataType::EmptyList();
  plugin::RowJsonWriter w(c.Data);
  for (auto id : ids) {
    w.BeginRow();
    w.Key("id");
    w.Int(id);
    w.Key("name");
    w.String("n<" + std::to_string(id) + ">");
    w.EndRow();
  }
  c.Complete = complete;
  return c;
}

// A gate the producer waits at until the test opens it.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot miss the signal between checking and
  // going to sleep. The gate never closes again, so opening it before anyone waits works too.
  void Open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if the gate is still closed when the limit runs out, so a failed test does not
  // leave the producer waiting for ever. The predicate also covers spurious wake-ups.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string LoadDataRequestText(std::int64_t limit) {
  return testhttp::Post("/api/v1/load-data",
                        R"({"connect_fields":[],"query_fields":[],"limit":)" +
                            std::to_string(limit) + "}");
}

TEST_F(PluginHandlerTest, LoadDataWritesChunksBackToBackInOrder) {
  auto source = std::make_shared<DatabaseSource>();
  source->producer = [](const core::Context& ctx, const plugin::LoadDataRequest& req,
                        LoadDataStreams s) {
    EXPECT_EQ(req.Limit, 2);
    // Send returns an error once the stream can take no more, and the producer must then stop.
    if (s.Chunks->Send(ctx, Chunk({1, 2}, false))) return;
    if (s.Chunks->Send(ctx, Chunk({3, 4}, false))) return;
    (void)s.Chunks->Send(ctx, Chunk({5}, true));
  };
  Start(source);
  auto r = Call(LoadDataRequestText(2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/x-ndjson");
  EXPECT_EQ(r->Header("cache-control"), "no-cache");
  EXPECT_EQ(r->Header("connection"), "keep-alive");
  EXPECT_TRUE(r->chunked);
  // The chunks follow each other with no separator between them, and only the last one carries
  // "complete":true.
  EXPECT_EQ(r->body,
            R"({"data":[{"id":1,"name":"n\u003c1\u003e"},{"id":2,"name":"n\u003c2\u003e"}],"progress":0,"total":0,"complete":false,"error":""})"
            R"({"data":[{"id":3,"name":"n\u003c3\u003e"},{"id":4,"name":"n\u003c4\u003e"}],"progress":0,"total":0,"complete":false,"error":""})"
            R"({"data":[{"id":5,"name":"n\u003c5\u003e"}],"progress":0,"total":0,"complete":true,"error":""})");
}

TEST_F(PluginHandlerTest, LoadDataChunkBytesAreThoseOfTheRecord) {
  // The stream writes a chunk around its row text; the bytes must be the record's own.
  plugin::DataChunk withError;
  // Mixes what an encoder must treat specially: a line break, quotes, the HTML characters, the
  // line separator U+2028 and a byte that is not valid UTF-8.
  withError.Error = "line1\n\"quoted\" <&> \xe2\x80\xa8 \xff";
  plugin::DataChunk odd = Chunk({-7}, false);
  odd.Progress = 12;
  odd.Total = -3;
  const plugin::DataChunk chunks[] = {Chunk({}, true), Chunk({1}, false), withError, odd,
                                      plugin::DataChunk{}};
  for (const auto& chunk : chunks) {
    auto source = std::make_shared<DatabaseSource>();
    source->producer = [&chunk](const core::Context& ctx, const plugin::LoadDataRequest&,
                                LoadDataStreams s) {
      // The shared chunk is const and is needed again for the expected bytes, so the final mark
      // goes on a copy. The expected record gets the same change below.
      plugin::DataChunk copy = chunk;
      copy.Complete = true;  // ends the stream
      (void)s.Chunks->Send(ctx, copy);
    };
    Start(source);
    auto r = Call(LoadDataRequestText(0));
    ASSERT_TRUE(r);
    plugin::DataChunk expected = chunk;
    expected.Complete = true;
    EXPECT_EQ(r->body, json::Marshal(expected));
    server.reset();
  }
}

TEST_F(PluginHandlerTest, LoadDataSendsHeadersAtOnceAndFlushesEachChunk) {
  Gate first, second;  // outlive the source, whose destructor joins the producer
  auto source = std::make_shared<DatabaseSource>();
  source->producer = [&](const core::Context& ctx, const plugin::LoadDataRequest&,
                         LoadDataStreams s) {
    if (!first.Wait()) return;
    if (s.Chunks->Send(ctx, Chunk({1}, false))) return;
    if (!second.Wait()) return;
    (void)s.Chunks->Send(ctx, Chunk({2}, true));
  };
  Start(source);
  testhttp::Connection c(server->Port());
  ASSERT_TRUE(c.Send(LoadDataRequestText(1)));
  // Headers arrive while the producer has not sent anything.
  while (c.Pending().find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  EXPECT_TRUE(c.Pending().starts_with("HTTP/1.1 200 OK\r\n"));
  // Opened only after the headers were read. A handler that held them back until the first chunk
  // would leave the loop above without data, since the producer is still waiting.
  first.Open();
  // The first chunk arrives while the producer waits to send the second.
  const std::string one = json::Marshal(Chunk({1}, false));
  while (c.Pending().find(one) == std::string::npos) ASSERT_TRUE(c.ReadMore()) << c.Pending();
  second.Open();
  // The zero-length chunk that ends a chunked body has arrived by the time this is searched for,
  // so the whole second record must be in the buffer.
  const std::string two = json::Marshal(Chunk({2}, true));
  while (c.Pending().find("\r\n0\r\n\r\n") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  EXPECT_NE(c.Pending().find(two), std::string::npos);
}

TEST_F(PluginHandlerTest, LoadDataErrorBecomesOneErrorChunkWithTheInnermostText) {
  struct Case {
    core::Error failure;
    std::string text;
  };
  // The first failure is followed through both wrappers down to its root text. The second stops at
  // the service error, whose own text already includes its cause, so the kind and message are
  // kept.
  const Case cases[] = {
      {core::Error::Wrap(core::Error::Wrap(core::Error::New("bad credentials or connect timeout"),
                                           "plugin_service service Connect failed"),
                         "module_use_case useCase read Connect failed"),
       "bad credentials or connect timeout"},
      {core::Error::Wrap(http::BadRequestError("connect failed",
                                               core::Error::New("FATAL 28000: wrong password")),
                         "module_use_case useCase read Connect failed"),
       "[bad request] - Bad request: connect failed, error: FATAL 28000: wrong password"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged for the previous case could satisfy the check for this one.
    log.Clear();
    auto source = std::make_shared<DatabaseSource>();
    source->producer = [&c](const core::Context& ctx, const plugin::LoadDataRequest&,
                            LoadDataStreams s) {
      // A chunk goes out before the failure, so the 200 is already sent and the error can only
      // travel inside the stream.
      if (s.Chunks->Send(ctx, Chunk({1}, false))) return;
      (void)s.Errors->Send(ctx, c.failure);
    };
    Start(source);
    auto r = Call(LoadDataRequestText(1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Nothing but the error is set, so the last record has "complete":false; a client has to look
    // at the error text as well.
    plugin::DataChunk errorChunk;
    errorChunk.Error = c.text;
    EXPECT_EQ(r->body, json::Marshal(Chunk({1}, false)) + json::Marshal(errorChunk));
    // The log keeps the full text with every wrapper, while the client gets only the innermost
    // part.
    EXPECT_TRUE(LogHas("error", c.failure.Text()));
    server.reset();
  }
}

TEST_F(PluginHandlerTest, LoadDataWithABadBodyAnswersAnErrorBodyAndNoStream) {
  auto source = std::make_shared<DatabaseSource>();
  bool called = false;
  source->producer = [&](const core::Context&, const plugin::LoadDataRequest&, LoadDataStreams) {
    called = true;
  };
  Start(source);
  // The body breaks off after the colon, which gives "unexpected EOF"; a body with nothing in it
  // gives plain "EOF".
  auto r = Call(testhttp::Post("/api/v1/load-data", "{\"limit\":"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->Header("content-type"), kJsonType);
  // The body is decoded before streaming starts, so the failure can still be an ordinary JSON
  // answer with its own status.
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"], "unexpected EOF");
  server.reset();
  EXPECT_FALSE(called);
}

TEST_F(PluginHandlerTest, AClientThatGoesAwayEndsTheProducer) {
  auto source = std::make_shared<DatabaseSource>();
  std::atomic<int> sent{0};
  core::Error lastSend;
  source->producer = [&](const core::Context& ctx, const plugin::LoadDataRequest&,
                         LoadDataStreams s) {
    // An endless result: only the stream's end can stop it.
    for (std::int64_t i = 0;; ++i) {
      if (core::Error err = s.Chunks->Send(ctx, Chunk({i}, false))) {
        // A plain variable is enough: it is written before `producerEnded` is set, and the test
        // reads it only after seeing that flag.
        lastSend = err;
        return;
      }
      ++sent;
    }
  };
  Start(source);
  {
    testhttp::Connection c(server->Port());
    ASSERT_TRUE(c.Send(LoadDataRequestText(1)));
    while (c.Pending().find("\"complete\":false") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  }  // the client closes its connection
  // Polls for at least 1000 times 10 ms, about ten seconds, so a producer that never stops becomes
  // a failed assertion and not an endless wait.
  for (int i = 0; i < 1000 && !source->producerEnded; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(source->producerEnded) << "the producer still runs after the client left";
  EXPECT_TRUE(lastSend.Is(core::ContextCanceled())) << lastSend.Text();
  server.reset();
  // Either message is accepted, because the test does not fix whether the lost client or the
  // cancelled context is noticed first.
  bool noted = LogHas("error", "client gone in middle of stream") ||
               LogHas("error", "context canceled");
  EXPECT_TRUE(noted);
}

TEST_F(PluginHandlerTest, AStoppingServiceCutsTheStreamWithoutAFinalChunk) {
  auto [base, stop] = core::Context::WithCancel(core::Context::Background());
  // Declared before the source, whose destructor joins the producer that waits on it.
  Gate stopped;
  auto source = std::make_shared<DatabaseSource>();
  source->producer = [&](const core::Context& ctx, const plugin::LoadDataRequest&,
                         LoadDataStreams s) {
    if (s.Chunks->Send(ctx, Chunk({1}, false))) return;
    stopped.Wait();
    (void)s.Chunks->Send(ctx, Chunk({2}, true));  // fails: the request was cancelled
  };
  Start(source, base);
  testhttp::Connection c(server->Port());
  ASSERT_TRUE(c.Send(LoadDataRequestText(1)));
  while (c.Pending().find("\"complete\":false") == std::string::npos) ASSERT_TRUE(c.ReadMore());
  // Cancelled before the gate opens. In the other order the producer could send its final chunk in
  // time, and the stream would end normally.
  stop();
  stopped.Open();
  // The connection is cut: a properly ended body would pass for the whole answer.
  while (c.ReadMore()) {
  }
  // A client tells a cut answer from a whole one by this missing end mark, so writing it here
  // would hide the loss.
  EXPECT_EQ(c.Pending().find("\r\n0\r\n\r\n"), std::string::npos) << "the response was ended";
  EXPECT_EQ(c.Pending().find("\"complete\":true"), std::string::npos);
  server.reset();
  EXPECT_TRUE(LogHas("error", "context canceled"));
  for (int i = 0; i < 1000 && !source->producerEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(source->producerEnded);
}

TEST_F(PluginHandlerTest, AProducerThatClosesItsQueuesEndsTheStream) {
  auto source = std::make_shared<DatabaseSource>();
  source->producer = [](const core::Context& ctx, const plugin::LoadDataRequest&,
                        LoadDataStreams s) {
    // Closing the error queue first must not end the stream: the chunk sent afterwards still has
    // to arrive.
    s.Errors->Close();
    if (s.Chunks->Send(ctx, Chunk({1}, false))) return;
    // Closed without a chunk marked complete. The client gets no extra record for this; only the
    // log tells of it.
    s.Chunks->Close();
  };
  Start(source);
  auto r = Call(LoadDataRequestText(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, json::Marshal(Chunk({1}, false)));
  EXPECT_TRUE(LogHas("error", "plugin_api Handler LoadData: the stream ended without a final chunk"));
}

TEST_F(PluginHandlerTest, AChunkThatCannotBeWrittenEndsTheStream) {
  auto source = std::make_shared<DatabaseSource>();
  source->producer = [](const core::Context& ctx, const plugin::LoadDataRequest&,
                        LoadDataStreams s) {
    if (s.Chunks->Send(ctx, Chunk({1}, false))) return;
    // Marked as final, yet it never reaches the client, so the stream has to end because of the
    // write failure and not because of this mark.
    plugin::DataChunk late = Chunk({}, true);
    plugin::RowJsonWriter w(late.Data);
    w.BeginRow();
    w.Key("d");
    // The row can be built and sent without complaint; the date is refused only when the handler
    // writes the chunk, as the year then falls outside 0 to 9999.
    w.DateTime(std::chrono::sys_days(std::chrono::year(9999) / 12 / 31), 0, 86400);
    w.EndRow();
    (void)s.Chunks->Send(ctx, late);
  };
  Start(source);
  auto r = Call(LoadDataRequestText(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, json::Marshal(Chunk({1}, false))) << "nothing of the unwritable chunk";
  // The logged text names each step the failure passed through, from the handler down to the date.
  EXPECT_TRUE(LogHas("error",
                     "plugin_api Handler LoadData writeChunk failed: module_api - writeChunk "
                     "Marshal failed: json: error calling MarshalJSON for type "
                     "plugin_client.DataType: Time.MarshalJSON: year outside of range [0,9999]"));
}

TEST(InnermostText, StopsAtTheBottomOrAtAServiceError) {
  // The same root error is used bare, under two wrappers and as the cause of a service error. Only
  // the last keeps more than "EOF", because the descent stops at the service error and does not go
  // on to its cause.
  const core::Error plain = core::Error::New("EOF");
  const core::Error service = http::BadRequestError("connect failed", plain);
  const std::pair<core::Error, std::string> cases[] = {
      {plain, "EOF"},
      {core::Error::Wrap(core::Error::Wrap(plain, "b failed"), "a failed"), "EOF"},
      {core::Error::Wrap(service, "a failed"),
       "[bad request] - Bad request: connect failed, error: EOF"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(plugin_api::InnermostText(err), text);
}

}  // namespace
