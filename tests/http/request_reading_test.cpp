// How the server reads requests: body limits, line ends, connections that send slowly or
// all at once, and the refusals when handler threads run out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "http/capturing_log.h"
#include "http/raw_client.h"
#include "http/server.h"
#include "http/server_body_budget.h"
#include "http/server_fixture.h"
#include "metrics/server_metrics.h"

using namespace std::chrono_literals;

namespace {

void Answer(http::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(body);
}

// Echoes method, path and body, so that a test sees what the server read.
void Echo(http::Request& req, http::ResponseWriter& w, const core::Context&) {
  Answer(w, req.method + " " + req.path + " body=" + req.body);
}

// Raises the soft descriptor limit to the hard one, for tests that hold many connections.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

double RefusalCount(std::string_view reason) {
  return metrics::HttpServerRefusals()->WithLabelValues({reason})->Value();
}

TEST(RequestReading, BodiesAboveTheLimitAre413) {
  http::ServerOptions options;
  options.maxBodyBytes = 1024;
  std::atomic<int> calls{0};
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
        ++calls;
        Echo(req, w, ctx);
      },
      options);
  const std::string full(1024, 'a');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t bodySize = 0;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"declared length at the limit", testhttp::Post("/", full), 200, 1024},
      // Only the head is sent: the answer comes before any byte of the body.
      {"declared length above the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n", 413},
      // Every byte on the wire counts: 5 + 1005 + 2 + 5 = 1017.
      {"chunked body at the limit with its framing",
       chunked + "3ed\r\n" + std::string(1005, 'b') + "\r\n0\r\n\r\n", 200, 1005},
      {"chunked body whose data alone is at the limit",
       chunked + "200\r\n" + std::string(512, 'b') + "\r\n200\r\n" + std::string(512, 'b') +
           "\r\n0\r\n\r\n",
       413},
      {"chunked body that grows past the limit",
       chunked + "200\r\n" + std::string(512, 'b') + "\r\n201\r\n" + std::string(513, 'b') + "\r\n",
       413},
      {"chunk extensions past the limit",
       chunked + "1;" + std::string(1100, 'e') + "\r\nb\r\n0\r\n\r\n", 413},
      {"trailers past the limit",
       chunked + "1\r\nb\r\n0\r\nX-T: " + std::string(1100, 't') + "\r\n\r\n", 413},
      {"chunk lines with bare line feeds", chunked + "3\nbbb\n2;x=y\nbb\n0\n\n", 200, 5},
  };
  int expectedCalls = 0;
  for (const auto& c : cases) {
    testhttp::Connection conn(f.Port(), 5s);
    auto r = conn.RoundTrip(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      ++expectedCalls;
      EXPECT_EQ(r->body.size(), std::string_view("POST / body=").size() + c.bodySize) << c.name;
    } else {
      EXPECT_EQ(r->Header("connection"), "close") << c.name;
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
  EXPECT_EQ(calls.load(), expectedCalls);
}

TEST(RequestReading, TheDefaultBodyLimitIsEightMiB) {
  testhttp::ServerFixture f(Echo);
  testhttp::Connection above(f.Port(), 5s);
  auto r = above.RoundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string((8 << 20) + 1) + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);

  testhttp::Connection at(f.Port(), 10s);
  r = at.RoundTrip(testhttp::Post("/", std::string(8 << 20, 'z')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), std::string_view("POST / body=").size() + (8u << 20));
}

TEST(RequestReading, BareLineFeedsAreReadLikeCrlfAndStrayCarriageReturnsAre400) {
  testhttp::ServerFixture f(Echo);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bare LF throughout", "GET /lf HTTP/1.1\nHost: x\n\n", 200, "GET /lf body="},
      {"bare LF with a body", "POST /lf HTTP/1.1\nHost: x\nContent-Length: 3\n\nabc", 200,
       "POST /lf body=abc"},
      {"mixed line ends", "GET /mixed HTTP/1.1\r\nHost: x\nAccept: */*\r\n\n", 200,
       "GET /mixed body="},
      {"blank line of a bare LF after CRLF lines", "GET /end HTTP/1.1\r\nHost: x\r\n\n", 200,
       "GET /end body="},
      {"CR without LF", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    // A short time-out: an answer that waits for more bytes fails the case.
    testhttp::Connection conn(f.Port(), 2s);
    auto r = conn.RoundTrip(c.request);
    ASSERT_TRUE(r) << c.name << ": no answer";
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body) << c.name;
    }
  }

  // Keep-alive goes on after a bare-LF request, pipelined requests included.
  testhttp::Connection conn(f.Port(), 2s);
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\nHost: x\n\nGET /b HTTP/1.1\nHost: x\n\n"));
  auto a = conn.Read();
  auto b = conn.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "GET /a body=");
  EXPECT_EQ(b->body, "GET /b body=");
}

