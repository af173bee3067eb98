// The connection cap and the idle limit of keep-alive connections.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "http/capturing_log.h"
#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_fixture.h"

using namespace std::chrono_literals;

namespace {

void Answer(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(body);
}

bool WaitForOpenConnections(http::Server& server, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (server.OpenConnections() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ConnectionLimits, IdleKeepAliveConnectionsCloseButRequestsAndStreamsAreNeverCut) {
  http::ServerOptions options;
  // Five times the pause between the requests below.
  options.idleTimeout = 1s;
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        if (req.path == "/stream") {
          // A stream that runs longer than the idle limit, a piece every 100 ms.
          for (int i = 0; i < 15; ++i) {
            (void)w.Write("piece;");
            (void)w.Flush();
            std::this_thread::sleep_for(100ms);
          }
          return;
        }
        if (req.path == "/slow") std::this_thread::sleep_for(1500ms);
        Answer(w, "ok");
      },
      options);

  // Never sent a request, and idle after one: both are closed after about the limit.
  testhttp::Connection silent(f.Port(), 5s);
  testhttp::Connection afterOne(f.Port(), 5s);
  auto r = afterOne.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(afterOne.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);

  // Requests closer together than the limit keep the connection, however long it lives.
  testhttp::Connection busy(f.Port(), 5s);
  for (int i = 0; i < 6; ++i) {
    r = busy.RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    std::this_thread::sleep_for(200ms);
  }

  // A handler or a stream longer than the limit is not cut, and the connection serves on.
  testhttp::Connection slow(f.Port(), 5s);
  r = slow.RoundTrip(testhttp::Get("/slow"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  r = slow.RoundTrip(testhttp::Get("/stream"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), 15 * std::string_view("piece;").size());
  r = slow.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ConnectionLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
  http::ServerOptions options;
  options.maxConnections = 4;
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, "ok"); },
      options);
  ASSERT_EQ(f.Server().MaxConnections(), 4u);

  std::vector<std::unique_ptr<testhttp::Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<testhttp::Connection>(f.Port(), 3s));
    // Each has been served once, in order, so the first is idle the longest. A connection
    // idle for less than a moment is never closed (its next request may be on the way).
    auto r = idle.back()->RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r);
    std::this_thread::sleep_for(60ms);
  }
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(WaitForOpenConnections(f.Server(), 4));

  testhttp::Connection fresh(f.Port(), 3s);
  auto r = fresh.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(idle[0]->WaitClosed());
  for (int i = 1; i < 4; ++i) {
    r = idle[i]->RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r) << "connection " << i << " should still be open";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(WaitForOpenConnections(f.Server(), 4));
}

TEST(ConnectionLimits, JustOpenedConnectionsAreNeverClosedToMakeRoom) {
  // At the cap, connections that have not sent their first request yet are kept (their
  // request may be on the way); the newcomer is answered 503 instead.
  http::ServerOptions options;
  options.maxConnections = 3;
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, "ok"); },
      options);
  std::vector<std::unique_ptr<testhttp::Connection>> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(std::make_unique<testhttp::Connection>(f.Port(), 3s));
  ASSERT_TRUE(WaitForOpenConnections(f.Server(), 3));
  std::this_thread::sleep_for(300ms);  // longer than a served connection must be idle

  testhttp::Connection newcomer(f.Port(), 3s);
  auto r = newcomer.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Header("retry-after"), "1");
  for (int i = 0; i < 3; ++i) {
    r = fresh[i]->RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r) << "connection " << i << " was closed to make room";
    EXPECT_EQ(r->status, 200);
  }
}

TEST(ConnectionLimits, WhenEveryConnectionIsInARequestTheExcessGets503AndALogLine) {
  http::ServerOptions options;
  options.maxConnections = 3;
  testhttp::CapturingLog log;
  std::latch allStarted(3);
  std::latch release(1);
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        if (req.path == "/hold") {
          allStarted.count_down();
          release.wait();
        }
        Answer(w, "ok");
      },
      options, core::Context::Background(), &log);

  std::vector<std::unique_ptr<testhttp::Connection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<testhttp::Connection>(f.Port(), 5s));
    held.back()->Send(testhttp::Get("/hold"));
  }
  allStarted.wait();

  for (int i = 0; i < 3; ++i) {
    testhttp::Connection excess(f.Port(), 5s);
    auto r = excess.RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r) << "refusal " << i;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_EQ(r->body, "503 Service Unavailable");
    EXPECT_TRUE(excess.WaitClosed());
  }
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // At most one line a second, counting what it stands for.
  EXPECT_LT(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].message.find("limit of 3 open connections"), std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("answered 503"), std::string::npos);

  // The held requests complete normally, and there is room again.
  release.count_down();
  for (auto& c : held) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  held.clear();
  ASSERT_TRUE(WaitForOpenConnections(f.Server(), 0));
  testhttp::Connection after(f.Port(), 5s);
  auto r = after.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ConnectionLimits, TheBuiltInCapStaysBelowTheDescriptorLimit) {
  // A limit below the built-in cap, so that the cap must follow it.
  testhttp::ScopedDescriptorLimit limit(1000);
  ASSERT_TRUE(limit.Ok());
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, "ok"); });
  EXPECT_GT(f.Server().MaxConnections(), 0u);
  EXPECT_LT(f.Server().MaxConnections(), limit.Limit());
}

}  // namespace
