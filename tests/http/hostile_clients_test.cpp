// Clients that hold what they can: connections that send one byte, answers never read, bodies
// never finished, requests waiting for a handler, a flood of refused connections. Each case
// runs the real server with deadlines of a second or two and checks that the hold ends, that
// others are served meanwhile or right after, and that memory stays within its budget.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_fixture.h"

using namespace std::chrono_literals;

namespace {

void Answer(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(body);
}

// Polls `done` every 10 ms for up to `limit` (a generous bound on a fault that would hang).
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(HostileClients, OneByteConnectionsAtTheCapEndAtTheHeadDeadlineWith408) {
  http::ServerOptions options;
  options.maxConnections = 60;
  options.headerTimeout = 1s;
  testhttp::ServerFixture f(
      [](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, "ok"); },
      options);
  std::vector<std::unique_ptr<testhttp::Connection>> holders;
  for (int i = 0; i < 60; ++i) {
    holders.push_back(std::make_unique<testhttp::Connection>(f.Port(), 10s));
    ASSERT_TRUE(holders.back()->Send("G"));
  }
  ASSERT_TRUE(WaitFor([&] { return f.Server().OpenConnections() == 60; }));
  // None of them is idle: a newcomer is refused while they hold.
  {
    testhttp::Connection refused(f.Port(), 5s);
    auto r = refused.RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  // Past the head deadline each gets 408 and is closed.
  for (auto& h : holders) {
    auto r = h->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(h->WaitClosed());
    h->Close();
  }
  // Their sockets count against the cap until the server has closed them too; then there is
  // room again.
  EXPECT_TRUE(WaitFor([&] {
    testhttp::Connection after(f.Port(), 5s);
    auto r = after.RoundTrip(testhttp::Get("/"));
    return r && r->status == 200;
  }));
}

TEST(HostileClients, PipelinersThatNeverReadLoseTheirThreadsAtTheWriteDeadline) {
  constexpr int kThreads = 4;
  http::ServerOptions options;
  options.maxHandlerThreads = kThreads;
  options.writeTimeout = 1s;
  options.reservedLane = [](std::string_view path) { return path == "/health"; };
  std::atomic<int> cancelled{0};
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
        if (req.path == "/big") {
          // A stream far larger than the socket buffers: it blocks on a client that never reads.
          const std::string piece(64 * 1024, 'x');
          for (int i = 0; i < 512 && !ctx.Done(); ++i) {
            if (!w.Write(piece)) break;
          }
          if (ctx.Done()) ++cancelled;
          return;
        }
        Answer(w, "ok");
      },
      options);

  std::vector<std::unique_ptr<testhttp::Connection>> holders;
  std::string pipeline;
  for (int i = 0; i < 20; ++i) pipeline += testhttp::Get("/big");
  for (int i = 0; i < 2 * kThreads; ++i) {
    holders.push_back(std::make_unique<testhttp::Connection>(f.Port(), 10s, 4096));
    ASSERT_TRUE(holders.back()->Send(pipeline));
  }
  ASSERT_TRUE(WaitFor([&] { return f.Server().HandlerThreads() >= kThreads; }));

  // The reserved lane answers at once while every data thread is held.
  for (int i = 0; i < 5; ++i) {
    testhttp::Connection health(f.Port(), 2s);
    auto r = health.RoundTrip(testhttp::Get("/health"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // Past the write deadline the holders' requests are cancelled and their threads free: a
  // data request is answered.
  testhttp::Connection data(f.Port(), 15s);
  auto r = data.RoundTrip(testhttp::Get("/small"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(WaitFor([&] { return cancelled.load() >= kThreads; }));
  EXPECT_TRUE(WaitFor([&] { return f.Server().OpenConnections() == 1; }))
      << f.Server().OpenConnections() << " still open";
}

TEST(HostileClients, AWholeAnswerTheClientDoesNotReadHoldsNoThread) {
  // The reserved lane's answers are kept whole and written by the loop: a client that
  // pipelines and never reads holds one answer's bytes, never a thread.
  http::ServerOptions options;
  options.writeTimeout = 1s;
  options.reservedLane = [](std::string_view) { return true; };
  const std::string doc(256 * 1024, 'd');
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        Answer(w, req.path == "/doc" ? std::string_view(doc) : std::string_view("ok"));
      },
      options);
  std::vector<std::unique_ptr<testhttp::Connection>> holders;
  std::string pipeline;
  for (int i = 0; i < 50; ++i) pipeline += testhttp::Get("/doc");
  for (int i = 0; i < 3 * static_cast<int>(http::kReservedLaneThreads); ++i) {
    holders.push_back(std::make_unique<testhttp::Connection>(f.Port(), 10s, 4096));
    ASSERT_TRUE(holders.back()->Send(pipeline));
  }
  for (int i = 0; i < 5; ++i) {
    testhttp::Connection health(f.Port(), 2s);
    auto r = health.RoundTrip(testhttp::Get("/health"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // The write deadline closes the holders.
  EXPECT_TRUE(WaitFor([&] { return f.Server().OpenConnections() == 0; }))
      << f.Server().OpenConnections() << " still open";
}

TEST(HostileClients, HalfSentBodiesStayWithinTheBudgetAndEndAtTheBodyDeadline) {
  constexpr std::uint64_t kBudget = 1 << 20;
  http::ServerOptions options;
  options.maxBodyBytes = 512 * 1024;
  options.bodyBudgetBytes = kBudget;
  options.bodyTimeout = 1s;
  testhttp::ServerFixture f(
      [](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        Answer(w, "got " + std::to_string(req.body.size()));
      },
      options);
  // Eight bodies of 512 KiB, each sent but for its last byte: four times the budget.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(512 * 1024) + "\r\n\r\n";
  std::vector<std::unique_ptr<testhttp::Connection>> holders;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::make_unique<testhttp::Connection>(f.Port(), 10s));
  }
  for (auto& h : holders) {
    // A send that the server stops reading blocks; the body deadline ends it.
    senders.emplace_back([&h, &head] { (void)h->Send(head + std::string(512 * 1024 - 1, 'b')); });
  }
  ASSERT_TRUE(WaitFor([&] { return f.Server().BufferedBodyBytes() >= kBudget - 64 * 1024; }));
  // Bytes that came with a head may go over by a read each, never by the bodies' size.
  EXPECT_LE(f.Server().BufferedBodyBytes(), kBudget + 8 * 64 * 1024);

  // An honest client meanwhile waits for room, which the holders' body deadline makes; the
  // wait does not stop its own deadline, so when the holders keep the budget longer than
  // that it gets 408 instead. Either way it is answered, and memory stays bounded.
  testhttp::Connection honest(f.Port(), 15s);
  auto r = honest.RoundTrip(testhttp::Post("/", std::string(100 * 1024, 'h')));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status == 200 || r->status == 408) << r->status;
  if (r->status == 200) {
    EXPECT_EQ(r->body, "got " + std::to_string(100 * 1024));
  }
  EXPECT_LE(f.Server().BufferedBodyBytes(), kBudget + 8 * 64 * 1024);
  for (auto& s : senders) s.join();
  for (auto& h : holders) {
    // Those whose answer is readable got 408; every one is closed.
    (void)h->WaitClosed();
    if (!h->Pending().empty()) {
      EXPECT_NE(h->Pending().find("408 Request Timeout"), std::string::npos) << h->Pending();
    }
  }
  EXPECT_TRUE(WaitFor([&] { return f.Server().BufferedBodyBytes() == 0; }));
  // With the holders gone, a body is read at once.
  testhttp::Connection after(f.Port(), 10s);
  r = after.RoundTrip(testhttp::Post("/", std::string(300 * 1024, 'a')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got " + std::to_string(300 * 1024));
}

TEST(HostileClients, ARequestWaitingTooLongForAThreadGets503WithRetryAfter) {
  http::ServerOptions options;
  options.maxHandlerThreads = 1;
  options.maxQueuedRequests = 2;
  options.handlerWaitTimeout = 500ms;
  std::latch started(1);
  std::latch release(1);
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        if (req.path == "/hold") {
          started.count_down();
          release.wait();
        }
        Answer(w, "ok");
      },
      options);
  testhttp::Connection held(f.Port(), 10s);
  ASSERT_TRUE(held.Send(testhttp::Get("/hold")));
  started.wait();
  // Two wait in the queue (pinned: its size is seen), a third finds it full.
  testhttp::Connection first(f.Port(), 10s), second(f.Port(), 10s), third(f.Port(), 10s);
  ASSERT_TRUE(first.Send(testhttp::Get("/")));
  ASSERT_TRUE(second.Send(testhttp::Get("/")));
  ASSERT_TRUE(WaitFor([&] { return f.Server().QueuedRequests() == 2; }));
  auto r = third.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // The queued ones are refused once they have waited their time, not left waiting.
  for (auto* c : {&first, &second}) {
    r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("retry-after"), "1");
  }
  EXPECT_EQ(f.Server().QueuedRequests(), 0u);
  release.count_down();
  r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HostileClients, AFloodOfRefusedConnectionsLeavesTheAdmittedRequestItsDescriptors) {
  // The process's descriptor limit at 400: the refused sockets the server lingers on are
  // counted with its connections, and the admitted request still answers.
  testhttp::ScopedDescriptorLimit limit(400);
  ASSERT_TRUE(limit.Ok());

  http::ServerOptions options;
  options.maxConnections = 8;
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> opened{false};
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        if (req.path == "/hold") {
          started.count_down();
          release.wait();
          // What a running request opens (a database socket, a file) is still to be had.
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          opened = fd >= 0;
          if (fd >= 0) ::close(fd);
        }
        Answer(w, "ok");
      },
      options);
  testhttp::Connection held(f.Port(), 10s);
  ASSERT_TRUE(held.Send(testhttp::Get("/hold")));
  started.wait();
  // Silent connections up to the cap, then a flood: each newcomer is refused (503).
  std::vector<std::unique_ptr<testhttp::Connection>> flood;
  int refused = 0;
  for (int i = 0; i < 150; ++i) {
    auto c = std::make_unique<testhttp::Connection>(f.Port(), 5s);
    if (!c->Connected()) break;
    flood.push_back(std::move(c));
    if (i < 7) continue;
    auto r = flood.back()->Read();
    if (r && r->status == 503) ++refused;
    flood.back()->Close();
  }
  EXPECT_GT(refused, 100);
  release.count_down();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(opened.load());
}

// Clients that keep sending after their refusal are drained a bounded amount at a time, by the
// closer's thread alone: the event loop that hands the next refused socket over, and everything
// else on that loop, never waits while the closer reads them.
TEST(HostileClients, RefusedClientsThatKeepSendingDoNotHoldTheLoop) {
  http::ServerOptions options;
  options.ioThreads = 1;
  options.maxBodyBytes = 1024;
  testhttp::ServerFixture f(
      [](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, "ok"); },
      options);
  const std::string tooLarge = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&] {
      const std::string junk(64 * 1024, 'j');
      while (!stop) {  // refused with 413, then sends on until the closer lets the socket go
        testhttp::Connection c(f.Port(), 5s);
        if (!c.Send(tooLarge)) continue;
        while (!stop && c.Send(junk)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    {
      testhttp::Connection refused(f.Port(), 10s);  // handed to the closer by the loop
      auto r = refused.RoundTrip(tooLarge);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 413);
    }
    testhttp::Connection probe(f.Port(), 10s);
    auto r = probe.RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& t : flooders) t.join();
  EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                         << " ms for a refusal and a request";
}

}  // namespace