TEST(RequestReading, SlowPartialHeadsHoldNoHandlerAndOthersAreStillServed) {
  const std::size_t fdLimit = RaiseDescriptorLimit();
  const std::size_t slowCount = std::min<std::size_t>(300, fdLimit / 4);
  std::atomic<int> calls{0};
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
        ++calls;
        Echo(req, w, ctx);
      });

  // Each sends the start of a head, then a byte now and then, and never finishes.
  std::vector<std::unique_ptr<testhttp::Connection>> slow;
  for (std::size_t i = 0; i < slowCount; ++i) {
    slow.push_back(std::make_unique<testhttp::Connection>(f.Port(), 5s));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : slow) ASSERT_TRUE(c->Send("a"));
    testhttp::Connection probe(f.Port(), 5s);
    auto r = probe.RoundTrip(testhttp::Get("/probe"));
    ASSERT_TRUE(r) << "round " << round;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "GET /probe body=");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(calls.load(), 3);
  // The slow connections are all still open, and none took a handler thread.
  EXPECT_GE(f.Server().OpenConnections(), slowCount);
  EXPECT_LE(f.Server().HandlerThreads(), 1u);

  // Finishing their heads, every one is answered.
  for (auto& c : slow) ASSERT_TRUE(c->Send("b\r\n\r\n"));
  for (auto& c : slow) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// Opens `count` connections as fast as it can, each sending one whole request, and reads
// what becomes of each: the status of its answer, or 0 when it closed without one.
std::vector<int> Burst(std::uint16_t port, std::size_t count, std::chrono::seconds limit) {
  struct Client {
    int fd = -1;
    std::string got;
    bool sent = false;
    int status = -1;  // -1: still waiting
  };
  static constexpr std::string_view kRequest =
      "GET /burst HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<Client> clients(count);
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = count;
  std::vector<pollfd> polls;
  std::vector<std::size_t> which;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    polls.clear();
    which.clear();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (clients[i].status != -1) continue;
      polls.push_back({clients[i].fd, static_cast<short>(clients[i].sent ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      Client& c = clients[which[k]];
      auto finish = [&](int status) {
        c.status = status;
        ::close(c.fd);
        --open;
      };
      if (!c.sent) {
        ssize_t n = ::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(kRequest.size())) {
          c.sent = true;
        } else if (n < 0 && errno != EAGAIN) {
          finish(0);
        }
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
      if (c.got.size() >= 12 && c.got.compare(0, 9, "HTTP/1.1 ") == 0) {
        finish(std::stoi(c.got.substr(9, 3)));
      } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
        finish(0);
      }
    }
  }
  std::vector<int> statuses;
  for (auto& c : clients) {
    if (c.status == -1) ::close(c.fd);
    statuses.push_back(c.status);
  }
  return statuses;
}

TEST(RequestReading, ABurstOfConnectionsIsAnsweredEveryOne) {
  const std::size_t fdLimit = RaiseDescriptorLimit();
  // Client and server sides of every connection live in this process.
  const std::size_t count = std::min<std::size_t>(3000, (fdLimit - 200) / 2);
  struct Case {
    const char* name;
    std::size_t handlerThreads;
    std::int64_t queued;
    bool someRefused;
  };
  const Case cases[] = {
      {"enough handlers", 0, -1, false},
      {"two handlers, a short queue", 2, 8, true},
  };
  for (const auto& c : cases) {
    http::ServerOptions options;
    options.maxHandlerThreads = c.handlerThreads;
    options.maxQueuedRequests = c.queued;
    testhttp::ServerFixture f(
        [&](http::Request&, http::ResponseWriter& w, const core::Context&) {
          std::this_thread::sleep_for(1ms);
          Answer(w, "ok");
        },
        options);
    const double refusedBefore = RefusalCount(metrics::kRefusalHandlerLimit);
    auto statuses = Burst(f.Port(), count, 60s);
    std::size_t ok = 0, busy = 0, other = 0;
    for (int s : statuses) {
      if (s == 200) {
        ++ok;
      } else if (s == 503) {
        ++busy;
      } else {
        ++other;
      }
    }
    EXPECT_EQ(other, 0u) << c.name << ": closed without an answer or still waiting";
    EXPECT_EQ(ok + busy, count) << c.name;
    EXPECT_GT(ok, 0u) << c.name;
    if (c.someRefused) {
      EXPECT_GT(busy, 0u) << c.name;
    } else {
      EXPECT_EQ(busy, 0u) << c.name;
    }
    EXPECT_EQ(RefusalCount(metrics::kRefusalHandlerLimit) - refusedBefore,
              static_cast<double>(busy))
        << c.name;
  }
}

