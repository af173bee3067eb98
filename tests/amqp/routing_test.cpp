// The parts of the message bus that need no broker: topic matching, handler chains and their
// acknowledgement rules, the broker URL, message headers as a trace carrier, notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amqp/logs.h"
#include "amqp/notify.h"
#include "amqp/publisher.h"
#include "amqp/server.h"
#include "recording_port.h"

namespace amqp {
namespace {

using amqp_test::RecordingPort;

// A handler that appends its name to `trace`.
ControllerFunc Mark(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](DeliveryContext&) { trace.push_back(name); };
}

TEST(TopicRouting, MatchingTable) {
  struct Case {
    std::string pattern;
    std::string key;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"a.*.c", "a.b.c", true},     {"a.*.c", "a.c", false},       {"a.*.c", "a.b.b.c", false},
      {"a.#", "a", true},           {"a.#", "a.b", true},          {"a.#", "a.b.c", true},
      {"a.#", "b.a", false},        {"#", "anything.at.all", true}, {"#", "x", true},
      {"a.b", "a.b", true},         {"a.b", "a.b.c", false},       {"a.b", "a", false},
      {"*", "a", true},             {"*", "a.b", false},           {"#.c", "a.b.c", true},
      {"#.c", "c", true},           {"#.c", "a.c.d", false},       {"a.#.d", "a.d", true},
      {"a.#.d", "a.b.c.d", true},   {"a.#.d", "a.b.c", false},     {"*.*", "a.b", true},
      {"logstash.*.system", "logstash.database-vertica.system", true},
  };
  for (const Case& c : cases) {
    TopicRouterEngine engine;
    int calls = 0;
    engine.AddBinding(c.pattern, {[&](DeliveryContext&) { ++calls; }});
    auto chain = engine.Route(c.key);
    EXPECT_EQ(!chain.empty(), c.matches) << c.pattern << " vs " << c.key;
    EXPECT_LE(chain.size(), 1u) << c.pattern << " vs " << c.key;
  }
}

TEST(TopicRouting, EveryMatchingPatternContributesInSearchOrder) {
  std::vector<std::string> trace;
  TopicRouterEngine engine;
  engine.AddBinding("a.*", {Mark(trace, "star")});
  engine.AddBinding("a.#", {Mark(trace, "hash1"), Mark(trace, "hash2")});
  engine.AddBinding("a.b", {Mark(trace, "exact")});
  DeliveryContext dc(core::Context::Background(), Delivery{}, nullptr, engine.Route("a.b"), nullptr);
  dc.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"hash1", "hash2", "star", "exact"}));
}

TEST(TopicRouting, SamePatternTwiceKeepsTheSecondList) {
  std::vector<std::string> trace;
  TopicRouterEngine engine;
  engine.AddBinding("a.b", {Mark(trace, "first")});
  engine.AddBinding("a.b", {Mark(trace, "second"), Mark(trace, "third")});
  DeliveryContext dc(core::Context::Background(), Delivery{}, nullptr, engine.Route("a.b"), nullptr);
  dc.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"second", "third"}));
}

TEST(TopicRouting, RouterGroupKeepsBindingsInOrder) {
  auto router = NewRouter();
  RouterGroup& group = router->Group({.Name = "q"}, {.Name = "x", .Kind = "topic"}, {}, {},
                                     {RouterGroupWithWorkers(3)});
  group.Route("b.*", {}).Route("a.#", {});
  EXPECT_EQ(group.bindings, (std::vector<std::string>{"b.*", "a.#"}));
  EXPECT_EQ(group.workers, 3);
  EXPECT_EQ(router->Groups().size(), 1u);
}

TEST(DeliveryChain, HandlerCallingNextRunsTheRestFirst) {
  std::vector<std::string> trace;
  std::vector<ControllerFunc> chain = {
      [&](DeliveryContext& dc) {
        trace.push_back("outer before");
        dc.Next();
        trace.push_back("outer after");
      },
      Mark(trace, "inner"), Mark(trace, "last")};
  DeliveryContext dc(core::Context::Background(), Delivery{}, nullptr, chain, nullptr);
  dc.Next();
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer before", "inner", "last", "outer after"}));
}

TEST(DeliveryChain, NackStopsTheChainAndAckAfterNackIsRefused) {
  auto log = std::make_shared<RecordingPort>();
  std::vector<std::string> trace;
  bool ackAfterNack = true;
  std::vector<ControllerFunc> chain = {
      [&](DeliveryContext& dc) {
        trace.push_back("rejecting");
        // Without an acknowledger the rejection itself fails, as for a hand-made delivery.
        EXPECT_FALSE(dc.Nack(false, core::Error::New("bad body")));
        dc.Nacked = true;  // as after a rejection the broker accepted
        ackAfterNack = dc.Ack();
      },
      Mark(trace, "never")};
  Delivery d;
  d.RoutingKey = "orders.created";
  DeliveryContext dc(core::Context::Background(), d, nullptr, chain, log);
  dc.Next();
  EXPECT_EQ(trace, (std::vector<std::string>{"rejecting"}));
  EXPECT_FALSE(ackAfterNack);
  EXPECT_TRUE(log->Has(logging::Level::kError,
                       "tools rabbitmq DeliveryContext Nack failed: consumer [orders.created] "
                       "error: bad body"));
  EXPECT_TRUE(log->Has(logging::Level::kError,
                       "tools rabbitmq DeliveryContext Nack failed: consumer [orders.created] "
                       "error: delivery not initialized"));
  EXPECT_TRUE(log->Has(logging::Level::kWarning,
                       "tools rabbitmq DeliveryContext Ack: message with key orders.created nacked"));
}

