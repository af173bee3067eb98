#pragma once
// Server: plain HTTP/1.1 with keep-alive. A few I/O threads read request heads and bodies
// with non-blocking sockets; a request goes to a handler thread only once it has fully
// arrived, and its handler blocks as it likes (streams included). A slow or idle connection
// costs a socket and the bytes it has sent, never a thread.
//
// Limits, each answered rather than silently closed: a request that arrives while every
// handler thread is busy and the wait queue is full gets 503 with Retry-After; at the
// open-connection cap (bounded by the descriptor limit) a new connection makes room by
// closing a connection that is idle (between requests, or silent since it opened) or, when
// there is none, gets 503. Refusals are counted (http_server_refusals_total) and logged at most
// once a second. Deadlines bound every hold: the whole head, each pause in a body, each pause
// of a client in taking its answer (a thread never waits on a client longer than that), and a
// request's wait for a handler thread. Buffered bodies share one budget. The built-in routes
// run on a reserved lane. The read time-out covers one whole request from its first byte; the
// wait for the next request on a keep-alive connection is a limit of its own.
//
// Every request context derives from the context given to Start/Serve, so cancelling that
// context cancels the requests in flight at once; the server itself keeps serving them until
// Shutdown. Shutdown stops accepting, closes idle keep-alive connections, and waits for
// running requests until its context ends. The destructor closes everything and waits for
// every connection and thread to finish.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/log_port.h"
#include "http/message.h"

namespace http {

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint32_t port = 6055;  // 0 picks a free port (tests)
  // Request header limit in MiB; 0 means 1 MiB.
  std::int64_t maxHeaderSizeMiB = 0;
  // Limit for reading one whole request (head and body), counted from its first byte; 0
  // means none.
  std::int64_t readTimeoutSeconds = 0;
  // Request bodies above this size are refused with 413, before the body is read when its
  // length is declared; 0 means kDefaultMaxBodyBytes.
  std::uint64_t maxBodyBytes = 0;
  // Open connections at most; 0 means kDefaultMaxConnections. Never above what the process's
  // descriptor limit leaves room for.
  std::size_t maxConnections = 0;
  // How long a keep-alive connection (or one that has sent nothing yet) may wait for the
  // first byte of its next request; 0 means kDefaultIdleTimeout.
  std::chrono::milliseconds idleTimeout{0};
  // Requests handled at once (one thread each); 0 means kDefaultMaxHandlerThreads.
  std::size_t maxHandlerThreads = 0;
  // Whole requests that may wait for a handler thread; beyond them a request gets 503.
  // Negative means kDefaultQueuedRequests.
  std::int64_t maxQueuedRequests = -1;
  // Threads that read and parse requests; 0 picks a few by the number of processors.
  std::size_t ioThreads = 0;
  // The whole request head must arrive within this long of its first byte; a body must not
  // pause longer than bodyTimeout; an answer must not wait longer than writeTimeout for the
  // client to take a byte. Past the first two the request is answered 408 and the connection
  // closes; past the third the connection closes and the request's context is cancelled.
  // 0 means kDefaultDeadline for each: none of them can be switched off.
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds bodyTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  // A whole request that has waited this long for a handler thread is answered 503 with
  // Retry-After; 0 means kDefaultHandlerWait.
  std::chrono::milliseconds handlerWaitTimeout{0};
  // Request body bytes buffered at once by all connections (bodies being read and requests
  // waiting for a handler); a connection that finds none left is not read until some is
  // freed. 0 means DefaultBodyBudgetBytes(). Never below the body limit.
  std::uint64_t bodyBudgetBytes = 0;
  // True for the paths of the built-in routes (health, metrics, info, configuration, API
  // document): they run on a few handler threads of their own, so that they never wait
  // behind data requests, and their answers never make a thread wait on a client.
  std::function<bool(std::string_view path)> reservedLane;
};

// Built-in limits. The idle limit is longer than the usual client-side idle limit (90 s), so
// that clients normally close first and never send on a connection the server is closing.
inline constexpr std::size_t kDefaultMaxConnections = 65536;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr std::size_t kDefaultMaxHandlerThreads = 1024;
inline constexpr std::int64_t kDefaultQueuedRequests = 4096;
// The largest real request is a rule group with long IN lists: a few MiB.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{8} << 20;
inline constexpr std::chrono::seconds kDefaultDeadline{60};
inline constexpr std::chrono::seconds kDefaultHandlerWait{5};
// Threads of the reserved lane and the requests that may wait for one of them.
inline constexpr std::size_t kReservedLaneThreads = 64;
inline constexpr std::size_t kReservedLaneQueue = 4096;
// How much nicer the threads of data requests run than the rest of the server.
inline constexpr int kDataHandlerNiceIncrement = 5;

// 256 MiB, or a quarter of the physical memory when that is less.
std::uint64_t DefaultBodyBudgetBytes();

// The header limit in bytes for a setting in MiB (0 = 1 MiB).
std::uint64_t HeaderLimitBytes(std::int64_t maxHeaderSizeMiB);
// The body limit in bytes for a setting in MiB (0 or less = kDefaultMaxBodyBytes).
std::uint64_t BodyLimitBytes(std::int64_t maxBodySizeMiB);

// Handles one request. `ctx` derives from the server's base context and ends with the request.
using ServeFunc = std::function<void(Request&, ResponseWriter&, const core::Context&)>;

// The error that Serve returns after Shutdown or Close.
const core::Error& ErrServerClosed();

class Server {
 public:
  Server(ServerOptions options, ServeFunc handler, const LogPort* log = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as configured.
  std::string Address() const;

  // Logs "HTTP server listening on <address>", listens and serves until shut down. Always
  // returns an error wrapped as "HttpServer Start ListenAndServe failed" (after a shutdown
  // its cause is ErrServerClosed()).
  core::Error Start(const core::Context& ctx);

  // The two halves of Start, for callers that need the bound port before serving.
  core::Error Listen();
  core::Error Serve(const core::Context& ctx);
  // The bound port once Listen succeeded, else 0.
  std::uint16_t BoundPort() const;

  // Graceful stop; returns the context's error when requests were still running at its end.
  core::Error Shutdown(const core::Context& ctx);
  // Immediate stop: every connection is closed.
  void Close();

  std::size_t OpenConnections() const;
  // The connection cap in effect (after the descriptor limit), known once Listen succeeded.
  std::size_t MaxConnections() const;
  // Handler threads currently started (running a request or waiting for one).
  std::size_t HandlerThreads() const;
  // Whole requests waiting for a handler thread (data requests; the reserved lane apart).
  std::size_t QueuedRequests() const;
  // Request body bytes buffered now, against the body budget.
  std::uint64_t BufferedBodyBytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