TEST(RequestReading, ARequestWithNoHandlerThreadGets503WithRetryAfterAndALogLine) {
  http::ServerOptions options;
  options.maxHandlerThreads = 1;
  options.maxQueuedRequests = 0;
  testhttp::CapturingLog log;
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
      options, core::Context::Background(), &log);

  testhttp::Connection held(f.Port(), 5s);
  ASSERT_TRUE(held.Send(testhttp::Get("/hold")));
  started.wait();
  const double before = RefusalCount(metrics::kRefusalHandlerLimit);
  for (int i = 0; i < 3; ++i) {
    testhttp::Connection other(f.Port(), 5s);
    auto r = other.RoundTrip(testhttp::Post("/", "a body that was read whole"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("retry-after"), "1");
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(other.WaitClosed());
  }
  EXPECT_EQ(RefusalCount(metrics::kRefusalHandlerLimit) - before, 3.0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);  // three refusals within a second: one line
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].message.find("answered 503"), std::string::npos) << lines[0].message;

  release.count_down();
  auto r = held.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The thread is free again once the held handler has returned, just after its answer went
  // out: until then a request may still be refused.
  for (int i = 0; i < 500; ++i) {
    testhttp::Connection after(f.Port(), 5s);
    r = after.RoundTrip(testhttp::Get("/"));
    ASSERT_TRUE(r);
    if (r->status != 503) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r->status, 200);
}

TEST(RequestReading, AHandlerMaySayKeepAliveOrAskToClose) {
  testhttp::ServerFixture f([](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    if (req.path == "/keep") w.Header().Set("Connection", "keep-alive");
    if (req.path == "/close") w.Header().Set("Connection", "close");
    if (req.path == "/other") w.Header().Set("Connection", "upgrade");
    if (req.rawQuery == "stream") {
      (void)w.Write("piece");
      (void)w.Flush();
    }
    Answer(w, "ok");
  });
  struct Case {
    const char* target;
    const char* header;
    bool staysOpen;
  };
  const Case cases[] = {
      {"/keep", "keep-alive", true}, {"/keep?stream", "keep-alive", true},
      {"/close", "close", false},    {"/close?stream", "close", false},
      {"/other", "", true},          {"/plain", "", true},
  };
  for (const auto& c : cases) {
    testhttp::Connection conn(f.Port(), 2s);
    auto r = conn.RoundTrip(testhttp::Get(c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 200) << c.target;
    EXPECT_EQ(r->Header("connection"), c.header) << c.target;
    if (c.staysOpen) {
      r = conn.RoundTrip(testhttp::Get("/plain"));
      ASSERT_TRUE(r) << c.target << ": the connection should serve on";
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_TRUE(conn.WaitClosed()) << c.target;
    }
  }
}

// A body read in pieces holds little more memory than its bytes, and never more than its
// declared length: bodies that stop part way must not hold twice what the budget counted.
TEST(RequestBodies, ABodyReadInPiecesHoldsAboutItsBytes) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t piece;
    bool declared;
  } cases[] = {
      {"8 MiB in reads of 64 KiB, length declared", 8u << 20, 64 * 1024, true},
      {"8 MiB in reads of 64 KiB, chunked", 8u << 20, 64 * 1024, false},
      {"1 MiB in reads of 1000 bytes, chunked", 1u << 20, 1000, false},
      {"a small body in one read", 300, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    std::string expected;
    std::size_t worst = 0;
    for (std::size_t sent = 0; sent < c.total; sent += c.piece) {
      const std::string piece(std::min(c.piece, c.total - sent),
                              static_cast<char>('a' + sent % 26));
      http::detail::AppendBodyBytes(body, piece, c.declared ? c.total : 0);
      expected += piece;
      if (c.declared) ASSERT_LE(body.capacity(), std::max<std::size_t>(c.total, 15));
      const std::size_t eighthMore = body.size() + body.size() / 8;
      if (body.capacity() > eighthMore) worst = std::max(worst, body.capacity() - eighthMore);
    }
    EXPECT_EQ(body, expected);
    EXPECT_LE(worst, std::size_t{16 * 1024} + c.piece) << "room beyond an eighth of the bytes";
  }
}

}  // namespace
