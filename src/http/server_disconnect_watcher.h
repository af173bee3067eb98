#pragma once
// The disconnect watcher: cancels the context of a running request as soon as its client
// disconnects, so that work done for a client that has left (a query, a stream producer)
// stops at once. One thread for the whole process waits on the sockets of running requests
// for a hang-up; it never reads, so bytes of a pipelined request do not count.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/context.h"

namespace http::detail {

class DisconnectWatcher {
 public:
  static DisconnectWatcher& Instance();

  // Registers a connection's socket; returns an id for the calls below, 0 when the socket
  // cannot be watched. A hang-up is reported once (the connection ends after it anyway).
  std::uint64_t Watch(int fd);

  // What to cancel while a request runs on the connection; empty between requests.
  void SetRunning(std::uint64_t id, core::CancelFunc cancel);

  // Must run before the socket is closed.
  void Unwatch(int fd, std::uint64_t id);

 private:
  DisconnectWatcher();

  void Loop();

  int epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, core::CancelFunc> cancels_;
  std::uint64_t nextId_ = 1;
};

}  // namespace http::detail
