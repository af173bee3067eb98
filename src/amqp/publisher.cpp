#include "amqp/publisher.h"

#include <system_error>

#include "core/backoff.h"
#include "core/descriptors.h"
#include "textfmt/format.h"
#include "tracing/provider.h"

namespace amqp {

std::optional<std::string> HeadersCarrier::Get(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return std::string();
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::string();
}

void HeadersCarrier::Set(std::string_view key, std::string value) {
  headers_.insert_or_assign(std::string(key), std::move(value));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : headers_) keys.push_back(k);
  return keys;
}

PublisherOption PublisherWithRetries() {
  return [](Publisher& p) { p.SetRetries(true); };
}
PublisherOption PublisherWithLogger(LoggerConfig config) {
  return [config = std::move(config)](Publisher& p) { p.SetLoggerConfig(config); };
}
PublisherOption PublisherWithQueue(QueueParams queue, std::string bindingKey) {
  return [=](Publisher& p) { p.SetQueue(queue, bindingKey); };
}
PublisherOption PublisherWithMaxTimeout(std::chrono::duration<double> maxTimeout) {
  return [=](Publisher& p) { p.SetMaxTimeout(maxTimeout); };
}
PublisherOption WithTraceInjection() {
  return [](Publisher& p) { p.SetTraceInjection(true); };
}

core::Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(
    std::shared_ptr<Connection> connection, ExchangeParams exchangeParams,
    const std::vector<PublisherOption>& options) {
  std::shared_ptr<Publisher> p(new Publisher());
  p->Conn = std::move(connection);
  p->exchangeParams_ = std::move(exchangeParams);
  p->loggerCfg_.Logger = DefaultLogger();
  for (const auto& option : options) option(*p);
  if (!p->loggerCfg_.Logger) p->loggerCfg_.Logger = NopLoggerPort();
  if (core::Error err = p->PrepareChannelAndTransport()) {
    p->connClosed_ = true;
    p->closing_ = true;
    if (auto ch = p->ch_.load()) ch->Close();
    return core::Fail(
        core::Error::Wrap(err, "tools rabbitmq NewPublisher prepareChannelAndTransport failed"));
  }
  try {
    p->follower_ = std::thread([raw = p.get()] { raw->WatchReconnect(); });
  } catch (const std::system_error& e) {
    p->connClosed_ = true;
    p->closing_ = true;
    if (auto ch = p->ch_.load()) ch->Close();
    return core::Fail(core::ErrorOfException("tools rabbitmq NewPublisher follower thread", e));
  }
  return p;
}

Publisher::~Publisher() {
  Close();
  if (follower_.joinable()) follower_.join();
}

