/*
 * Runs the HTTP server on loopback sockets and checks the bytes and connection state a client
 * sees: framing, limits, timeouts, cancellation, shutdown and failing handlers. A test usually
 * gives ServerFixture a handler, then talks to it through raw connections, either in whole
 * exchanges or by sending and reading separately. Handlers run on server threads, so tests use
 * latches, promises and atomics to order the steps. Such shared objects are declared before the
 * fixture, because its destructor waits for the connection threads that may still use them.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "http/raw_client.h"
#include "http/router.h"
#include "http/server_fixture.h"

using namespace std::chrono_literals;

namespace {

void Answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(body);
}

TEST(HeaderLimit, MebibytesWithZeroMeaningOne) {
  // The setting is in MiB, so 2 gives 2 * 1048576 = 2097152 bytes. Zero and negative values both
  // fall back to 1 MiB.
  EXPECT_EQ(http::HeaderLimitBytes(0), 1048576u);
  EXPECT_EQ(http::HeaderLimitBytes(1), 1048576u);
  EXPECT_EQ(http::HeaderLimitBytes(2), 2097152u);
  EXPECT_EQ(http::HeaderLimitBytes(-3), 1048576u);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    ++calls;
    Answer(w, 200, req.method + " " + req.path + " q=" + req.rawQuery + " body=" + req.body);
  });
  testhttp::Connection c(f.Port());
  // The path reaches the handler decoded, "/a%20b" as "/a b", while the query stays as sent, with
  // its "%20" intact.
  auto r1 = c.RoundTrip(testhttp::Get("/a%20b?x=1&y=%20"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a b q=x=1&y=%20 body=");
  EXPECT_EQ(r1->Header("content-length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->Header("date").empty());
  // HTTP/1.1 connections persist by default, so an answer that keeps the connection carries no
  // Connection field.
  EXPECT_EQ(r1->Header("connection"), "");
  auto r2 = c.RoundTrip(testhttp::Post("/p", "{\"k\":1}"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "POST /p q= body={\"k\":1}");
  EXPECT_EQ(calls.load(), 2);
  // Two calls over one open connection show that the second request reused the first one's socket.
  EXPECT_EQ(f.Server().OpenConnections(), 1u);
}

TEST(Server, ProtocolVariants) {
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    Answer(w, 200, req.proto + ":" + req.body);
  });
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool closes;
  };
  // The chunked case joins a piece of 3 bytes and a piece of 2 into "abcde"; the zero-sized piece
  // ends the body. The 100-continue case sends its body along without waiting for the interim
  // answer, and the handler must still get just "ok".
  const Case cases[] = {
      {"http/1.0 closes", "GET / HTTP/1.0\r\n\r\n", 200, "HTTP/1.0:", true},
      {"http/1.1 close requested", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200,
       "HTTP/1.1:", true},
      {"chunked request body",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, "HTTP/1.1:abcde", false},
      {"expect continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 200,
       "HTTP/1.1:ok", false},
      {"head has no body", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", false},
      {"one empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "HTTP/1.1:", false},
      {"one bare line feed before the request line", "\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "HTTP/1.1:", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new connection for each case keeps a closing case, or leftover bytes, from affecting the
    // next one.
    testhttp::Connection c(f.Port());
    auto r = c.RoundTrip(tc.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    if (tc.closes) {
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
  }
}

TEST(Server, HttpDetails) {
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    // For /field the handler returns the first three characters and the length, so a large token
    // can be checked without sending it back.
    Answer(w, 200,
           req.path == "/field" ? std::string(req.headers.Get("X-Token")).substr(0, 3) + ":" +
                                      std::to_string(req.headers.Get("X-Token").size())
                                : "body of some length " + req.body);
  });
  {
    // One field may take the whole head limit (a large cookie or token).
    testhttp::Connection c(f.Port());
    // The token is 200 * 1024 = 204800 bytes, well under the default 1 MiB head limit. The field
    // after it makes the server go on parsing past the large value.
    auto r =
        c.RoundTrip("GET /field HTTP/1.1\r\nHost: x\r\nX-Token: " + std::string(200 * 1024, 't') +
                    "\r\nX-After: 1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ttt:" + std::to_string(200 * 1024));
  }
  {
    // The expectation is matched whatever its case: the interim answer comes before the body.
    testhttp::Connection c(f.Port());
    // The two body bytes are held back here. If the server waited for them before sending the
    // interim answer, the read below would get nothing.
    ASSERT_TRUE(
        c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n"));
    ASSERT_TRUE(c.ReadMore());
    EXPECT_TRUE(c.Pending().starts_with("HTTP/1.1 100 Continue\r\n")) << c.Pending();
    ASSERT_TRUE(c.Send("ok"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "body of some length ok");
  }
  {
    // An HTTP/1.0 client's expectation is ignored.
    testhttp::Connection c(f.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"));
    // HTTP/1.0 closes after the answer, so everything received is pending by now. A status line of
    // 200 at the very start proves that no interim 100 came first.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Pending().starts_with("HTTP/1.1 200 ")) << c.Pending();
  }
  {
    // HEAD declares the length GET would send.
    testhttp::Connection c(f.Port());
    auto get = c.RoundTrip(testhttp::Get("/"));
    auto head = c.RoundTrip("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(get && head);
    // The HEAD answer has no body to measure, so its declared length is compared with the GET
    // answer's header and with that body's real size.
    EXPECT_EQ(head->Header("content-length"), get->Header("content-length"));
    EXPECT_EQ(head->Header("content-length"), std::to_string(get->body.size()));
  }
}

TEST(Server, BadInputGetsAnAnswerOrAClosedConnection) {
  std::atomic<int> calls{0};
  testhttp::ServerFixture f([&](http::Request&, http::ResponseWriter& w, const core::Context&) {
    ++calls;
    Answer(w, 200, "ok");
  });
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection is closed without an answer
  };
  // The oversized header is 1100 KiB against a limit of 1024 KiB. The 70 KiB Content-Length fits
  // the head limit and is still refused with 431, so that field has a tighter bound of its own.
  // One empty line before a request is tolerated, two are not.
  const Case cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad version", "GET / HTTP/7.1\r\nHost: x\r\n\r\n", 400},
      {"relative target", "GET abc HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      {"peer stops mid-request", "GET / HTTP/1.1\r\nHost: x\r\nX-Partial: 1", 0},
      {"two host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a large field that must stay small",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::string(70 * 1024, '0') + "\r\n\r\n",
       431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testhttp::Connection c(f.Port());
    // The result is not checked, because the server may refuse and close before it has taken all
    // of a large request.
    c.Send(tc.request);
    if (tc.status == 0) {
      // Closing only the sending side lets the server see the end of input in the middle of the
      // head while the client can still receive. The connection must then close without a single
      // byte of answer.
      c.ShutdownWrite();
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_EQ(c.Pending(), "");
      continue;
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // None of these requests may reach the handler; the good request below is the first one that
  // does.
  EXPECT_EQ(calls.load(), 0);
  // The server still answers afterwards.
  testhttp::Connection c(f.Port());
  auto r = c.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Server, HeaderLimitFollowsTheSetting) {
  http::ServerOptions options;
  options.maxHeaderSizeMiB = 2;
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, 200, "ok"); },
      options);
  // Many fields of 32 KiB each: a single field is capped at 64 KiB by the header store.
  auto headersOf = [](int kib) {
    std::string h;
    // Each step adds one field with a 32 KiB value: 1536 makes 48 fields, which fit in 2048 KiB,
    // and 2112 makes 66, which do not. The first size would already fail under the default limit
    // of 1 MiB, so its success shows that the option is in effect.
    for (int i = 0; i < kib / 32; ++i)
      h += "X-Big-" + std::to_string(i) + ": " + std::string(32 * 1024, 'a') + "\r\n";
    return h;
  };
  testhttp::Connection fits(f.Port());
  auto r = fits.RoundTrip(testhttp::Get("/", headersOf(1536)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  testhttp::Connection tooBig(f.Port());
  r = tooBig.RoundTrip(testhttp::Get("/", headersOf(2112)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

// A head of exactly `size` bytes: a long target, then fields of at most 32 KiB each.
std::string HeadOfSize(std::size_t size) {
  std::string head = "GET /" + std::string(16 * 1024, 't') + " HTTP/1.1\r\nHost: x\r\n";
  // The 2 stands for the empty line that closes the head. Counting from 1000 keeps the field
  // numbers at four digits for the sizes used here, so each field costs 11 bytes besides its
  // value: 9 for the name part and 2 for the line end.
  for (int i = 1000; head.size() + 2 < size; ++i) {
    std::string name = "X-F" + std::to_string(i) + ": ";
    std::size_t left = size - 2 - head.size() - name.size() - 2;
    // Stopping at 30 KiB while more than 32 KiB is left always leaves room for another field. With
    // 32769 bytes left, 30720 go into this value and 11 into the next field's overhead, so 2038
    // remain. Taking the full 32 KiB could leave too little, and the unsigned subtraction above
    // would wrap around.
    std::size_t value = left > 32 * 1024 ? 30 * 1024 : left;
    head += name + std::string(value, 'v') + "\r\n";
  }
  head += "\r\n";
  return head;
}

TEST(Server, HeaderLimitIsTheSameHoweverTheHeadArrives) {
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, 200, "ok"); });
  const std::size_t limit = http::HeaderLimitBytes(0);
  for (bool inPieces : {false, true}) {
    // The limit is inclusive: a head of exactly 1048576 bytes is served and one byte more is
    // refused. The third size goes far enough over that the outcome does not hang on the last
    // byte.
    for (auto [size, status] : {std::pair{limit, 200}, {limit + 1, 431}, {limit + 20000, 431}}) {
      SCOPED_TRACE((inPieces ? "in pieces, " : "in one write, ") + std::to_string(size));
      std::string head = HeadOfSize(size);
      // The boundary checks mean something only if the head has exactly the intended size, so this
      // is verified before sending.
      ASSERT_EQ(head.size(), size);
      testhttp::Connection c(f.Port());
      if (inPieces) {
        // The first read of the connection takes only these bytes.
        c.Send(std::string_view(head).substr(0, 100));
        // The pause gives the server time to read the first 100 bytes by themselves. They end
        // inside the long request target, so parsing has to resume in the middle of the first
        // line.
        std::this_thread::sleep_for(50ms);
        c.Send(std::string_view(head).substr(100));
      } else {
        c.Send(head);
      }
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, status);
    }
  }
}

// Only a Transfer-Encoding of exactly one "chunked" frames a body; anything else would let
// the body's bytes be read as a second request.
TEST(Server, TransferEncodingOtherThanChunkedIsRefused) {
  std::atomic<int> calls{0};
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    ++calls;
    Answer(w, 200, req.path);
  });
  // A complete request used as the body. If the server got the framing wrong and read on, it would
  // answer this one too.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "0\r\n\r\n";
  // The list covers a name that merely contains "chunked", further codings in the same field, a
  // repeated field, and a Content-Length beside a valid chunked coding. In the last case the
  // length is correct, so it is the combination that is refused.
  const std::string cases[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
  };
  for (const auto& te : cases) {
    SCOPED_TRACE(te);
    testhttp::Connection c(f.Port());
    c.Send("POST /api/v1/get-dsn HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + smuggled);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    // The connection is closed by now, so any second answer would already be pending.
    EXPECT_EQ(c.Pending(), "") << "a second answer followed";
  }
  EXPECT_EQ(calls.load(), 0);
  // Letter case and blanks around the one coding do not matter.
  testhttp::Connection c(f.Port());
  // The body is a lone zero-sized chunk, hence empty. The 200 shows that the coding was recognised
  // in spite of the capital letter and the extra blanks.
  auto r =
      c.RoundTrip("POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  Chunked \r\n\r\n" + chunk);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/ok");
}

TEST(Server, BodiesAboveTheBuiltInLimitAreRefused) {
  std::atomic<int> calls{0};
  testhttp::ServerFixture f([&](http::Request&, http::ResponseWriter& w, const core::Context&) {
    ++calls;
    Answer(w, 200, "ok");
  });
  testhttp::Connection c(f.Port());
  // Refused from the declared length, before any body byte is read or held.
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((64 << 20) + 1) +
         "\r\n\r\n");
  // The declared length is 64 * 1048576 + 1 = 67108865 bytes, one above the limit, and none of
  // them are sent. An answer can therefore come only from the head.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(calls.load(), 0);
}

// Header values holding CR, LF or NUL never reach the wire, whoever set them; the
// trailing-slash redirect of an absolute-form target is the way a client could set one.
TEST(Server, HeaderValuesCannotAddHeaderLines) {
  http::Router router;
  router.POST("/api/v1/archive/:id/download", {[](http::Exchange& ex) { ex.Status(200); }});
  router.GET("/evil", {[](http::Exchange& ex) {
               ex.Writer().Header().Set("X-Evil", "a\r\nSet-Cookie: injected=1");
               // The explicit length of 3 keeps the NUL and the "b" in the string; without it the
               // text would end after "a".
               ex.Writer().Header().Set("X-Nul", std::string("a\0b", 3));
               ex.Writer().Header().Set("X-Fine", "kept");
               ex.Data(200, "text/plain", "ok");
             }});
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w,
                                const core::Context& ctx) { router.Serve(req, w, ctx); });
  testhttp::Connection c(f.Port());
  // The route has no trailing slash and the target has one, which triggers the redirect. The
  // encoded CR and LF come from the client and would split the Location line if they were written
  // decoded.
  auto r = c.RoundTrip(
      "POST http://x/api/v1/archive/%0d%0aSet-Cookie:%20injected=1/download/ HTTP/1.1\r\n"
      "Host: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->Header("location"), "/api/v1/archive/%0d%0aSet-Cookie:%20injected=1/download");
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  r = c.RoundTrip(testhttp::Get("/evil"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.count("set-cookie"), 0u);
  // A value with a forbidden character removes its whole field, not just the bad part. The other
  // fields of the same answer are kept.
  EXPECT_EQ(r->headers.count("x-evil"), 0u);
  EXPECT_EQ(r->headers.count("x-nul"), 0u);
  EXPECT_EQ(r->Header("x-fine"), "kept");
}

TEST(Server, SlowClientsAreCutOffAtTheReadTimeout) {
  http::ServerOptions options;
  options.readTimeoutSeconds = 1;
  std::atomic<int> calls{0};
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) {
        ++calls;
        Answer(w, 200, "ok");
      },
      options);

  // Headers trickling in, a line every 250 ms for 2.5 s: the limit is for the whole request,
  // so the connection is gone long before the last line (a limit per read would keep it).
  testhttp::Connection slow(f.Port(), 500ms);
  // The sends are not checked, since the later ones may hit a connection that is already closed.
  // With a limit of 1 s for the request, the ten lines at 250 ms intervals run well past it.
  slow.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(250ms);
    slow.Send("X-Trickle: " + std::to_string(i) + "\r\n");
  }
  EXPECT_TRUE(slow.WaitClosed());

  // A body that never completes.
  testhttp::Connection body(f.Port(), 5s);
  // Ten body bytes are announced and three arrive, so the server waits for the rest until the
  // time-out.
  body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(body.WaitClosed());

  // The wait for the next request on a keep-alive connection is not part of any request:
  // idle longer than the read time-out, the connection still serves.
  testhttp::Connection idle(f.Port(), 5s);
  auto r = idle.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The pause is longer than the 1 s read limit, so a time-out that kept running between requests
  // would show here.
  std::this_thread::sleep_for(1500ms);
  r = idle.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r) << "an idle keep-alive connection was closed at the read time-out";
  EXPECT_EQ(r->status, 200);
  // Just the two requests on the idle connection count; the slow head and the unfinished body
  // never reached the handler.
  EXPECT_EQ(calls.load(), 2);
}

TEST(Server, TheIdleWaitNeverShortensTheNextRequestsRead) {
  // No read time-out, a short idle limit: a request that begins late in the idle wait and
  // arrives slowly is read to its end, however long it takes after the idle limit.
  http::ServerOptions options;
  // The request begins a fifth into the idle wait (far from its end on a loaded machine).
  options.idleTimeout = 1500ms;
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
        // The size in the answer shows whether all the body bytes arrived or the request was cut
        // short.
        Answer(w, 200, "got " + std::to_string(req.body.size()));
      },
      options);
  testhttp::Connection c(f.Port(), 5s);
  auto r = c.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  // After 300 ms of the 1500 ms idle wait the next request begins. Its body takes another 2 s, so
  // it ends about 2.3 s after the wait started. An idle deadline left in place would cut it at 1.5
  // s.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {  // 2 s in all, well past the idle limit
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(c.Send("x"));
  }
  r = c.Read();
  ASSERT_TRUE(r) << "the request was cut by the idle limit";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got 8");

  // Silent past the idle limit, the connection is closed.
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, StreamingFlushesEachWriteAndNoticesAGoneClient) {
  // Counted down only after the client's connection has been destroyed, so the handler does not
  // start looking for a departed client while one is still connected.
  std::latch firstChunkRead(1);
  std::promise<bool> sawGone;
  std::promise<bool> ctxCancelled;
  testhttp::ServerFixture f([&](http::Request&, http::ResponseWriter& w, const core::Context& ctx) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"n\":1}");
    EXPECT_FALSE(w.Flush());
    firstChunkRead.wait();
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {  // bounded: at most ~5 s
      // The departure may take a moment to show on the server's socket, so the handler polls. The
      // bound turns a missed departure into a failed check instead of an endless wait.
      gone = w.ClientGone();
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    sawGone.set_value(gone);
    // Noticing the departure must also cancel the request's context, so that work watching only
    // the context stops too.
    ctxCancelled.set_value(ctx.Done());
  });
  {
    testhttp::Connection c(f.Port());
    c.Send(testhttp::Get("/stream"));
    // The header and the first chunk arrive while the handler is still running.
    std::string got;
    // Head and chunk may arrive in separate reads, so the loop gathers bytes until the chunk's
    // text is there.
    while (got.find("{\"n\":1}") == std::string::npos) {
      ASSERT_TRUE(c.ReadMore()) << "closed early";
      got = c.Pending();
    }
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    // The text has 7 bytes, so the chunk is the size line "7", the data and a line end. One write
    // followed by a flush makes one chunk.
    EXPECT_NE(got.find("7\r\n{\"n\":1}\r\n"), std::string::npos);
  }  // the client goes away
  firstChunkRead.count_down();
  EXPECT_TRUE(sawGone.get_future().get());
  EXPECT_TRUE(ctxCancelled.get_future().get());
}

TEST(Server, ClientStillThereIsNotGone) {
  testhttp::ServerFixture f([&](http::Request&, http::ResponseWriter& w, const core::Context&) {
    (void)w.Write("a");
    (void)w.Flush();
    // Asked after a flush with the client still connected and silent: having nothing to read must
    // not be taken for a departure.
    bool gone = w.ClientGone();
    (void)w.Write(gone ? "gone" : "here");
  });
  testhttp::Connection c(f.Port());
  auto r = c.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  // The flush sends the head before the total length is known, so the body has to be chunked.
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "ahere");
}

TEST(Server, CancellingTheBaseContextCancelsRequestsInFlight) {
  auto [base, cancelBase] = core::Context::WithCancel(core::Context::Background());
  std::latch started(1);
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context& ctx) {
        started.count_down();
        // Returns true as soon as the context ends, or false after 5 s, which would give the body
        // "still running".
        bool ended = ctx.WaitFor(5s);
        Answer(w, 200, ended ? ctx.Err().Text() : "still running");
      },
      {}, base);
  testhttp::Connection c(f.Port());
  c.Send(testhttp::Get("/"));
  // Cancelling before the handler runs would not test a request in flight, so the test waits for
  // its signal.
  started.wait();
  cancelBase();
  auto r = c.Read();  // the server itself still answers
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "context canceled");
}

TEST(Server, GracefulShutdownLetsRunningRequestsFinish) {
  std::latch started(1);
  std::latch release(1);
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    if (req.path == "/slow") {
      started.count_down();
      release.wait();
    }
    Answer(w, 200, "done " + req.path);
  });
  testhttp::Connection idle(f.Port());
  // A finished request leaves this connection open and idle, the state that the shutdown has to
  // close at once.
  ASSERT_TRUE(idle.RoundTrip(testhttp::Get("/fast")));
  testhttp::Connection busy(f.Port());
  busy.Send(testhttp::Get("/slow"));
  started.wait();

  // A short deadline passes while /slow runs.
  auto [shortCtx, cancelShort] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  // The handler cannot finish until the test releases it, so this shutdown is certain to run out
  // of time after 200 ms. It reports the context's error and leaves the request running.
  core::Error err = f.Server().Shutdown(shortCtx);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(idle.WaitClosed());  // idle keep-alive connections are closed at once
  // Reads the future, which works only once. The fixture's destructor checks that the future is
  // still valid before waiting on it.
  EXPECT_EQ(f.ServeResult().Text(), "http: Server closed");

  // New connections are refused; the running request still completes.
  testhttp::Connection late(f.Port(), 1s);
  // Either outcome counts as a refusal: the connection is not made, or it is made and gets no
  // answer.
  EXPECT_FALSE(late.Connected() && late.RoundTrip(testhttp::Get("/")).has_value());
  // This second shutdown waits for /slow, which finishes only after the release below, so it needs
  // a thread of its own.
  auto finishing = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
    return f.Server().Shutdown(ctx);
  });
  release.count_down();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  // The client did not ask to close; the field comes from the server being in shutdown.
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_FALSE(finishing.get());
}

TEST(Server, StartWrapsBindFailuresAndTheEndOfServing) {
  testhttp::ServerFixture holder(
      [](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, 200, "x"); });
  http::ServerOptions taken;
  taken.host = "127.0.0.1";
  // The holder is already listening on this port, so the bind fails and Start returns without
  // serving.
  taken.port = holder.Port();
  http::Server second(taken, [](http::Request&, http::ResponseWriter&, const core::Context&) {});
  core::Error err = second.Start(core::Context::Background());
  EXPECT_EQ(err.Text(), "HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:" +
                            std::to_string(holder.Port()) + ": bind: address already in use");

  http::ServerOptions free;
  free.host = "127.0.0.1";
  // Port 0 lets the system pick a free one. The test then waits until BoundPort is no longer 0,
  // which shows that the server is listening, before it shuts it down.
  free.port = 0;
  http::Server third(free, [](http::Request&, http::ResponseWriter&, const core::Context&) {});
  auto started =
      std::async(std::launch::async, [&] { return third.Start(core::Context::Background()); });
  while (third.BoundPort() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(third.Shutdown(core::Context::Background()));
  // Start puts the same text in front of an ordinary shutdown as of a bind failure, so callers
  // must look at the cause to tell them apart.
  EXPECT_EQ(started.get().Text(), "HttpServer Start ListenAndServe failed: http: Server closed");
}

TEST(Server, AHandlerThatThrowsDoesNotTakeTheServerDown) {
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    // Nothing has been written yet, so the server can still turn the exception into a complete 500
    // answer. It then closes this connection, and the next request needs a new one.
    if (req.path == "/boom") throw std::runtime_error("boom");
    Answer(w, 200, "ok");
  });
  testhttp::Connection c(f.Port());
  auto r = c.RoundTrip(testhttp::Get("/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.WaitClosed());
  testhttp::Connection again(f.Port());
  r = again.RoundTrip(testhttp::Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Server, ManyConnectionsAreServedAndReleased) {
  testhttp::ServerFixture f(
      [&](http::Request&, http::ResponseWriter& w, const core::Context&) { Answer(w, 200, "ok"); });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        testhttp::Connection c(f.Port());
        // Asks for a close after each answer, so the 16 threads open 16 * 20 = 320 connections in
        // all.
        auto r = c.RoundTrip(testhttp::Get("/", "Connection: close\r\n"));
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16 * 20);
  // A client can have its answer before the server has released the connection, so the count is
  // polled for up to 2 s instead of being read once.
  for (int i = 0; i < 200 && f.Server().OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.Server().OpenConnections(), 0u);
}

}  // namespace

namespace {

TEST(Server, AClientThatLeavesCancelsItsRunningRequest) {
  std::latch started(1);
  std::promise<std::string> outcome;
  testhttp::ServerFixture f([&](http::Request&, http::ResponseWriter&, const core::Context& ctx) {
    started.count_down();
    // A long operation that watches its context, like a query.
    bool ended = ctx.WaitFor(10s);
    // The handler reports through a promise because the client that would read an answer has left.
    outcome.set_value(ended ? ctx.Err().Text() : "ran to the end");
  });
  {
    testhttp::Connection c(f.Port());
    c.Send(testhttp::Get("/slow"));
    // Leaving earlier could end the connection before the handler runs, and then there would be no
    // running request to cancel.
    started.wait();
  }  // the client leaves while the handler runs
  auto result = outcome.get_future();
  // The 5 s wait is shorter than the handler's 10 s, so a missed cancellation fails here instead
  // of passing late.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "context canceled");
}

TEST(Server, PipelinedRequestsDoNotCountAsALeavingClient) {
  std::atomic<int> cancelled{0};
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
        // Keeps the first request running while the second one's bytes already lie unread on the
        // socket, which gives a faulty check for departed clients time to act.
        std::this_thread::sleep_for(50ms);
        if (ctx.Done()) ++cancelled;
        w.Header().Set("Content-Type", "text/plain");
        (void)w.Write(req.path);
      });
  testhttp::Connection c(f.Port());
  c.Send(testhttp::Get("/one") + testhttp::Get("/two"));
  // Answers must come in the order of the requests, since nothing else links an answer to its
  // request.
  auto r1 = c.Read();
  auto r2 = c.Read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "/one");
  EXPECT_EQ(r2->body, "/two");
  EXPECT_EQ(cancelled.load(), 0);
}

}  // namespace

namespace {

// Pieces above the streaming threshold skip the response buffer; the body and its framing
// must be the same as for small pieces, in every framing mode.
TEST(Server, LargeWritesKeepTheBodyAndItsFraming) {
  const std::string big(200 * 1024, 'b');
  const std::string huge(1 << 20, 'h');
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    w.Header().Set("Content-Type", "text/plain");
    if (req.path == "/declared") {
      // The sum is 2 + 204800 + 1048576 = 1253378 bytes, the 2 being the angle brackets. A
      // declared length replaces chunked framing.
      w.Header().Set("Content-Length", std::to_string(2 + big.size() + huge.size()));
    }
    (void)w.Write("<");
    (void)w.Write(big);
    (void)w.Write(huge);
    (void)w.Write(">");
  });
  const std::string want = "<" + big + huge + ">";
  struct Case {
    // The three requests cover the three ways to mark the end of a body: chunks, a declared length
    // and, for HTTP/1.0 without a length, the closing of the connection.
    const char* request;
    bool chunked;
  } cases[] = {
      {"GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GET /declared HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /until-close HTTP/1.0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    testhttp::Connection conn(f.Port());
    auto r = conn.RoundTrip(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->body.size(), want.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing more than a megabyte of text.
    EXPECT_TRUE(r->body == want);
  }
  // The connection of a chunked answer serves on.
  testhttp::Connection conn(f.Port());
  // The second round works only if the first answer ended exactly at its final chunk; a stray byte
  // would spoil the next status line.
  for (int i = 0; i < 2; ++i) {
    auto r = conn.RoundTrip(testhttp::Get("/chunked"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == want);
  }
}

}  // namespace

namespace {

// A stream whose request ends (here the service stopping) before the handler completes it is
// cut: the client must not see a properly ended body holding only part of the answer. An
// answer completed before the end still ends properly.
TEST(Server, AStreamWhoseRequestEndsIsCutNotEnded) {
  auto [base, stop] = core::Context::WithCancel(core::Context::Background());
  std::latch streaming(1);
  testhttp::ServerFixture f(
      [&](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write("{\"part\":1}");
        (void)w.Flush();
        // Returning while the context is still live completes the answer, so the final chunk is
        // sent. The other path stays in the handler until the context ends.
        if (req.path == "/whole") return;
        streaming.count_down();
        ctx.WaitFor(10s);  // the producer notices the end and stops writing
      },
      {}, base);

  testhttp::Connection whole(f.Port());
  auto r = whole.RoundTrip(testhttp::Get("/whole"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body, "{\"part\":1}");

  testhttp::Connection cut(f.Port(), 5s);
  cut.Send(testhttp::Get("/stream"));
  // Stopping earlier could end the request before anything was streamed, and there would be no
  // partial body to examine.
  streaming.wait();
  stop();
  ASSERT_TRUE(cut.WaitClosed());
  const std::string& received = cut.Pending();
  // The text is 10 bytes long, so its chunk size is the hex digit "a". The line end in front of it
  // belongs to the head.
  EXPECT_NE(received.find("\r\na\r\n{\"part\":1}\r\n"), std::string::npos) << received;
  // A chunked body ends properly with a zero-sized chunk. Its absence is how the client can tell
  // that the answer is incomplete.
  EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n")) << "the body was ended as if whole";
}

// A handler that fails after its answer began, by giving it up or by throwing: what went out
// is cut off, never ended as if whole; an answer still buffered becomes a plain 500.
TEST(Server, AnAnswerThatFailsPartWayIsCutOrBecomes500) {
  const std::string big(100 * 1024, 'x');  // past the streaming threshold: goes out at once
  testhttp::ServerFixture f([&](http::Request& req, http::ResponseWriter& w, const core::Context&) {
    w.Header().Set("Content-Type", "application/json");
    const bool streamed = req.path.starts_with("/streamed");
    (void)w.Write(streamed ? std::string_view(big) : std::string_view("{\"rows\":["));
    // Throwing and calling Abort must have the same effect for the client, so both are tried with
    // each kind of answer.
    if (req.path.ends_with("/throw")) throw std::runtime_error("read back failed");
    w.Abort();
  });
  for (const char* path : {"/streamed/abort", "/streamed/throw"}) {
    SCOPED_TRACE(path);
    testhttp::Connection c(f.Port(), 5s);
    c.Send(testhttp::Get(path));
    ASSERT_TRUE(c.WaitClosed());
    const std::string& received = c.Pending();
    // The status went out before the failure and cannot be taken back, so cutting the body is the
    // only signal left.
    EXPECT_NE(received.find("200 OK"), std::string::npos) << received.substr(0, 200);
    EXPECT_NE(received.find(big), std::string::npos);
    EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n")) << "the body was ended as if whole";
  }
  for (const char* path : {"/buffered/abort", "/buffered/throw"}) {
    SCOPED_TRACE(path);
    testhttp::Connection c(f.Port(), 5s);
    auto r = c.RoundTrip(testhttp::Get(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The buffered fragment {"rows":[ is dropped entirely; the client sees the error text alone,
    // and then the connection closes.
    EXPECT_EQ(r->body, "500 Internal Server Error");
    EXPECT_TRUE(c.WaitClosed());
  }
}

}  // namespace
