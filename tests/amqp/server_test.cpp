// The consumer server against the real broker: real deliveries routed through handler chains,
// acknowledged, rejected or left alone, and a shutdown that hands unacknowledged ones back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "amqp/logs.h"
#include "amqp/server.h"
#include "broker_env.h"
#include "recording_port.h"

namespace amqp {
namespace {

using namespace amqp_test;
using namespace std::chrono_literals;

// Handlers add events from the server's worker threads while the test thread waits and reads, so
// every access to the list goes through the mutex.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void Add(std::string e) {
    {
      // The inner scope releases the mutex before the notification, so a woken waiter does not at
      // once block on it again.
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  }
  // Returns true once at least n events exist in total, false when the limit passes first. The
  // list is never cleared, so callers pass running totals: 6, then 6 + 4 = 10, then 11.
  bool WaitFor(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(ConsumerServer, RoutesRealDeliveriesThroughChains) {
  DV_REQUIRE_BROKER();
  const std::string exchange = "dv.test.events";
  const std::string queue = "dv.test.orders";
  BrokerProbe probe;
  // A queue left behind by an earlier run could still hold messages, which would upset the journal
  // and the ready counts below.
  probe.DeleteQueue(queue);
  probe.DeleteExchange(exchange);

  auto conn = DialRabbit(BrokerConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto log = std::make_shared<RecordingPort>();
  Journal journal;
  struct Order {
    int id = 0;
  };

  auto router = NewRouter();
  // The two workers are the two consumers awaited below. A prefetch count of 4 leaves room for the
  // two deliveries that stay unacknowledged at the end.
  router->Group({.Name = queue}, {.Name = exchange, .Kind = "topic"}, {.PrefetchCount = 4},
                {.ConsumerName = "dv-test"}, {RouterGroupWithWorkers(2)})
      .Route("orders.*.created",
             {[&](DeliveryContext& dc) {
                journal.Add("timing before " + dc.Delivery.RoutingKey);
                // Runs the rest of the chain and returns when it is done, which is why "timing
                // after" comes last, even behind a rejection.
                dc.Next();
                journal.Add("timing after " + dc.Delivery.RoutingKey);
              },
              [&](DeliveryContext& dc) {
                nlohmann::json order;
                if (core::Error err = dc.BindJSON(order)) {
                  // The false keeps the message from going back to the queue, as the final ready
                  // count shows. The rejection also ends the chain, so the third handler does not
                  // run; after a successful Ack it does, without a call to Next here.
                  dc.Nack(false, err);
                  journal.Add("rejected " + dc.Delivery.Message.Body);
                  return;
                }
                journal.Add("created " + order["id"].dump());
                journal.Add(dc.Ack() ? "acked" : "ack failed");
              },
              [&](DeliveryContext& dc) { journal.Add("after handler " + dc.Delivery.RoutingKey); }})
      .Route("orders.#", {[&](DeliveryContext& dc) { journal.Add("audit " + dc.Delivery.RoutingKey); }});
  auto server = NewServer(*conn, router, {ServerWithLogger(log)});
  auto [serveCtx, cancelServe] = core::Context::WithCancel(core::Context::Background());
  // ListenAndServe blocks until the server closes, so it needs its own thread; the init-capture
  // gives that thread its own copy of the context.
  auto serving = std::async(std::launch::async, [&, ctx = serveCtx] { return server->ListenAndServe(ctx); });

  // Both workers consume once the server has declared and bound everything.
  ASSERT_TRUE(Eventually([&] { return probe.ConsumerCount(queue) == 2; }, 20s));
  // A binding the router does not know: such deliveries match no chain.
  probe.Bind(queue, exchange, "misc.thing");

  probe.Publish(exchange, "orders.eu.created", R"({"id": 1})");
  // The key matches both patterns: one audit event plus five from the longer chain make 6. The
  // audit chain runs first although it was registered second.
  ASSERT_TRUE(journal.WaitFor(6));
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"audit orders.eu.created", "timing before orders.eu.created",
                                      "created 1", "acked", "after handler orders.eu.created",
                                      "timing after orders.eu.created"}));

  probe.Publish(exchange, "orders.eu.created", "{not json");
  ASSERT_TRUE(journal.WaitFor(10));
  // Skips the six events of the first message, leaving the four of the malformed one.
  auto events = journal.Events();
  EXPECT_EQ((std::vector<std::string>(events.begin() + 6, events.end())),
            (std::vector<std::string>{"audit orders.eu.created", "timing before orders.eu.created",
                                      "rejected {not json", "timing after orders.eu.created"}))
      << "the rejection stops the rest of the chain; the outer handler finishes its own work";
  EXPECT_TRUE(log->Has(logging::Level::kError,
                       "tools rabbitmq DeliveryContext Nack failed: consumer [orders.eu.created] "
                       "error: tools rabbitmq DeliveryContext BindJSON Unmarshal failed"));

  probe.Publish(exchange, "orders.refund", "{}");  // audit only: never acknowledged
  probe.Publish(exchange, "misc.thing", "{}");     // no chain at all
  ASSERT_TRUE(journal.WaitFor(11));
  // The refund adds the eleventh event, but the unrouted message leaves no trace in the journal,
  // so the only way to let it arrive is to wait a little.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.ReadyCount(queue), 0) << "both are delivered and held unacknowledged";

  auto [stopCtx, cancelStop] = core::Context::WithTimeout(core::Context::Background(), 10s);
  EXPECT_FALSE(server->Shutdown(stopCtx));
  cancelStop();
  // Checked before get(), which has no time limit of its own.
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(serving.get()) << "a close for good ends serving without error";
  cancelServe();
  // The two are the refund and the unrouted message. The broker requeues them on its own time
  // after the close, hence the polling.
  EXPECT_TRUE(Eventually([&] { return probe.ReadyCount(queue) == 2; }, 10s))
      << "the unacknowledged deliveries go back to the queue; acked and rejected ones do not";
  EXPECT_TRUE(log->Has(logging::Level::kInfo, "tools rabbitmq Server ListenAndServe started listening"));
  probe.DeleteQueue(queue);
  probe.DeleteExchange(exchange);
}

// The queue already exists as non-durable while the router asks for a durable one. AMQP refuses
// such a redeclaration with code 406, and ListenAndServe must return that error instead of serving
// on.
TEST(ConsumerServer, RefusedQueueDeclarationEndsServing) {
  DV_REQUIRE_BROKER();
  BrokerProbe probe;
  probe.DeleteQueue("dv.test.durable");
  probe.DeclareQueue("dv.test.durable");  // not durable
  auto conn = DialRabbit(BrokerConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto router = NewRouter();
  router->Group({.Name = "dv.test.durable", .Durable = true},
                {.Name = "dv.test.events2", .Kind = "topic", .AutoDelete = true}, {}, {});
  auto server = NewServer(*conn, router, {ServerWithLogger(std::make_shared<RecordingPort>())});
  // Called directly on the test thread, since it is expected to return by itself.
  core::Error err = server->ListenAndServe(core::Context::Background());
  // Comes before the assertions, so a failing one does not leave the queue on the broker.
  probe.DeleteQueue("dv.test.durable");
  ASSERT_TRUE(err);
  // A search from the end limited to position 0 is a prefix test: the result is 0 only when the
  // text starts this way, and the broker's own wording after it is left open.
  EXPECT_EQ(err.Text().rfind("tools rabbitmq Server ListenAndServe bindGroup failed: tools rabbitmq "
                             "Server bindGroup QueueDeclare failed: Exception (406)",
                             0),
            0u)
      << err.Text();
}

}  // namespace
}  // namespace amqp