core::Error Publisher::PrepareChannelAndTransport() {
  auto channel = Conn->OpenChannel();
  if (!channel) {
    return core::Error::Wrap(
        core::Error::Wrap(channel.error(), "tools rabbitmq Publisher newChannel Channel failed"),
        "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  ch_.store(*channel);
  const char* const kDeclareFailed = "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed";
  if (core::Error err = (*channel)->ExchangeDeclare(exchangeParams_)) {
    return core::Error::Wrap(
        core::Error::Wrap(err, "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed"),
        kDeclareFailed);
  }
  if (declareQueue_) {
    auto queue = (*channel)->QueueDeclare(queueParams_);
    if (!queue) {
      return core::Error::Wrap(
          core::Error::Wrap(queue.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed"),
          kDeclareFailed);
    }
    if (core::Error err = (*channel)->QueueBind(*queue, exchangeParams_.Name, bindingKey_, false,
                                                std::nullopt)) {
      return core::Error::Wrap(
          core::Error::Wrap(err, "tools rabbitmq Publisher declareAndBind QueueBind failed"),
          kDeclareFailed);
    }
  }
  return {};
}

core::Error Publisher::Attempt(const core::Context& ctx, const std::string& routingKey,
                               bool mandatory, bool immediate, const Publishing& message) {
  std::shared_ptr<Channel> ch = ch_.load();
  core::Error err = ch ? ch->Publish(ctx, exchangeParams_.Name, routingKey, mandatory, immediate,
                                     message)
                       : ErrClosed();
  if (!err) {
    consecutiveErrors_ = 0;
    LogParams params{exchangeParams_.Name, routingKey};
    const auto& logger = loggerCfg_.Logger;
    if (logger->IsLevelEnabled(logging::Level::kInfo)) {
      if (loggerCfg_.Formatter) {
        logger->InfolnWithCtx(ctx, loggerCfg_.Formatter(params));
      } else {
        logger->InfolnWithCtx(ctx, "{" + params.ExchangeName + " " + params.Key + "}");
      }
    }
    return {};
  }
  loggerCfg_.Logger->WarninglnWithCtx(
      ctx, textfmt::Sprintf("tools rabbitmq Publisher Publish failed: %v", err.Text()));
  ++consecutiveErrors_;
  return err;
}

core::Error Publisher::Publish(const core::Context& ctx, const std::string& routingKey,
                               bool mandatory, bool immediate, Publishing message) {
  return PublishLoop(ctx, routingKey, mandatory, immediate, std::move(message), false);
}

core::Error Publisher::PublishUntilBroken(const core::Context& ctx, const std::string& routingKey,
                                          bool mandatory, bool immediate, Publishing message) {
  return PublishLoop(ctx, routingKey, mandatory, immediate, std::move(message), true);
}

core::Error Publisher::PublishOnce(const core::Context& ctx, const std::string& routingKey,
                                   bool mandatory, bool immediate, Publishing message) {
  if (withTraceInjection_) {
    if (!message.Headers) message.Headers.emplace();
    HeadersCarrier carrier(*message.Headers);
    tracing::GetTextMapPropagator()->Inject(ctx, carrier);
  }
  return Attempt(ctx, routingKey, mandatory, immediate, message);
}

std::size_t Publisher::PublishBodiesOnce(const core::Context& ctx, const std::string& routingKey,
                                         std::span<const std::string> bodies, core::Error& err) {
  std::shared_ptr<Channel> ch = ch_.load();
  std::size_t sent = 0;
  if (ch) {
    sent = ch->PublishBodies(exchangeParams_.Name, routingKey, bodies, err);
  } else {
    err = ErrClosed();
  }
  const auto& logger = loggerCfg_.Logger;
  if (sent > 0 && logger->IsLevelEnabled(logging::Level::kInfo)) {
    LogParams params{exchangeParams_.Name, routingKey};
    const std::string line = loggerCfg_.Formatter ? loggerCfg_.Formatter(params)
                                                  : "{" + params.ExchangeName + " " + params.Key + "}";
    for (std::size_t i = 0; i < sent; ++i) logger->InfolnWithCtx(ctx, line);
  }
  if (!err) {
    consecutiveErrors_ = 0;
    return sent;
  }
  if (sent > 0) consecutiveErrors_ = 0;
  logger->WarninglnWithCtx(ctx, textfmt::Sprintf("tools rabbitmq Publisher Publish failed: %v", err.Text()));
  ++consecutiveErrors_;
  return sent;
}

core::Error Publisher::PublishLoop(const core::Context& ctx, const std::string& routingKey,
                                   bool mandatory, bool immediate, Publishing message,
                                   bool stopWhenBroken) {
  if (withTraceInjection_) {
    if (!message.Headers) message.Headers.emplace();
    HeadersCarrier carrier(*message.Headers);
    tracing::GetTextMapPropagator()->Inject(ctx, carrier);
  }
  auto backoff = core::NewBackoff(maxTimeout_);
  auto logger = loggerCfg_.Logger;
  backoff->SetLogger([logger](const core::Context& c, std::string_view text) {
    logger->LogWithCtx(logging::Level::kInfo, c, std::string(text));
  });
  while (true) {
    core::Error err = Attempt(ctx, routingKey, mandatory, immediate, message);
    if (!err) return {};
    if (!retryPublish_ || connClosed_ || (stopWhenBroken && Broken())) {
      return core::Error::Wrap(err, "tools rabbitmq Publisher Publish retryPublish failed");
    }
    if (core::Error waitErr = backoff->BackoffRetry(ctx)) {
      return core::Error::Wrap(waitErr, "tools rabbitmq Publish BackoffRetry failed");
    }
  }
}

void Publisher::WatchReconnect() {
  const core::Context background = core::Context::Background();
  const auto& logger = loggerCfg_.Logger;
  while (true) {
    // The connection empties its lists on every broadcast: subscribe anew each round.
    auto closeQueue = Conn->NotifyClose(NotifyQueue::Make(followerWaiter_));
    auto reconnectQueue = Conn->NotifyReconnect(NotifyQueue::Make(followerWaiter_));
    auto got = WaitAny(background, {close_, closeQueue, reconnectQueue});
    if (!got || got->first == 0) break;  // stop signal
    const core::Error& err = got->second;
    if (got->first == 1) {
      if (err) {
        logger->ErrorfWithCtx(background,
                              "tools rabbitmq Publisher watchReconnect NotifyClose failed: %v",
                              err.Text());
      }
      break;
    }
    if (err) {
      logger->ErrorfWithCtx(background,
                            "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: %v",
                            err.Text());
      break;
    }
    if (core::Error prepErr = PrepareChannelAndTransport()) {
      logger->ErrorfWithCtx(
          background,
          "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: %v",
          prepErr.Text());
      break;
    }
    logger->InfofWithCtx(background,
                         "tools rabbitmq Publisher watchReconnect reconnected successfully");
  }
  connClosed_ = true;
}

core::Error Publisher::Close() {
  if (closing_.exchange(true)) return {};
  close_->Put(core::Error());
  std::shared_ptr<Channel> ch = ch_.load();
  if (ch && !ch->IsClosed()) {
    if (core::Error err = ch->Close()) {
      return core::Error::Wrap(err, "rabbitmq Publisher Close Close failed");
    }
  }
  return {};
}

}  // namespace amqp
