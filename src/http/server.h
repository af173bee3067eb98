#pragma once
// Server: plain HTTP/1.1 with keep-alive, one thread per connection, handlers that block.
//
// Open connections are capped (each holds a thread). At the cap a new connection makes room
// by closing the keep-alive connection idle the longest; when every connection is in a
// request, the new one is answered 503 and closed. A keep-alive connection idle for longer
// than the idle limit between requests is closed; a request or a stream is never cut by it.
//
// Every request context derives from the context given to Start/Serve, so cancelling that
// context cancels the requests in flight at once; the server itself keeps serving them until
// Shutdown. Shutdown stops accepting, closes idle keep-alive connections, and waits for
// running requests until its context ends. The destructor closes everything and waits for
// every connection thread to finish.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  // Limit for reading one whole request (headers and body), and for waiting on an idle
  // keep-alive connection; 0 means none.
  std::int64_t readTimeoutSeconds = 0;
  // Request bodies above this size are refused with 413. No request of this service comes
  // near it (rule groups, connection fields); it bounds what one upload can make the server
  // hold in memory.
  std::uint64_t maxBodyBytes = std::uint64_t{64} << 20;
  // Open connections at most; 0 means kDefaultMaxConnections. Never above what the process's
  // descriptor limit leaves room for.
  std::size_t maxConnections = 0;
  // How long a keep-alive connection may wait for its next request; 0 means
  // kDefaultIdleTimeout. A shorter read time-out applies instead.
  std::chrono::milliseconds idleTimeout{0};
};

// Built-in limits. The idle limit is longer than the usual client-side idle limit (90 s), so
// that clients normally close first and never send on a connection the server is closing.
inline constexpr std::size_t kDefaultMaxConnections = 1024;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

// The header limit in bytes for a setting in MiB (0 = 1 MiB).
std::uint64_t HeaderLimitBytes(std::int64_t maxHeaderSizeMiB);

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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
