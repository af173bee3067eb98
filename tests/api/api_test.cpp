/*
 * Sends raw HTTP requests to the service's router through a local test server and checks statuses,
 * headers, bodies, log lines and metrics. The base fixture supplies default dependencies; a test
 * may replace a handler in them and must call Start before its first Call. From there a request
 * goes from the server fixture into the router and its handler, while log output lands in a
 * capturing log that the test reads back. The metrics fixture adds a metrics factory and starts
 * the server in its own set-up, so its tests can send requests at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "api/router.h"
#include "core/version.h"
#include "http/capturing_log.h"
#include "http/raw_client.h"
#include "http/server_fixture.h"
#include "tracing/provider.h"

namespace {

// The order of the fields matters. The REST service takes the validation service and the log, so
// both are declared before it; the server comes last and is therefore destroyed first, while the
// router and everything its handlers use still exist.
class ApiTest : public ::testing::Test {
 protected:
  // Version and tracer are set for the whole process, once per suite and before any request: the
  // health check reports this version, and several tests expect real trace ids. The metrics
  // fixture inherits this step.
  static void SetUpTestSuite() {
    core::SetProgramVersion("2.8.2");
    tracing::InitTracer("database-vertica", "2.8.2");
  }

  // Works on its own copy of the dependencies, so setting the log does not touch the caller's. The
  // router is built before the server because the server's callback dereferences it on every
  // request.
  void Start(api::Deps deps) {
    deps.Log = &log;
    router = api::NewRouter(deps);
    server = std::make_unique<testhttp::ServerFixture>(
        [this](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
          router->Serve(req, w, ctx);
        });
  }

  api::Deps DefaultDeps() {
    api::Deps deps;
    // The callback reads statsFail at each request, so a test can switch from success to failure
    // without starting the server again.
    deps.MetricsHandler = api::ProcessMetrics(
        [this](const core::Context&) -> core::Result<api::ProcessStats> {
          if (statsFail) return core::Fail("no such process");
          // Both numbers are exact in binary, so the JSON text can be compared literally.
          return api::ProcessStats{12.5, 3.25};
        },
        rest);
    deps.ConfigHandler = api::ConfigEndpoint(cfg);
    return deps;
  }

  // Opens a new connection for each request, so no connection state carries over between calls.
  // Callers assert that a response came before they read it.
  std::optional<testhttp::Response> Call(const std::string& raw) {
    testhttp::Connection c(server->Port());
    return c.RoundTrip(raw);
  }

  testhttp::CapturingLog log;
  http::ValidationService validation;
  http::RestService rest{validation, log};
  config::ServiceConfig cfg = config::Defaults();
  bool statsFail = false;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<testhttp::ServerFixture> server;
};

TEST_F(ApiTest, HealthCheckIsExactAndUnlogged) {
  Start(DefaultDeps());
  auto r = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"version":"2.8.2","success":1})");
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  // The request log skips this path, so even a successful call leaves no line.
  EXPECT_TRUE(log.Lines().empty());
}

// The POST cases send a malformed body on purpose: the answer must still be 501 and not a 400 from
// binding, which shows that the body plays no part.
TEST_F(ApiTest, OperationsNotOfferedAnswer501WithAnEmptyBody) {
  Start(DefaultDeps());
  struct Case {
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "/api/v1/info"},
      {"POST", "/api/v1/get-columns"},
      {"POST", "/api/v1/load-data"},
      {"POST", "/api/v1/dataset-list"},
      {"POST", "/api/v1/dataset-table"},
      {"POST", "/api/v1/get-rows"},
      {"POST", "/api/v1/get-dsn"},
      {"POST", "/api/v1/aggregate"},
      {"POST", "/api/v1/aggregate-columns"},
      {"POST", "/api/v1/count-aggregate"},
      {"POST", "/api/v1/table-list"},
      {"GET", "/api/v1/aggregate-func-implemented"},
      {"POST", "/api/v1/export"},
      {"POST", "/api/v1/archive"},
      {"POST", "/api/v1/archive/7/p1/export"},
      {"POST", "/api/v1/archive/7/download"},
      {"POST", "/api/module/v1/check-connection"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    std::string raw = std::string(tc.method) == "GET" ? testhttp::Get(tc.path)
                                                      : testhttp::Post(tc.path, "{not json");
    auto r = Call(raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->Header("content-length"), "0");
    EXPECT_EQ(r->Header("content-type"), "");
  }
}

TEST_F(ApiTest, UnknownPathsWrongMethodsAndRedirects) {
  Start(DefaultDeps());
  // The path exists for GET only; a wrong method gives the same 404 as an unknown path, not a 405.
  auto r = Call(testhttp::Post("/api/v1/info", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
  r = Call(testhttp::Get("/api/v1/info/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("location"), "/api/v1/info");
  // A redirected GET gets 301, but a POST gets 307, which obliges the client to repeat the same
  // method and body at the new location.
  r = Call(testhttp::Post("/api/v1/get-rows/", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->Header("location"), "/api/v1/get-rows");

  auto lines = log.Lines();
  // Three requests were sent, yet only the 404 went through the logging stage. Its trace id must
  // not be all zeros, meaning that a trace was started although the client sent none.
  ASSERT_EQ(lines.size(), 1u) << "redirects are answered before the chain";
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message,
            "incoming request | StatusCode=404 | Method=POST | Path=/api/v1/info");
  EXPECT_NE(lines[0].traceId, std::string(32, '0'));
}

TEST_F(ApiTest, ProcessMetricsAnswersOrFailsAsUnhandled) {
  Start(DefaultDeps());
  auto r = Call(testhttp::Get("/api/v1/metrics"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"cpu":12.5,"memory":3.25})");
  // The same server now fails on the next request.
  statsFail = true;
  r = Call(testhttp::Get("/api/v1/metrics"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["title"], "Unhandled error");
  EXPECT_EQ(body["code"], "");
  EXPECT_EQ(body["traceID"].get<std::string>().size(), 32u);
  // Skipped by the request log; the failure itself is logged once at error level.
  auto lines = log.Lines();
  // Covers both calls: the successful one logs nothing, the failed one only its error, without an
  // extra request line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].message, "no such process");
}

TEST_F(ApiTest, ConfigEndpointShowsTheRecordWithoutThePassword) {
  Start(DefaultDeps());
  auto r = Call(testhttp::Get("/api/module/v1/config"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, cfg.EndpointJson());
  // Leaving out the first letter makes the search catch both "Password" and "password".
  EXPECT_EQ(r->body.find("assword"), std::string::npos);
  EXPECT_EQ(r->body.find("mowlt"), std::string::npos);
  auto body = nlohmann::json::parse(r->body);
  EXPECT_EQ(body["http"]["port"], 6055);
}

// An exception thrown in a handler must end as a 500 for that request alone. The health check
// afterwards proves that the server still answers.
TEST_F(ApiTest, HandlerFaultsBecome500AndTheServiceGoesOn) {
  api::Deps deps = DefaultDeps();
  deps.ModuleApiHandler.GetRows = [](http::Exchange&) { throw std::runtime_error("nil map"); };
  Start(deps);
  auto r = Call(testhttp::Post("/api/v1/get-rows", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"Message":"internal server error"})");
  r = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  bool sawRequestLine = false;
  // Looks for the request line anywhere in the log, so the test does not depend on how many other
  // lines the fault produces or in what order.
  for (const auto& l : log.Lines()) {
    if (l.message == "incoming request | StatusCode=500 | Method=POST | Path=/api/v1/get-rows") {
      sawRequestLine = true;
      // The request line stays at info level even for a 500.
      EXPECT_EQ(l.level, "info");
    }
  }
  EXPECT_TRUE(sawRequestLine);
}

TEST_F(ApiTest, SwaggerServesTheViewerAndTheDocument) {
  Start(DefaultDeps());
  auto page = Call(testhttp::Get("/swagger/index.html"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("doc.json"), std::string::npos);
  EXPECT_EQ(page->body.find("http"), page->body.find("http-equiv")) << "no external assets";

  auto doc = Call(testhttp::Get("/swagger/doc.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  auto json = nlohmann::json::parse(doc->body);
  EXPECT_EQ(json["swagger"], "2.0");
  EXPECT_EQ(json["host"], "");
  EXPECT_EQ(json["basePath"], "");
  EXPECT_TRUE(json["schemes"].empty());
  EXPECT_EQ(json["paths"]["/api/health-check"]["get"]["tags"][0], "Internal");
  EXPECT_EQ(json["paths"]["/api/v1/metrics"]["get"]["tags"][0], "metrics");
  EXPECT_EQ(json["paths"]["/api/v1/get-rows"]["post"]["responses"]["400"]["schema"]["$ref"],
            "#/definitions/rest_service.ResponseError");
  EXPECT_EQ(json["paths"].size(), 18u);
  for (const char* def : {"rest_service.ResponseError", "health_check.ResponseBody",
                          "metrics_service.Desc", "plugin_client.GetRowsRequest", "types.Rule"}) {
    EXPECT_TRUE(json["definitions"].contains(def)) << def;
  }
  // Every reference resolves.
  std::function<void(const nlohmann::json&)> check = [&](const nlohmann::json& node) {
    // The walk calls itself for every child, which is why it is held in a std::function and
    // captured by reference. It also goes on below an object that has a reference.
    if (node.is_object()) {
      if (node.contains("$ref")) {
        std::string ref = node["$ref"];
        // Cuts off the 14 characters of the prefix, so "#/definitions/types.Rule" is looked up as
        // "types.Rule".
        EXPECT_TRUE(json["definitions"].contains(ref.substr(std::string("#/definitions/").size())))
            << ref;
      }
      for (const auto& [k, v] : node.items()) check(v);
    } else if (node.is_array()) {
      for (const auto& v : node) check(v);
    }
  };
  check(json);

  for (const char* asset : {"/swagger/viewer.js", "/swagger/viewer.css", "/swagger/favicon.svg"}) {
    auto r = Call(testhttp::Get(asset));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << asset;
  }
  // The folder itself is an unknown name like any other.
  for (const char* name : {"/swagger/nothing.png", "/swagger/"}) {
    auto missing = Call(testhttp::Get(name));
    ASSERT_TRUE(missing) << name;
    EXPECT_EQ(missing->status, 404) << name;
  }
  auto bare = Call(testhttp::Get("/swagger"));
  ASSERT_TRUE(bare);
  // The redirect only adds the slash; its target is the folder name that has just answered 404.
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(bare->Header("location"), "/swagger/");
}

}  // namespace

#include <cstdio>
#include <fstream>

#include "api/metrics_wiring.h"

namespace {

// Runs the base fixture with metrics wired in. Each test builds its own factory, and the exact
// counts of 1 below rely on starting from zero.
class ApiMetricsTest : public ApiTest {
 protected:
  void SetUp() override {
    auto factory = metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
                                               metrics::WithServiceName("database-vertica"),
                                               metrics::WithMakeRegistryDefault(false)});
    // A fatal failure during set-up makes GoogleTest skip the test body, so no test runs without a
    // started server.
    ASSERT_TRUE(factory) << factory.error().Text();
    auto wiring = api::WireMetrics(*factory);
    ASSERT_TRUE(wiring) << wiring.error().Text();
    api::Deps deps = DefaultDeps();
    deps.Metrics = *wiring;
    // Gives the tests a route that reliably ends as a 500.
    deps.ModuleApiHandler.GetRows = [](http::Exchange&) { throw std::runtime_error("boom"); };
    Start(deps);
  }

  // Without an argument no Accept header is sent and the plain text format comes back; a media
  // type asks for another format.
  std::string Scrape(const std::string& accept = "") {
    auto r = Call(testhttp::Get("/metrics_v2", accept.empty() ? "" : "Accept: " + accept + "\r\n"));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return r ? r->body : "";
  }

  // Returns the lines that contain the needle, without their line breaks. For "a\nb" the first
  // step takes "a" and moves to position 2; the second finds no further break, takes "b" up to the
  // end and moves past it, which ends the loop.
  static std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
};

TEST_F(ApiMetricsTest, RequestsAreCountedWithTheirRouteStatusAndService) {
  ASSERT_TRUE(Call(testhttp::Get("/api/health-check")));
  ASSERT_TRUE(Call(testhttp::Get("/nowhere")));
  ASSERT_TRUE(Call(testhttp::Post("/api/v1/get-rows", "{}")));
  // HTTP methods are case-sensitive, so "Get" is not GET. The request ends as a 404 and is counted
  // under the method "unknown", apart from the "get" series.
  ASSERT_TRUE(Call("Get /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string text = Scrape();

  // The needles end with the value, so a series counts as present only with that very number.
  // Requests without a route share an empty path label instead of showing the path they asked for.
  auto has = [&](const std::string& series) { return !LinesWith(text, series).empty(); };
  EXPECT_TRUE(has(
      R"(http_requests_total{code="200",method="get",path="/api/health-check",service="database-vertica"} 1)"))
      << text;
  EXPECT_TRUE(
      has(R"(http_requests_total{code="404",method="get",path="",service="database-vertica"} 1)"));
  EXPECT_TRUE(has(
      R"(http_requests_total{code="500",method="post",path="/api/v1/get-rows",service="database-vertica"} 1)"));
  EXPECT_TRUE(has(
      R"(http_requests_total{code="404",method="unknown",path="",service="database-vertica"} 1)"));
  // The 404 body is written after the stages finished.
  EXPECT_TRUE(has(
      R"(http_response_size_bytes_sum{code="404",method="get",path="",service="database-vertica"} -1)"));
  auto buckets = LinesWith(
      text,
      R"(http_request_duration_seconds_bucket{code="200",method="get",path="/api/health-check")");
  // Five finite bounds plus the closing +Inf bucket, in rising order.
  ASSERT_EQ(buckets.size(), 6u);
  EXPECT_NE(buckets[0].find("le=\"0.1\""), std::string::npos);
  EXPECT_NE(buckets[5].find("le=\"+Inf\""), std::string::npos);
  for (const auto& line : LinesWith(text, "{")) {
    // Comment lines may contain a brace too, but carry no labels.
    if (line.starts_with("#")) continue;
    EXPECT_NE(line.find("service=\"database-vertica\""), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("traceID"), std::string::npos) << "no exemplars in the plain format";

  // Exemplars belong to the OpenMetrics format, so they appear only when the client asks for it.
  std::string om = Scrape("application/openmetrics-text");
  auto counted =
      LinesWith(om, R"(http_requests_total{code="200",method="get",path="/api/health-check")");
  ASSERT_FALSE(counted.empty());
  std::size_t ex = counted[0].find("# {traceID=\"");
  ASSERT_NE(ex, std::string::npos) << counted[0];
  // The text searched for is 12 characters long and a trace id has 32 hex digits, so the closing
  // quote must stand at offset 44 from the start of the exemplar.
  EXPECT_EQ(counted[0].substr(ex + 12 + 32, 1), "\"");
  // OpenMetrics requires this end marker as the last line.
  EXPECT_TRUE(om.ends_with("# EOF\n"));
}

TEST_F(ApiMetricsTest, AScrapeSatisfiesPromtool) {
  // One request first, so the scrape has request series to check.
  ASSERT_TRUE(Call(testhttp::Get("/api/v1/info")));
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool missing";
  std::string path = ::testing::TempDir() + "scrape.txt";
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before promtool reads it.
  std::ofstream(path) << Scrape();
  std::string cmd = "promtool check metrics < " + path + " > " + path + ".out 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream out(path + ".out");
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report;
  EXPECT_EQ(report.find("error"), std::string::npos) << report;
}

}  // namespace

namespace {

// A small request type for the binding test. Its JSON name and field names, and the type of limit,
// reappear word for word in the expected error "GetRowsRequest.limit of type int64".
struct RowsRequest {
  std::vector<std::string> connect_fields;
  std::int64_t limit = 0;
  static constexpr std::string_view kJsonName = "GetRowsRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("connect_fields", &RowsRequest::connect_fields),
                        json::Field("limit", &RowsRequest::limit));
  }
};

TEST_F(ApiTest, BindingErrorsThroughTheWholeChain) {
  api::Deps deps = DefaultDeps();
  deps.ModuleApiHandler.GetRows = [this](http::Exchange& ex) {
    RowsRequest req;
    // Returning here keeps the handler from writing a second response after the error.
    if (core::Error err = rest.Bind(ex, req)) return rest.ResponseError(ex, err);
    ex.JSON(200, json::Marshal(req));
  };
  Start(deps);
  // W3C trace context: version, trace id, parent span id, flags. The 32-digit trace id must come
  // back in the error bodies and in every log line.
  const std::string traceparent =
      "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n";
  struct Case {
    std::string body;
    int status;
    std::string want;
    std::string logged;  // the line's message; empty: an info line without an Error part
  };
  // An empty body fails with EOF and a string in a number field with a type error. The last case
  // succeeds: "LIMIT" is matched without regard to case, the unknown key is ignored, and the
  // absent list is written as an empty array rather than null.
  const Case cases[] = {
      {"", 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"received unexpected data types","error":"EOF","traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})",
       "incoming request | StatusCode=400 | Method=POST | Path=/api/v1/get-rows | Error=Error #01: "
       "[bad request] - Bad request: received unexpected data types, error: EOF\n"},
      {R"({"limit":"ten"})", 400,
       R"({"code":"bad request","httpCode":400,"title":"Bad request","message":"received unexpected data types","error":"json: cannot unmarshal string into field GetRowsRequest.limit of type int64","traceID":"4bf92f3577b34da6a3ce929d0e0e4736"})",
       "incoming request | StatusCode=400 | Method=POST | Path=/api/v1/get-rows | Error=Error #01: "
       "[bad request] - Bad request: received unexpected data types, error: json: cannot "
       "unmarshal string into field GetRowsRequest.limit of type int64\n"},
      {R"({"LIMIT":5,"unknown":true})", 200, R"({"connect_fields":[],"limit":5})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // All cases share one server and one log; clearing it makes the count of exactly one line hold
    // for each case.
    log.Clear();
    auto r = Call(testhttp::Post("/api/v1/get-rows", tc.body, traceparent));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.want);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].traceId, "4bf92f3577b34da6a3ce929d0e0e4736");
    // A bound request is logged at info level without an error part; a rejected one at error level
    // with the full text, including the final line break.
    if (tc.logged.empty()) {
      EXPECT_EQ(lines[0].level, "info");
      EXPECT_EQ(lines[0].message.find("Error="), std::string::npos);
    } else {
      EXPECT_EQ(lines[0].level, "error");
      EXPECT_EQ(lines[0].message, tc.logged);
    }
  }
}

}  // namespace
