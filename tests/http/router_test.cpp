/*
 * Drives the router in memory, with no socket, and checks both the answer and the order in which
 * handlers ran. The fixture registers one stage and a set of routes whose handlers append to a
 * shared trail. Serve swaps in a new request and a new record, fills the path and query from the
 * raw target, then runs the router. A test reads the result through the reference Serve returns,
 * which the next call overwrites. The client address test needs no routes, so it builds an
 * Exchange directly.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/recording_writer.h"

namespace {

struct Served {
  testhttp::RecordingWriter writer;
  std::vector<std::string> trail;  // what ran, in order
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes one entry on each side of Next(), so the trail shows the status both before the
    // route's handlers run and after they return.
    router.Use([this](http::Exchange& ex) {
      last.trail.push_back("stage:" + ex.FullPath() + ":" + std::to_string(ex.Writer().Status()));
      ex.Next();
      last.trail.push_back("after:" + std::to_string(ex.Writer().Status()));
    });
    auto answer = [this](std::string name) {
      // The name is copied into the handler, which runs long after SetUp has returned; only the
      // fixture itself is reached by pointer.
      return [this, name](http::Exchange& ex) {
        std::string params;
        // Parameters are joined in the order the router gives them: id 7 and page_name "page 1" on
        // the export route answer "export|id=7;page_name=page 1;".
        for (const auto& p : ex.Params()) params += p.key + "=" + p.value + ";";
        last.trail.push_back(name);
        ex.Data(200, "text/plain", name + "|" + params);
      };
    };
    router.GET("/api/health-check", {answer("health")});
    auto v1 = router.Group("/api/v1");
    v1.GET("/info", {answer("info")});
    v1.POST("/get-rows", {answer("rows")});
    v1.POST("/archive/:id/:page_name/export", {answer("export")});
    v1.POST("/archive/:id/download", {answer("download")});
    router.GET("/swagger/*any", {answer("swagger")});
    router.POST("/chain", {[this](http::Exchange& ex) {
                             last.trail.push_back("first");
                             ex.AbortWithStatus(501);
                           },
                           answer("never")});
  }

  Served& Serve(std::string method, std::string target) {
    // Both objects are replaced in place, because the registered handlers reach the record through
    // the fixture. Without the reset, trails and headers would pile up across the calls of one
    // test.
    last = Served{};
    req = http::Request{};
    req.method = std::move(method);
    req.target = target;
    // As the server does: the decoded path of an origin- or absolute-form target.
    auto decoded = http::PercentDecode(http::RawTargetPath(target));
    // A target that cannot be decoded is used as it stands.
    req.path = decoded ? *decoded : target;
    std::size_t q = target.find('?');
    // The query comes from the raw target and keeps its escapes; with no question mark it stays
    // empty from the reset above.
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    router.Serve(req, last.writer, core::Context::Background());
    return last;
  }

  http::Router router;
  http::Request req;
  Served last;
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* pattern;
  };
  const Case cases[] = {
      {"GET", "/api/health-check", "health|", "/api/health-check"},
      {"GET", "/api/v1/info?x=1", "info|", "/api/v1/info"},
      {"POST", "/api/v1/archive/7/page%201/export", "export|id=7;page_name=page 1;",
       "/api/v1/archive/:id/:page_name/export"},
      {"POST", "/api/v1/archive/abc/download", "download|id=abc;", "/api/v1/archive/:id/download"},
      {"GET", "/swagger/index.html", "swagger|any=/index.html;", "/swagger/*any"},
      {"GET", "/swagger/", "swagger|any=/;", "/swagger/*any"},
      {"GET", "/swagger/a/b/doc.json", "swagger|any=/a/b/doc.json;", "/swagger/*any"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Served& s = Serve(tc.method, tc.target);
    EXPECT_EQ(s.writer.status, 200);
    EXPECT_EQ(s.writer.body, tc.body);
    ASSERT_FALSE(s.trail.empty());
    // The stage sees the registered pattern, not the concrete path, and status 200 because no
    // handler has answered yet.
    EXPECT_EQ(s.trail.front(), std::string("stage:") + tc.pattern + ":200");
  }
}

TEST_F(RouterTest, TrailingSlashIsRedirectedBeforeTheChain) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // A GET gets 301, while a POST gets 307, which obliges the client to repeat the method and body.
  // The slash can also be added: "/swagger" lacks the one that the catch-all route begins with.
  const Case cases[] = {
      {"GET", "/api/v1/info/", 301, "/api/v1/info"},
      {"GET", "/api/v1/info/?a=b", 301, "/api/v1/info?a=b"},
      {"POST", "/api/v1/get-rows/", 307, "/api/v1/get-rows"},
      {"GET", "/swagger", 301, "/swagger/"},
      {"GET", "/api/health-check/", 301, "/api/health-check"},
      // The Location keeps the client's escaping: a decoded CR LF never reaches the header,
      // and a last slash written "%2F" is removed like a plain one.
      {"POST", "http://x/api/v1/archive/%0d%0aSet-Cookie:%20injected=1/download/", 307,
       "/api/v1/archive/%0d%0aSet-Cookie:%20injected=1/download"},
      {"GET", "http://x/api/v1/info/?a=%0d", 301, "/api/v1/info?a=%0d"},
      {"GET", "/api/v1/info%2F", 301, "/api/v1/info"},
      {"GET", "/api/v1/info%2f?a=b", 301, "/api/v1/info?a=b"},
      {"GET", "http://x/swagger", 301, "/swagger/"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Served& s = Serve(tc.method, tc.target);
    EXPECT_EQ(s.writer.status, tc.status);
    EXPECT_EQ(s.writer.headers.Get("Location"), tc.location);
    // An empty trail means that not even the stage added with Use ran.
    EXPECT_TRUE(s.trail.empty()) << "the chain ran";
  }
  EXPECT_EQ(Serve("GET", "/api/v1/info/").writer.body,
            "<a href=\"/api/v1/info\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(Serve("POST", "/api/v1/get-rows/").writer.body, "");
}

TEST_F(RouterTest, UnknownPathsAndWrongMethodsRunTheChainThenGet404) {
  // A path registered for another method gets 404 here, not 405. The slash redirect is per method
  // too: POST "/api/v1/info/" is not redirected, since only GET has that route.
  for (auto [method, target] : {std::pair{"POST", "/api/v1/info"},
                                {"GET", "/nope"},
                                {"POST", "/api/v1/info/"},
                                {"GET", "/api/v1/archive//download"},
                                // A parameter is one segment, never an empty one.
                                {"POST", "/api/v1/archive//download"},
                                {"POST", "/api/v1/archive/1//export"},
                                {"DELETE", "/api/health-check"},
                                {"GET", "/"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Served& s = Serve(method, target);
    EXPECT_EQ(s.writer.status, 404);
    EXPECT_EQ(s.writer.body, "404 page not found");
    EXPECT_EQ(s.writer.headers.Get("Content-Type"), "text/plain");
    // The stage saw no pattern and the preset 404, and nothing was written when it finished.
    EXPECT_EQ(s.trail, (std::vector<std::string>{"stage::404", "after:404"}));
  }
}

TEST_F(RouterTest, AbortStopsTheRestOfTheChain) {
  Served& s = Serve("POST", "/chain");
  EXPECT_EQ(s.writer.status, 501);
  EXPECT_EQ(s.writer.body, "");
  // The abort alone counts as written, even with an empty body.
  EXPECT_TRUE(s.writer.Written());
  // Aborting skips the handlers that are left, but Next() still returns to the stage, which then
  // records 501.
  EXPECT_EQ(s.trail, (std::vector<std::string>{"stage:/chain:200", "first", "after:501"}));
}

TEST(ClientIP, ForwardedHeadersThenPeer) {
  struct Case {
    const char* forwardedFor;
    const char* realIP;
    const char* remote;
    const char* want;
  };
  // The first X-Forwarded-For entry wins, then X-Real-IP if that entry is no address, then the
  // peer with its port and any IPv6 brackets removed.
  const Case cases[] = {
      {"", "", "10.0.0.9:5555", "10.0.0.9"},
      {"203.0.113.7, 10.0.0.1", "", "10.0.0.9:5555", "203.0.113.7"},
      {"", "198.51.100.2", "10.0.0.9:5555", "198.51.100.2"},
      {"not-an-ip", "198.51.100.2", "10.0.0.9:5555", "198.51.100.2"},
      {"", "", "[::1]:8080", "::1"},
  };
  for (const auto& tc : cases) {
    http::Request req;
    // An empty string in the table means the header is absent, not present with an empty value.
    if (*tc.forwardedFor) req.headers.Add("X-Forwarded-For", tc.forwardedFor);
    if (*tc.realIP) req.headers.Add("X-Real-IP", tc.realIP);
    req.remoteAddr = tc.remote;
    testhttp::RecordingWriter w;
    http::Exchange ex(req, w, core::Context::Background());
    EXPECT_EQ(ex.ClientIP(), tc.want);
  }
}

}  // namespace
