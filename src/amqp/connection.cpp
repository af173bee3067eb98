#include "amqp/connection.h"

#include <system_error>

#include "core/backoff.h"
#include "core/console_log.h"
#include "core/descriptors.h"

namespace amqp {
namespace {

class ConsolePort : public logging::ContextLogger {
 public:
  bool IsLevelEnabled(logging::Level level) const override {
    return level <= logging::Level::kInfo;
  }
  void LogWithCtx(logging::Level level, const core::Context&, std::string message) const override {
    core::ConsoleLog(logging::LevelName(level), message);
  }
};

// Blocks the watcher until the client connection ends; holds the error it ended with.
struct CloseSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Error> err;

  void Set(core::Error e) {
    {
      std::lock_guard lock(mu);
      // The first error wins. An empty Error still fills the optional, which is how Watch tells an
      // orderly close from a wait that ctx ended.
      if (!err) err = std::move(e);
    }
    cv.notify_all();
  }
  // The error; nullopt when ctx ended first.
  std::optional<core::Error> Wait(const core::Context& ctx) {
    // Registered before mu is taken: if stop was already requested, the callback runs right here
    // and would deadlock on a held mutex. Being declared before the lock, it is also destroyed
    // after the unlock, so waiting for a running callback cannot block.
    std::stop_callback onStop(ctx.StopToken(), [this] {
      // Without the lock, the wake-up could fall between the waiter's check of ctx.Done() and its
      // sleep, and be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return err.has_value() || ctx.Done(); });
    return err;
  }
};

}  // namespace

std::shared_ptr<const logging::ContextLogger> DefaultLogger() {
  static const auto port = std::make_shared<const ConsolePort>();
  return port;
}

std::shared_ptr<const logging::ContextLogger> NopLoggerPort() {
  static const auto port = std::make_shared<const logging::NopLogger>();
  return port;
}

std::shared_ptr<const logging::ContextLogger> ProcessLoggerPort() {
  // The process logger is never destroyed.
  return std::shared_ptr<const logging::ContextLogger>(&logging::ProcessLogger(),
                                                       [](const logging::ContextLogger*) {});
}

void LogDetached(std::shared_ptr<const logging::ContextLogger> logger, logging::Level level,
                 std::string message) {
  if (!logger || !logger->IsLevelEnabled(level)) return;
  try {
    std::thread([logger, level, message]() mutable {
      logger->LogWithCtx(level, core::Context::Background(), std::move(message));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the line is written here rather than lost.
    logger->LogWithCtx(level, core::Context::Background(), std::move(message));
  }
}

namespace {

// The factory's dial with an exception (a thread or a descriptor that could not be had) as its
// error value: the watcher goes on retrying instead of ending the process.
core::Result<std::shared_ptr<ClientConnection>> DialGuarded(const ConnectionFactory& factory) {
  try {
    return factory();
  } catch (const std::exception& e) {
    return core::Fail(core::ErrorOfException("amqp: dial", e));
  }
}

}  // namespace

ConnectionOption ConnectionWithLogger(LoggerConfig config) {
  return [config = std::move(config)](Connection& c) { c.SetLoggerConfig(config); };
}

std::shared_ptr<Connection> Connection::NewConnection(std::shared_ptr<ClientConnection> conn,
                                                      ConnectionFactory factory,
                                                      const std::vector<ConnectionOption>& options) {
  std::shared_ptr<Connection> c(new Connection());
  c->current_.store(std::move(conn));
  c->connectionFactory_ = std::move(factory);
  c->loggerCfg_.Logger = DefaultLogger();
  // Options run after the default logger is set, so they can replace it.
  for (const auto& option : options) option(*c);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  c->watchCtx_ = ctx;
  c->stopWatch_ = cancel;
  // Started last, because Watch reads the fields set above without a lock. It gets a raw pointer
  // since a shared one would keep the Connection alive and its destructor from running.
  c->watcher_ = std::thread([raw = c.get()] { raw->Watch(); });
  return c;
}

Connection::~Connection() {
  Close(core::Context::Background());
  // Close returns early during a reconnection, so the cancel is what ends a backoff wait. The join
  // must finish before the members the watcher uses are destroyed.
  stopWatch_();
  if (watcher_.joinable()) watcher_.join();
}

void Connection::Log(logging::Level level, std::string message) const {
  LogDetached(loggerCfg_.Logger, level, std::move(message));
}

std::shared_ptr<NotifyQueue> Connection::NotifyClose(std::shared_ptr<NotifyQueue> queue) {
  std::unique_lock lock(mu_);
  notifyClose_.push_back(queue);
  return queue;
}

std::shared_ptr<NotifyQueue> Connection::NotifyReconnect(std::shared_ptr<NotifyQueue> queue) {
  std::unique_lock lock(mu_);
  notifyReconnect_.push_back(queue);
  return queue;
}

void Connection::Watch() {
  while (true) {
    Log(logging::Level::kInfo, "tools rabbitmq Connection watchReconnect start");
    // A fresh slot for each connection, so an old error cannot end the new wait. The callback
    // shares ownership because it may outlive this pass.
    auto slot = std::make_shared<CloseSlot>();
    std::shared_ptr<ClientConnection> conn = current_.load();
    conn->NotifyClose([slot](core::Error err) { slot->Set(std::move(err)); });
    std::optional<core::Error> closed = slot->Wait(watchCtx_);
    if (!closed || !*closed) {
      Broadcast(false, core::Error());
      return;
    }
    Log(logging::Level::kWarning,
        textfmt::Sprintf("tools rabbitmq Connection watchReconnect NotifyClose failed: %v",
                         closed->Text()));
    if (core::Error err = AttemptReconnect()) {
      Log(logging::Level::kError,
          textfmt::Sprintf("tools rabbitmq Connection attemptReconnect failed: %v", err.Text()));
      Broadcast(true, err);
      return;
    }
    Log(logging::Level::kInfo, "tools rabbitmq Connection attemptReconnect reconnected successfully");
    Broadcast(true, core::Error());
  }
}

core::Error Connection::AttemptReconnect() {
  auto backoff = core::NewBackoff(std::chrono::seconds(15));
  if (auto logger = loggerCfg_.Logger) {
    backoff->SetLogger([logger](const core::Context& ctx, std::string_view message) {
      logger->LogWithCtx(logging::Level::kInfo, ctx, std::string(message));
    });
  } else {
    backoff->SetLogger(nullptr);
  }
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return {};
  while (true) {
    if (core::Error err = backoff->BackoffRetry(watchCtx_)) {
      return core::Error::Wrap(err, "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    auto dialled = DialGuarded(connectionFactory_);
    if (dialled) {
      current_.store(*dialled);
      reconnecting_ = false;
      return {};
    }
    Log(logging::Level::kInfo,
        textfmt::Sprintf("tools rabbitmq Connection attemptReconnect connectionFactory failed: %s",
                         dialled.error().Text()));
  }
}

void Connection::Broadcast(bool reconnect, core::Error err) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<NotifyQueue>> taken =
      reconnect ? std::move(notifyReconnect_) : std::move(notifyClose_);
  // Subscribers of the other kind are dropped without an offer: with two close and one reconnect
  // subscriber, a reconnect broadcast notifies one queue and empties both lists.
  notifyClose_.clear();
  notifyReconnect_.clear();
  Log(logging::Level::kInfo, reconnect ? "tools rabbitmq Connection broadcastReconnect"
                                       : "tools rabbitmq Connection broadcastClose");
  for (auto& queue : taken) {
    queue->Offer(err);
    queue->Close();
  }
}

void Connection::Close(const core::Context& ctx) {
  bool expected = false;
  // The flag is never reset here, so a second Close returns at once and IsAlive stays false.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  try {
    std::shared_ptr<ClientConnection> conn = current_.load();
    // Caught below and logged, so a missing connection does not throw out of the destructor.
    if (!conn) throw std::runtime_error("no connection");
    if (core::Error err = conn->Close()) {
      if (loggerCfg_.Logger) {
        loggerCfg_.Logger->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close Close failed: %v",
                                         err.Text());
      }
    }
  } catch (const std::exception& e) {
    if (loggerCfg_.Logger) {
      loggerCfg_.Logger->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close recover: %v",
                                       std::string(e.what()));
    }
  }
}

core::Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  // The loaded pointer keeps this client connection alive for the whole call, even if the watcher
  // swaps in another meanwhile.
  return current_.load()->OpenChannel();
}

bool Connection::IsClosed() const { return current_.load()->IsClosed(); }

std::string Connection::LocalAddr() const { return current_.load()->LocalAddr(); }

}  // namespace amqp
