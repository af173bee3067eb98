#pragma once
// Connection: the service's one long-lived connection to the broker, kept alive by a watcher.
//
// When the broker or the network drops the client connection, the watcher dials again through
// the factory on the retry backoff (about one second for the first ten tries, growing to 15 s)
// and then tells the reconnect subscribers, so publishers open new channels; after a local
// Close it tells the close subscribers instead. Both subscriber lists are emptied on every
// broadcast: a subscriber subscribes again after each notification.
//
// The watcher never logs from its own thread: each of its log calls runs on a short-lived
// thread of its own, because the system logger may ship records over this very connection and
// a record logged while the connection is down waits for the reconnection only the watcher can
// make.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp/client.h"
#include "amqp/notify.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "logging/level.h"
#include "logging/system_logger.h"

namespace amqp {

// What the publisher's delivery log line names.
struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

// The logger port of this package and an optional formatter of the publisher's delivery lines.
struct LoggerConfig {
  std::shared_ptr<const logging::ContextLogger> Logger;  // empty: log nothing
  std::function<std::string(const LogParams&)> Formatter = nullptr;
};

// Writes through the plain console logger (standard error), info and more severe.
std::shared_ptr<const logging::ContextLogger> DefaultLogger();
// Discards everything.
std::shared_ptr<const logging::ContextLogger> NopLoggerPort();
// The process-wide system logger as a port.
std::shared_ptr<const logging::ContextLogger> ProcessLoggerPort();

// Runs one log call on a short-lived thread of its own, so the caller never waits for it.
void LogDetached(std::shared_ptr<const logging::ContextLogger> logger, logging::Level level,
                 std::string message);

using ConnectionFactory = std::function<core::Result<std::shared_ptr<ClientConnection>>()>;

class Connection;
using ConnectionOption = std::function<void(Connection&)>;
ConnectionOption ConnectionWithLogger(LoggerConfig config);

class Connection {
 public:
  // Stores the dialled connection and the factory, applies the options and starts the watcher.
  static std::shared_ptr<Connection> NewConnection(std::shared_ptr<ClientConnection> conn,
                                                   ConnectionFactory factory,
                                                   const std::vector<ConnectionOption>& options = {});
  // Stops the watcher and closes the connection.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<NotifyQueue> NotifyClose(std::shared_ptr<NotifyQueue> queue);
  std::shared_ptr<NotifyQueue> NotifyReconnect(std::shared_ptr<NotifyQueue> queue);
  // False while a reconnection or a close is under way, and for good after a close.
  bool IsAlive() const { return !reconnecting_.load(); }
  // Closes the current connection for good; never fails (failures are logged).
  void Close(const core::Context& ctx);

  // Forwarded to the current client connection.
  core::Result<std::shared_ptr<Channel>> OpenChannel();
  bool IsClosed() const;
  std::string LocalAddr() const;
  std::shared_ptr<ClientConnection> Current() const { return current_.load(); }

  const LoggerConfig& loggerCfg() const { return loggerCfg_; }
  void SetLoggerConfig(LoggerConfig config) { loggerCfg_ = std::move(config); }

 private:
  Connection() = default;
  void Watch();
  core::Error AttemptReconnect();
  void Broadcast(bool reconnect, core::Error err);
  void Log(logging::Level level, std::string message) const;

  std::atomic<std::shared_ptr<ClientConnection>> current_;
  ConnectionFactory connectionFactory_;
  std::atomic<bool> reconnecting_{false};
  std::vector<std::shared_ptr<NotifyQueue>> notifyClose_;
  std::vector<std::shared_ptr<NotifyQueue>> notifyReconnect_;
  std::shared_mutex mu_;
  LoggerConfig loggerCfg_;

  // Ends the watcher when the Connection is destroyed (a process-lifetime connection never is).
  core::Context watchCtx_;
  core::CancelFunc stopWatch_;
  std::thread watcher_;
};

}  // namespace amqp
