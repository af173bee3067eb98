#pragma once
// Publisher: sends messages to one exchange over the shared Connection. It declares its
// exchange (and optionally a queue bound to it) on a channel of its own, retries failed
// publishes on a fresh backoff per call when asked to, counts failures in a row (Broken()
// after more than 10), and follows the connection's reconnections by opening a new channel
// and declaring again.
//
//   auto publisher = amqp::Publisher::NewPublisher(conn, {.Name = "events", .Kind = "topic"},
//                                                  {amqp::PublisherWithRetries()});
//   (*publisher)->Publish(ctx, "events.created", false, false, {.Body = json});
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "amqp/connection.h"
#include "amqp/types.h"
#include "tracing/propagation.h"

namespace amqp {

// A message's headers as a text map for trace propagation. Get gives "" for a key that is
// absent or holds something other than a string.
class HeadersCarrier : public tracing::TextMapCarrier {
 public:
  explicit HeadersCarrier(FieldTable& headers) : headers_(headers) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const;

 private:
  FieldTable& headers_;
};

class Publisher;
using PublisherOption = std::function<void(Publisher&)>;

PublisherOption PublisherWithRetries();
PublisherOption PublisherWithLogger(LoggerConfig config);
// Declares `queue` and binds it to the exchange with `bindingKey`.
PublisherOption PublisherWithQueue(QueueParams queue, std::string bindingKey);
// The longest wait between two publish attempts (default 15 s).
PublisherOption PublisherWithMaxTimeout(std::chrono::duration<double> maxTimeout);
// Writes the trace context of the publishing context into the message headers.
PublisherOption WithTraceInjection();

class Publisher {
 public:
  static core::Result<std::shared_ptr<Publisher>> NewPublisher(
      std::shared_ptr<Connection> connection, ExchangeParams exchangeParams,
      const std::vector<PublisherOption>& options = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes to the exchange; with retries, waits between attempts while the publisher
  // follows the connection and `ctx` lasts.
  core::Error Publish(const core::Context& ctx, const std::string& routingKey, bool mandatory,
                      bool immediate, Publishing message);
  // Like Publish, but stops retrying once the publisher is Broken() (at once when it already
  // is): a caller waits at most while the failures in a row add up to eleven.
  core::Error PublishUntilBroken(const core::Context& ctx, const std::string& routingKey,
                                 bool mandatory, bool immediate, Publishing message);
  // One attempt, never retried (the caller keeps the message and decides when to try again).
  core::Error PublishOnce(const core::Context& ctx, const std::string& routingKey, bool mandatory,
                          bool immediate, Publishing message);
  // One attempt for messages that are bodies only (no properties, no trace headers), in order,
  // in one request to the connection: how many went out, and the failure that stopped the rest.
  std::size_t PublishBodiesOnce(const core::Context& ctx, const std::string& routingKey,
                                std::span<const std::string> bodies, core::Error& err);
  bool Broken() const { return consecutiveErrors_.load() > 10; }
  std::uint32_t ConsecutiveErrors() const { return consecutiveErrors_.load(); }
  // True once the publisher has stopped following the connection.
  bool Detached() const { return connClosed_.load(); }
  // Stops following the connection and closes the channel.
  core::Error Close();

  // Options.
  void SetRetries(bool on) { retryPublish_ = on; }
  void SetLoggerConfig(LoggerConfig config) { loggerCfg_ = std::move(config); }
  void SetQueue(QueueParams queue, std::string bindingKey) {
    declareQueue_ = true;
    queueParams_ = std::move(queue);
    bindingKey_ = std::move(bindingKey);
  }
  void SetMaxTimeout(std::chrono::duration<double> d) { maxTimeout_ = d; }
  void SetTraceInjection(bool on) { withTraceInjection_ = on; }

 private:
  Publisher() = default;
  core::Error PrepareChannelAndTransport();
  core::Error Attempt(const core::Context& ctx, const std::string& routingKey, bool mandatory,
                      bool immediate, const Publishing& message);
  core::Error PublishLoop(const core::Context& ctx, const std::string& routingKey, bool mandatory,
                          bool immediate, Publishing message, bool stopWhenBroken);
  void WatchReconnect();

  std::shared_ptr<Connection> Conn;
  std::atomic<std::shared_ptr<Channel>> ch_;
  std::atomic<std::uint32_t> consecutiveErrors_{0};
  std::atomic<bool> connClosed_{false};
  std::atomic<bool> closing_{false};
  ExchangeParams exchangeParams_;
  bool declareQueue_ = false;
  QueueParams queueParams_;
  std::string bindingKey_;
  bool retryPublish_ = false;
  std::chrono::duration<double> maxTimeout_{15};
  LoggerConfig loggerCfg_;
  bool withTraceInjection_ = false;
  std::shared_ptr<Waiter> followerWaiter_ = std::make_shared<Waiter>();
  std::shared_ptr<NotifyQueue> close_ = NotifyQueue::Make(followerWaiter_);
  std::thread follower_;
};

}  // namespace amqp
