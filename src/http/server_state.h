#pragma once
// The server's state, shared by its connections: the event loops and the acceptor, the
// handler pool, the open connections and the connection cap, the stop flags, and the
// refusal counts. Connections hold it by shared pointer; it outlives every one of them.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/server.h"
#include "http/server_body_budget.h"
#include "http/server_handler_pool.h"
#include "metrics/server_metrics.h"

namespace http {

namespace detail {
class Connection;
}  // namespace detail

namespace net = boost::asio;

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  ServeFunc handler;
  const LogPort* log;
  std::uint64_t headerLimit = 0;
  std::uint64_t bodyLimit = 0;
  std::optional<std::chrono::steady_clock::duration> readTimeout;
  std::chrono::steady_clock::duration idleTimeout{};
  std::chrono::steady_clock::duration headerTimeout{};
  std::chrono::steady_clock::duration bodyTimeout{};
  std::chrono::steady_clock::duration writeTimeout{};
  detail::BodyBudget budget;

  // One event loop per I/O thread; a connection lives on one of them for its whole life.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::vector<std::thread> loopThreads;
  std::atomic<std::size_t> nextLoop{0};
  std::unique_ptr<net::ip::tcp::acceptor> acceptor;  // on loops[0]
  // Held so that one descriptor is free to accept and answer a connection when the process
  // has run out of them.
  int spareFd = -1;
  std::shared_ptr<detail::HandlerPool> pool = std::make_shared<detail::HandlerPool>();
  // The built-in routes' own threads.
  std::shared_ptr<detail::HandlerPool> lanePool = std::make_shared<detail::HandlerPool>();

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::uint16_t boundPort = 0;
  bool listening = false;
  bool closed = false;        // no more accepting; Serve returns ErrServerClosed
  bool shuttingDown = false;  // connections close once idle
  bool serving = false;
  std::atomic<bool> stopping{false};  // shuttingDown || closed
  core::Error acceptError;
  core::Context base = core::Context::Background();

  struct Entry {
    std::shared_ptr<detail::Connection> conn;
    int fd = -1;
    bool evicting = false;
  };
  std::unordered_map<std::uint64_t, Entry> conns;
  std::uint64_t nextConnId = 1;
  std::size_t evictingConns = 0;
  std::size_t maxConns = kDefaultMaxConnections;
  std::size_t connSlack = 1;

  // Refusals are logged at most once a second per reason, with the count since the last line.
  struct RefusalLog {
    std::chrono::steady_clock::time_point last;
    std::uint64_t unlogged = 0;
  };
  RefusalLog connectionRefusals;
  RefusalLog handlerRefusals;
  RefusalLog descriptorShortages;

  net::io_context& PickLoop() { return *loops[nextLoop++ % loops.size()]; }

  bool StoppingLocked() const { return shuttingDown || closed; }
  // Read on every request, so without the lock.
  bool Stopping() const { return stopping.load(); }

  void RemoveConn(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (it->second.evicting) --evictingConns;
      conns.erase(it);
    }
    cv.notify_all();
  }
  void EvictionAborted(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it != conns.end() && it->second.evicting) {
      it->second.evicting = false;
      --evictingConns;
    }
  }

  // Picks the connection idle the longest (with no request bytes waiting) and asks its loop
  // to close it; false when there is none.
  bool EvictOneIdleLocked();

  // Counts a refusal and returns the log line to write, if a second has passed since the last.
  std::string NoteRefusalLocked(RefusalLog& log, std::string_view reason, const std::string& what,
                                const std::string& peer) {
    if (auto* counter = metrics::HttpServerRefusals()->WithLabelValues({reason})) counter->Inc();
    ++log.unlogged;
    auto now = std::chrono::steady_clock::now();
    if (log.last != std::chrono::steady_clock::time_point{} &&
        now - log.last < std::chrono::seconds(1)) {
      return {};
    }
    std::string line = what + std::to_string(log.unlogged) + " " +
                       (reason == metrics::kRefusalHandlerLimit ? "request(s)" : "connection(s)") +
                       ", the last from " + peer;
    log.unlogged = 0;
    log.last = now;
    return line;
  }
  void NoteConnectionRefusal(const std::string& peer) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      line = NoteRefusalLocked(connectionRefusals, metrics::kRefusalConnectionLimit,
                               "HTTP server at its limit of " + std::to_string(maxConns) +
                                   " open connections, none idle: answered 503 to ",
                               peer);
    }
    if (!line.empty()) log->ErrorlnWithCtx(base, line);
  }
  void NoteHandlerRefusal(const std::string& peer) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      line = NoteRefusalLocked(handlerRefusals, metrics::kRefusalHandlerLimit,
                               "HTTP server at its limit of " + std::to_string(pool->MaxThreads()) +
                                   " running and " + std::to_string(pool->MaxQueued()) +
                                   " waiting requests: answered 503 to ",
                               peer);
    }
    if (!line.empty()) log->ErrorlnWithCtx(base, line);
  }

  // Accepting failed for want of descriptors (or memory): a line at most once a second.
  void NoteDescriptorShortage(int err) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      auto& l = descriptorShortages;
      ++l.unlogged;
      const auto now = std::chrono::steady_clock::now();
      if (l.last != std::chrono::steady_clock::time_point{} &&
          now - l.last < std::chrono::seconds(1)) {
        return;
      }
      line = "HTTP server cannot accept: " + std::string(std::strerror(err)) + " (" +
             std::to_string(l.unlogged) + " time(s)); waiting connections are answered 503";
      l.unlogged = 0;
      l.last = now;
    }
    log->ErrorlnWithCtx(base, line);
  }
  void Accept();
  void OnAccepted(const boost::system::error_code& ec, net::ip::tcp::socket socket);
  void AcceptWithSpareDescriptor();
};

// One client connection. Its loop reads and parses; a handler thread takes over the socket

}  // namespace http
