#include "http/middleware.h"

#include <gtest/gtest.h>

#include "http/capturing_log.h"
#include "http/recording_writer.h"
#include "http/rest_service.h"
#include "http/router.h"

namespace {

struct Rec {
  std::int64_t n = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("n", &Rec::n)); }
};

class LoggingChain : public ::testing::Test {
 protected:
  void Build(bool withResponse) {
    router = std::make_unique<http::Router>();
    router->Use(http::LogMiddleware({&log,
                                     http::RequestLogFormatter,
                                     {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
                                     withResponse}));
    router->Use(http::Recovery(recoveryLog));
    auto ok = [](http::Exchange& ex) { ex.JSON(200, R"({"version":"2.8.2","success":1})"); };
    router->GET("/api/health-check", {ok});
    router->GET("/api/v1/info", {ok});
    router->POST("/api/v1/get-rows", {[this](http::Exchange& ex) {
                   Rec r;
                   if (core::Error err = rest.Bind(ex, r)) return rest.ResponseError(ex, err);
                   ex.JSON(200, "{}");
                 }});
    router->POST("/api/v1/get-dsn", {[](http::Exchange& ex) {
                   ex.JSON(200, R"({"DSN":"vertica://dbadmin:s3cr%40t@10.0.0.1:5433/db"})");
                 }});
    router->GET("/boom",
                {[](http::Exchange&) -> void { throw std::runtime_error("index out of range"); }});
    router->GET("/gone", {[](http::Exchange&) -> void {
                  throw std::runtime_error("write tcp 1.2.3.4:1->5.6.7.8:2: write: broken pipe");
                }});
  }

  testhttp::RecordingWriter& Serve(const std::string& method, const std::string& target,
                                   const std::string& body = "") {
    writer = testhttp::RecordingWriter{};
    req = http::Request{};
    req.method = method;
    req.target = target;
    std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    req.body = body;
    router->Serve(req, writer, core::Context::Background());
    return writer;
  }

  testhttp::CapturingLog log;
  testhttp::CapturingLog recoveryLog;
  http::ValidationService validation;
  http::RestService rest{validation, log};
  std::unique_ptr<http::Router> router;
  http::Request req;
  testhttp::RecordingWriter writer;
};

TEST_F(LoggingChain, OneLinePerRequestExceptSkippedPaths) {
  Build(false);
  struct Case {
    std::string method, target, body;
    std::string level;  // "" = no line
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/api/health-check", "", "", ""},
      {"GET", "/api/health-check?x=1", "", "", ""},
      {"GET", "/metrics_v2", "", "", ""},
      {"GET", "/api/v1/info?x=1", "", "info",
       "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info?x=1"},
      {"GET", "/nowhere", "", "info",
       "incoming request | StatusCode=404 | Method=GET | Path=/nowhere"},
      {"POST", "/api/v1/get-rows", "", "error",
       "incoming request | StatusCode=400 | Method=POST | Path=/api/v1/get-rows | Error=Error #01: "
       "[bad request] - Bad request: received unexpected data types, error: EOF\n"},
      {"GET", "/boom", "", "info", "incoming request | StatusCode=500 | Method=GET | Path=/boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    log.Clear();
    Serve(tc.method, tc.target, tc.body);
    auto lines = log.Lines();
    if (tc.level.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, tc.level);
    EXPECT_EQ(lines[0].message, tc.message);
  }
}

TEST_F(LoggingChain, ResponseCaptureLogsExactlyWhatTheClientGot) {
  Build(true);
  auto& w = Serve("GET", "/api/v1/info");
  EXPECT_EQ(w.body, R"({"version":"2.8.2","success":1})");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info | "
            "ResponseBody={\"version\":\"2.8.2\",\"success\":1}");

  // The database password in a DSN answer reaches the client but not the log.
  log.Clear();
  auto& dsn = Serve("POST", "/api/v1/get-dsn", "{}");
  EXPECT_EQ(dsn.body, R"({"DSN":"vertica://dbadmin:s3cr%40t@10.0.0.1:5433/db"})");
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.find("s3cr"), std::string::npos);
  EXPECT_NE(
      lines[0].message.find(R"(ResponseBody={"DSN":"vertica://dbadmin:***@10.0.0.1:5433/db"})"),
      std::string::npos);

  // Without capture the writer is the client's own again after the chain.
  EXPECT_EQ(&writer, &dsn);
}

TEST_F(LoggingChain, RecoveryAnswers500AndReportsTheFault) {
  Build(false);
  auto& w = Serve("GET", "/boom");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto report = recoveryLog.Lines();
  ASSERT_GE(report.size(), 2u);
  EXPECT_TRUE(report[0].message.starts_with("[Recovery] "));
  EXPECT_TRUE(report[0].message.ends_with(" panic recovered:"));
  EXPECT_EQ(report[1].message, "index out of range");
  for (const auto& l : report) EXPECT_EQ(l.level, "info");

  // A client that has gone gets nothing written; the failure is recorded for the log line.
  log.Clear();
  auto& gone = Serve("GET", "/gone");
  EXPECT_FALSE(gone.Written());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].message.find("broken pipe"), std::string::npos);
}

TEST(BodyWriter, CopiesWritesButNotDirectText) {
  testhttp::RecordingWriter inner;
  std::string buffer;
  http::BodyWriter w(inner, buffer);
  ASSERT_TRUE(w.Write("abc"));
  w.WriteHeader(201);  // ignored: already written
  EXPECT_EQ(buffer, "abc");
  EXPECT_EQ(inner.body, "abc");
  EXPECT_EQ(w.Size(), 3);
  EXPECT_EQ(w.Status(), 200);
  inner.failWith = core::Error::New("write: broken pipe");
  auto failed = w.Write("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "tools module BodyWriter Write Write failed: write: broken pipe");
}

TEST(MaskUrlPasswords, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"vertica://u:p@h:5433/db", "vertica://u:***@h:5433/db"},
      {"vertica://:@:/", "vertica://:***@:/"},
      {"vertica://u@h/db", "vertica://u@h/db"},
      {"no url here", "no url here"},
      {R"({"a":"x://u:p@h","b":"y://v:q@i/z"})", R"({"a":"x://u:***@h","b":"y://v:***@i/z"})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::MaskUrlPasswords(tc.in), tc.out);
}

}  // namespace

#include "http/tracing_middleware.h"
#include "tracing/provider.h"

namespace {

TEST(TracingStage, ContinuesTheCallersTraceOrStartsANewOne) {
  tracing::InitTracer("database-vertica", "");
  http::Router router;
  router.Use(http::TracingMiddleware("database-vertica"));
  std::string seen;
  tracing::Span seenSpan;
  router.GET("/api/v1/info", {[&](http::Exchange& ex) {
               seen = tracing::TraceIdHex(ex.Ctx());
               seenSpan = tracing::SpanFromContext(ex.Ctx());
               ex.JSON(200, "{}");
             }});
  // Requests are served under a context that already carries a span, as the run context does.
  auto [runCtx, runSpan] = tracing::GetTracer("cmd").Start(core::Context::Background(), "Run");
  const std::string runTrace = tracing::TraceIdHex(runCtx);
  auto serve = [&](std::string traceparent) {
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/api/v1/info";
    if (!traceparent.empty()) req.headers.Add("traceparent", traceparent);
    testhttp::RecordingWriter w;
    router.Serve(req, w, runCtx);
  };
  serve("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_EQ(seen, "4bf92f3577b34da6a3ce929d0e0e4736");
  auto data = seenSpan.Snapshot();
  EXPECT_EQ(data.name, "/api/v1/info");
  EXPECT_EQ(data.kind, tracing::SpanKind::kServer);
  EXPECT_TRUE(data.ended);
  EXPECT_EQ(tracing::ToHex(data.parentSpanId), "00f067aa0ba902b7");

  serve("");
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_NE(seen, std::string(32, '0'));
  EXPECT_NE(seen, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_NE(seen, runTrace) << "a request without trace headers starts a trace of its own";
  const std::string first = seen;
  serve("");
  EXPECT_NE(seen, first) << "each request gets its own trace id";
  serve("garbage");
  EXPECT_NE(seen, std::string(32, '0'));
  EXPECT_NE(seen, runTrace);
}

}  // namespace