TEST(DeliveryChain, AckAndNackRulesWithoutBroker) {
  struct Case {
    const char* name;
    bool acked, nacked;
    bool wantAck, wantNack;
    const char* ackLog;   // expected warning of Ack, "" for none
    const char* nackLog;  // expected warning of Nack, "" for none
  };
  const Case cases[] = {
      {"fresh delivery without acknowledger", false, false, false, false,
       "tools rabbitmq DeliveryContext Ack failed: delivery not initialized", ""},
      {"already acknowledged", true, false, true, false, "",
       "tools rabbitmq DeliveryContext Nack: message with key k acked"},
      {"already rejected", false, true, false, false,
       "tools rabbitmq DeliveryContext Ack: message with key k nacked",
       "tools rabbitmq DeliveryContext Nack: message with key k already nacked"},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<RecordingPort>();
    Delivery d;
    d.RoutingKey = "k";
    DeliveryContext dc(core::Context::Background(), d, nullptr, {}, log);
    dc.Acked = c.acked;
    dc.Nacked = c.nacked;
    EXPECT_EQ(dc.Ack(), c.wantAck) << c.name;
    EXPECT_EQ(dc.Nack(true, core::Error::New("reason")), c.wantNack) << c.name;
    if (*c.ackLog) {
      EXPECT_TRUE(log->Has(logging::Level::kWarning, c.ackLog)) << c.name;
    }
    if (*c.nackLog) {
      EXPECT_TRUE(log->Has(logging::Level::kWarning, c.nackLog)) << c.name;
    }
  }
}

TEST(DeliveryChain, BindJson) {
  struct Order {
    int id = 0;
    std::string name;
  };
  Delivery good;
  good.Message.Body = R"({"id": 7, "name": "tea"})";
  DeliveryContext ok(core::Context::Background(), good, nullptr, {}, nullptr);
  nlohmann::json target;
  ASSERT_FALSE(ok.BindJSON(target));
  EXPECT_EQ(target["id"], 7);

  Delivery bad;
  bad.Message.Body = "{not json";
  DeliveryContext broken(core::Context::Background(), bad, nullptr, {}, nullptr);
  core::Error err = broken.BindJSON(target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");

  Delivery wrongType;
  wrongType.Message.Body = R"("text")";
  DeliveryContext typed(core::Context::Background(), wrongType, nullptr, {}, nullptr);
  int number = 0;
  EXPECT_TRUE(typed.BindJSON(number));
}

TEST(RabbitUrl, ValuesAreInsertedAsConfigured) {
  struct Case {
    config::RabbitMQSection cfg;
    std::string url;
  };
  const Case cases[] = {
      {{"guest", "guest", "127.0.0.1", "5673", ""}, "amqp://guest:guest@127.0.0.1:5673/"},
      {{"u", "p", "::1", "5673", ""}, "amqp://u:p@[::1]:5673/"},
      {{"u", "p%40ss", "broker", "5672", "prod"}, "amqp://u:p%40ss@broker:5672/prod"},
      {{"u", "p", "fe80::1:2", "1", "%2F"}, "amqp://u:p@[fe80::1:2]:1/%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(RabbitURL(c.cfg), c.url);
}

TEST(HeadersCarrier, ReadsOnlyStrings) {
  FieldTable headers{{"traceparent", std::string("00-abc")}, {"count", std::int64_t{3}}};
  HeadersCarrier carrier(headers);
  EXPECT_EQ(carrier.Get("traceparent"), "00-abc");
  EXPECT_EQ(carrier.Get("count"), "");
  EXPECT_EQ(carrier.Get("absent"), "");
  carrier.Set("tracestate", "k=v");
  EXPECT_EQ(std::get<std::string>(headers.at("tracestate")), "k=v");
  EXPECT_EQ(carrier.Keys(), (std::vector<std::string>{"count", "traceparent", "tracestate"}));
}

TEST(NotifyQueue, OfferReachesOnlyAWaitingSubscriber) {
  auto waiter = std::make_shared<Waiter>();
  auto missed = NotifyQueue::Make(waiter);
  missed->Offer(core::Error::New("gone"));  // nobody waits: lost
  missed->Close();
  auto got = WaitAny(core::Context::Background(), {missed});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second) << "a closed queue counts as no error";

  auto waiter2 = std::make_shared<Waiter>();
  auto first = NotifyQueue::Make(waiter2);
  auto second = NotifyQueue::Make(waiter2);
  std::thread offer([&] {
    // Offer once the subscriber waits.
    while (true) {
      {
        std::lock_guard lock(waiter2->mu);
        if (waiter2->waiting) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    second->Offer(core::Error::New("dropped"));
    second->Close();
  });
  auto got2 = WaitAny(core::Context::Background(), {first, second});
  offer.join();
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->first, 1u);
  EXPECT_EQ(got2->second.Text(), "dropped");
}

TEST(NotifyQueue, WaitEndsWithTheContext) {
  auto q = NotifyQueue::Make(std::make_shared<Waiter>());
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(),
                                                  std::chrono::milliseconds(20));
  EXPECT_FALSE(WaitAny(ctx, {q}));
  cancel();
}

TEST(LogsRouting, KeyAndSwitch) {
  EXPECT_EQ(LogsRoutingKey("database-vertica"), "logstash.database-vertica.system");
  core::Context plain = core::Context::Background();
  EXPECT_FALSE(LogsDisabled(plain));
  EXPECT_TRUE(LogsDisabled(WithLogsDisabled(plain)));
  auto [child, cancel] = core::Context::WithCancel(WithLogsDisabled(plain));
  EXPECT_TRUE(LogsDisabled(child)) << "the switch is inherited";
  cancel();
}

}  // namespace
}  // namespace amqp
