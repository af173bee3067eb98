#include "amqp/server.h"

#include <thread>

#include "textfmt/format.h"

namespace amqp {
namespace {

std::vector<std::string> SplitWords(const std::string& key) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key.find('.', start);
    words.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return words;
}

}  // namespace

// ---- routing ----

void TopicRouterEngine::AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) {
  Node* node = &root_;
  for (std::string& word : SplitWords(pattern)) {
    auto it = node->children.find(word);
    if (it == node->children.end()) {
      auto child = std::make_unique<Node>();
      child->word = word;
      it = node->children.emplace(std::move(word), std::move(child)).first;
    }
    node = it->second.get();
  }
  node->bindings = std::move(handlers);
}

void TopicRouterEngine::Search(const Node& node, const std::vector<std::string>& words,
                               std::size_t next, std::vector<ControllerFunc>& out) {
  auto hash = node.children.find("#");
  if (next == words.size()) {
    if (hash != node.children.end()) Search(*hash->second, words, next, out);
    out.insert(out.end(), node.bindings.begin(), node.bindings.end());
    return;
  }
  if (hash != node.children.end()) {
    // # takes none, one, ... or all of the remaining words.
    for (std::size_t skip = next; skip <= words.size(); ++skip) Search(*hash->second, words, skip, out);
  }
  if (auto star = node.children.find("*"); star != node.children.end()) {
    Search(*star->second, words, next + 1, out);
  }
  if (auto same = node.children.find(words[next]); same != node.children.end()) {
    Search(*same->second, words, next + 1, out);
  }
}

std::vector<ControllerFunc> TopicRouterEngine::Route(const std::string& routingKey) const {
  std::vector<ControllerFunc> out;
  Search(root_, SplitWords(routingKey), 0, out);
  return out;
}

RouterGroupOption RouterGroupWithWorkers(int workers) {
  return [workers](RouterGroup& g) { g.workers = workers; };
}

RouterGroup& RouterGroup::Route(const std::string& pattern, std::vector<ControllerFunc> handlers) {
  bindings.push_back(pattern);
  engine->AddBinding(pattern, std::move(handlers));
  return *this;
}

RouterGroup& Router::Group(QueueParams queueParams, ExchangeParams exchangeParams,
                           QualityOfService qos, ConsumerParams consumerParams,
                           const std::vector<RouterGroupOption>& options) {
  auto group = std::make_unique<RouterGroup>();
  group->queueParams = std::move(queueParams);
  group->exchangeParams = std::move(exchangeParams);
  group->qos = qos;
  group->queueConsumerParams = std::move(consumerParams);
  for (const auto& option : options) option(*group);
  queuesGroups_.push_back(std::move(group));
  return *queuesGroups_.back();
}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

// ---- DeliveryContext ----

DeliveryContext::DeliveryContext(core::Context ctx, amqp::Delivery delivery,
                                 std::shared_ptr<amqp::Channel> channel,
                                 std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<const logging::ContextLogger> logger)
    : Delivery(std::move(delivery)),
      Channel(std::move(channel)),
      ctx_(std::move(ctx)),
      handlers_(std::move(handlers)),
      logger_(logger ? std::move(logger) : NopLoggerPort()) {}

void DeliveryContext::Next() {
  while (true) {
    ++index_;
    if (index_ >= static_cast<int>(handlers_.size())) return;
    handlers_[index_](*this);
    if (Nacked) return;
  }
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack: message with key %s nacked",
                             Delivery.RoutingKey);
    return false;
  }
  if (Acked) return true;
  auto acknowledger = Delivery.Acknowledger.lock();
  core::Error err = acknowledger ? acknowledger->Ack(Delivery.DeliveryTag, false)
                                 : core::Error::New("delivery not initialized");
  if (err) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack failed: %v", err.Text());
    return false;
  }
  logger_->TracefWithCtx(ctx_, "tools: AMQP Consumer %v acknowledged", Delivery.RoutingKey);
  Acked = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const core::Error& reason) {
  if (Acked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key %s acked",
                             Delivery.RoutingKey);
    return false;
  }
  if (Nacked) {
    logger_->WarningfWithCtx(
        ctx_, "tools rabbitmq DeliveryContext Nack: message with key %s already nacked",
        Delivery.RoutingKey);
    return false;
  }
  logger_->ErrorfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack failed: consumer [%v] error: %v",
                         Delivery.RoutingKey, reason.Text());
  auto acknowledger = Delivery.Acknowledger.lock();
  core::Error err = acknowledger ? acknowledger->Reject(Delivery.DeliveryTag, requeue)
                                 : core::Error::New("delivery not initialized");
  if (err) {
    logger_->ErrorfWithCtx(ctx_,
                           "tools rabbitmq DeliveryContext Nack failed: consumer [%v] error: %v",
                           Delivery.RoutingKey, err.Text());
    return false;
  }
  Nacked = true;
  return true;
}

// ---- Server ----

ServerOption ServerWithLogger(std::shared_ptr<const logging::ContextLogger> logger) {
  return [logger = std::move(logger)](Server& s) { s.SetLogger(logger); };
}

