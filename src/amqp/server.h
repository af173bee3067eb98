#pragma once
// The consuming side of the message bus: a Server that, for each group of a Router, declares
// an exchange and a queue, binds the queue with the group's routing keys, consumes it with a
// number of workers (one channel each), and hands every delivery to the handler chain whose
// pattern matches its routing key (topic matching: * is one word, # any number of words).
//
//   auto router = amqp::NewRouter();
//   router->Group(queue, exchange, {.PrefetchCount = 10}, {.ConsumerName = "svc"})
//       .Route("orders.*.created", {logDelivery, handleCreated});
//   auto server = amqp::NewServer(conn, router);
//   std::thread serving([&] { server->ListenAndServe(ctx); });
//   ...
//   server->Shutdown(stopCtx);
//
// A handler calls Next() to run the rest of the chain before finishing its own work; Nack
// stops the chain. A delivery whose key matches no pattern is neither acknowledged nor
// rejected. The server serves in passes: each reconnection of the connection declares, binds
// and consumes again on new channels; a close for good ends ListenAndServe.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "amqp/client.h"
#include "amqp/connection.h"
#include "amqp/types.h"
#include "core/context.h"
#include "core/error.h"

namespace amqp {

struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName;  // the consumer tag
  bool AutoAck = false;
  std::optional<FieldTable> ConsumerArgs = std::nullopt;
};

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Stores `handlers` under `pattern`, replacing what was stored there before.
  virtual void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) = 0;
  // Every matching pattern's handlers, in search order.
  virtual std::vector<ControllerFunc> Route(const std::string& routingKey) const = 0;
};

// A trie of the dot-separated words of the patterns.
class TopicRouterEngine : public RouterEngine {
 public:
  void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(const std::string& routingKey) const override;

 private:
  struct Node {
    std::string word;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<ControllerFunc> bindings;
  };
  static void Search(const Node& node, const std::vector<std::string>& words, std::size_t next,
                     std::vector<ControllerFunc>& out);
  Node root_;
};

class RouterGroup;
using RouterGroupOption = std::function<void(RouterGroup&)>;
// Channels and consumers of the group (default 1).
RouterGroupOption RouterGroupWithWorkers(int workers);

class RouterGroup {
 public:
  // Adds `pattern` to the queue's bindings and its handler chain to the routing engine.
  RouterGroup& Route(const std::string& pattern, std::vector<ControllerFunc> handlers);

  std::shared_ptr<RouterEngine> engine = std::make_shared<TopicRouterEngine>();
  ExchangeParams exchangeParams;
  QueueParams queueParams;
  QualityOfService qos;
  ConsumerParams queueConsumerParams;
  int workers = 1;
  std::vector<std::string> bindings;
};

class Router {
 public:
  RouterGroup& Group(QueueParams queueParams, ExchangeParams exchangeParams, QualityOfService qos,
                     ConsumerParams consumerParams, const std::vector<RouterGroupOption>& options = {});
  const std::vector<std::unique_ptr<RouterGroup>>& Groups() const { return queuesGroups_; }

 private:
  std::vector<std::unique_ptr<RouterGroup>> queuesGroups_;
};

std::shared_ptr<Router> NewRouter();

// One delivery on its way through its handler chain.
class DeliveryContext {
 public:
  DeliveryContext(core::Context ctx, Delivery delivery, std::shared_ptr<Channel> channel,
                  std::vector<ControllerFunc> handlers,
                  std::shared_ptr<const logging::ContextLogger> logger);

  // The server's context: its deadline, cancellation and values.
  const core::Context& Ctx() const { return ctx_; }

  // Runs the handlers after the current one, until the end or a Nack.
  void Next();
  // Decodes the body as JSON into `target`.
  template <class T>
  core::Error BindJSON(T& target) const {
    try {
      nlohmann::json::parse(Delivery.Message.Body).get_to(target);
      return {};
    } catch (const std::exception& e) {
      return core::Error::Wrap(core::Error::New(e.what()),
                               "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    }
  }
  // Acknowledges the delivery once; false after a Nack or when the broker call fails.
  bool Ack();
  // Rejects the delivery once; false after an Ack or a Nack, or when the broker call fails.
  bool Nack(bool requeue, const core::Error& reason);

  amqp::Delivery Delivery;
  std::shared_ptr<amqp::Channel> Channel;
  bool Acked = false;
  bool Nacked = false;

 private:
  core::Context ctx_;
  std::vector<ControllerFunc> handlers_;
  int index_ = -1;  // at most 127 handlers in a chain
  std::shared_ptr<const logging::ContextLogger> logger_;
};

class Server;
using ServerOption = std::function<void(Server&)>;
ServerOption ServerWithLogger(std::shared_ptr<const logging::ContextLogger> logger);

class Server {
 public:
  Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router)
      : Conn(std::move(conn)), router_(std::move(router)) {}
  // Shuts down what still runs (its workers end with their channels).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the connection is closed for good (no error) or a step fails.
  core::Error ListenAndServe(const core::Context& ctx);
  // Cancels the consumers, waits for the workers (or the end of ctx), closes the connection.
  core::Error Shutdown(const core::Context& ctx);

  void SetLogger(std::shared_ptr<const logging::ContextLogger> logger) { logger_ = std::move(logger); }

  std::shared_ptr<Connection> Conn;

 private:
  core::Error BindGroup(RouterGroup& group);
  void Worker(const core::Context& ctx, RouterGroup& group, std::shared_ptr<amqp::Channel> channel,
              std::shared_ptr<DeliveryQueue> deliveries);

  std::shared_ptr<Router> router_;
  std::mutex mu_;  // routerGroupChannels_ and workers_
  std::condition_variable workersDone_;
  std::map<RouterGroup*, std::vector<std::shared_ptr<amqp::Channel>>> routerGroupChannels_;
  int workers_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<const logging::ContextLogger> logger_ = DefaultLogger();
};

std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                  const std::vector<ServerOption>& options = {});

}  // namespace amqp