std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                  const std::vector<ServerOption>& options) {
  auto server = std::make_shared<Server>(std::move(conn), std::move(router));
  for (const auto& option : options) option(*server);
  return server;
}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !threads_.empty();
  }
  if (running) Shutdown(core::Context::Background());
}

core::Error Server::BindGroup(RouterGroup& group) {
  for (int i = 0; i < group.workers; ++i) {
    auto channel = Conn->OpenChannel();
    if (!channel) {
      return core::Error::Wrap(
          core::Error::Wrap(channel.error(), "tools rabbitmq Server newChannel Channel failed"),
          "tools rabbitmq Server bindGroup newChannel failed");
    }
    {
      std::lock_guard lock(mu_);
      routerGroupChannels_[&group].push_back(*channel);
    }
    amqp::Channel& ch = **channel;
    if (core::Error err = ch.ExchangeDeclare(group.exchangeParams)) {
      return core::Error::Wrap(err, "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    }
    auto queue = ch.QueueDeclare(group.queueParams);
    if (!queue) {
      return core::Error::Wrap(queue.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    }
    if (core::Error err = ch.Qos(static_cast<std::uint32_t>(group.qos.PrefetchSize),
                                 static_cast<std::uint16_t>(group.qos.PrefetchCount), false)) {
      return core::Error::Wrap(err, "tools rabbitmq Server bindGroup Qos failed");
    }
    for (const std::string& key : group.bindings) {
      if (core::Error err = ch.QueueBind(*queue, group.exchangeParams.Name, key, false, std::nullopt)) {
        return core::Error::Wrap(err, "tools rabbitmq Server bindGroup QueueBind failed");
      }
    }
  }
  return {};
}

void Server::Worker(const core::Context& ctx, RouterGroup& group,
                    std::shared_ptr<amqp::Channel> channel,
                    std::shared_ptr<DeliveryQueue> deliveries) {
  while (auto delivery = deliveries->Pop(core::Context::Background())) {
    logger_->TracefWithCtx(ctx, "tools rabbitmq Server worker: received message with routingKey %s",
                           delivery->RoutingKey);
    std::vector<ControllerFunc> chain = group.engine->Route(delivery->RoutingKey);
    if (chain.empty()) continue;  // left unacknowledged
    delivery->Acknowledger = channel;
    DeliveryContext dc(ctx, std::move(*delivery), channel, std::move(chain), logger_);
    dc.Next();
  }
  std::lock_guard lock(mu_);
  if (--workers_ == 0) workersDone_.notify_all();
}

core::Error Server::ListenAndServe(const core::Context& ctx) {
  while (true) {
    logger_->InfofWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    for (const auto& group : router_->Groups()) {
      if (core::Error err = BindGroup(*group)) {
        return core::Error::Wrap(err, "tools rabbitmq Server ListenAndServe bindGroup failed");
      }
    }
    for (const auto& group : router_->Groups()) {
      std::vector<std::shared_ptr<amqp::Channel>> channels;
      {
        std::lock_guard lock(mu_);
        channels = routerGroupChannels_[group.get()];
      }
      const ConsumerParams& p = group->queueConsumerParams;
      for (const auto& channel : channels) {
        auto deliveries = channel->Consume(group->queueParams.Name, p.ConsumerName, p.AutoAck,
                                           false, false, false, p.ConsumerArgs);
        if (!deliveries) {
          return core::Error::Wrap(deliveries.error(),
                                   "tools rabbitmq Server ListenAndServe Consume failed");
        }
        std::lock_guard lock(mu_);
        ++workers_;
        threads_.emplace_back([this, ctx, g = group.get(), channel, d = *deliveries] {
          Worker(ctx, *g, channel, d);
        });
      }
    }
    auto waiter = std::make_shared<Waiter>();
    auto closed = Conn->NotifyClose(NotifyQueue::Make(waiter));
    auto reconnected = Conn->NotifyReconnect(NotifyQueue::Make(waiter));
    auto got = WaitAny(core::Context::Background(), {closed, reconnected});
    if (got->first == 0) {
      if (got->second) {
        return core::Error::Wrap(got->second, "tools rabbitmq Server ListenAndServe NotifyClose failed");
      }
      return {};
    }
    if (got->second) {
      return core::Error::Wrap(got->second, "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
    }
    std::lock_guard lock(mu_);
    for (auto& [group, channels] : routerGroupChannels_) channels.clear();
  }
}

core::Error Server::Shutdown(const core::Context& ctx) {
  std::vector<std::pair<RouterGroup*, std::shared_ptr<amqp::Channel>>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [group, channels] : routerGroupChannels_) {
      for (auto& ch : channels) all.emplace_back(group, ch);
    }
  }
  for (auto& [group, ch] : all) ch->Cancel(group->queueConsumerParams.ConsumerName, false);
  core::Error result;
  {
    std::stop_callback onStop(ctx.StopToken(), [this] {
      std::lock_guard lock(mu_);
      workersDone_.notify_all();
    });
    std::unique_lock lock(mu_);
    workersDone_.wait(lock, [&] { return workers_ == 0 || ctx.Done(); });
    if (workers_ != 0) result = core::Error::New("tools rabbitmq Server Shutdown interrupted");
  }
  Conn->Close(ctx);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  return result;
}

}  // namespace amqp
