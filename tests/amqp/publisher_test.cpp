// The publisher against the real broker: declaration, publishing, the failure count, retries
// that end with the caller's context, and a refused declaration.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "amqp/logs.h"
#include "amqp/publisher.h"
#include "broker_env.h"
#include "recording_port.h"
#include "tracing/provider.h"
#include "tracing/span.h"

namespace amqp {
namespace {

using namespace amqp_test;
using namespace std::chrono_literals;

class BrokerPublisher : public ::testing::Test {
 protected:
  void SetUp() override {
    DV_REQUIRE_BROKER();
    auto c = DialRabbit(BrokerConfig());
    ASSERT_TRUE(c) << c.error().Text();
    conn = *c;
  }
  LoggerConfig Recording() {
    LoggerConfig cfg;
    cfg.Logger = log;
    return cfg;
  }
  std::shared_ptr<Connection> conn;
  std::shared_ptr<RecordingPort> log = std::make_shared<RecordingPort>();
};

TEST_F(BrokerPublisher, DeclaresItsQueueAndPublishes) {
  BrokerProbe probe;
  probe.DeleteQueue("dv.test.pub.q");
  auto publisher = Publisher::NewPublisher(
      conn, {.Name = "dv.test.pub", .Kind = "direct", .AutoDelete = true},
      {PublisherWithQueue({.Name = "dv.test.pub.q", .AutoDelete = true}, "k"),
       PublisherWithLogger(Recording())});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  Publishing message;
  message.Body = "hello";
  message.ContentType = "text/plain";
  ASSERT_FALSE((*publisher)->Publish(core::Context::Background(), "k", false, false, message));
  auto got = probe.Get("dv.test.pub.q");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->exchange, "dv.test.pub");
  EXPECT_TRUE(log->Has(logging::Level::kInfo, "{dv.test.pub k}"));
}

TEST_F(BrokerPublisher, ExistingExchangeWithOtherSettingsIsRefused) {
  BrokerProbe probe;
  probe.DeleteExchange("dv.test.other");
  probe.DeclareExchange("dv.test.other", "fanout", false);
  auto publisher = Publisher::NewPublisher(conn, {.Name = "dv.test.other", .Kind = "topic"},
                                           {PublisherWithLogger(Recording())});
  probe.DeleteExchange("dv.test.other");
  ASSERT_FALSE(publisher);
  EXPECT_EQ(publisher.error().Text().rfind(
                "tools rabbitmq NewPublisher prepareChannelAndTransport failed: tools rabbitmq "
                "Publisher prepareChannelAndTransport declareAndBind failed: tools rabbitmq "
                "Publisher declareAndBind ExchangeDeclare failed: Exception (406)",
                0),
            0u)
      << publisher.error().Text();
}

// The broker closes the publisher's channel when its exchange disappears; every later attempt
// fails, and the count of failures in a row decides Broken().
TEST_F(BrokerPublisher, FailuresInARowMakeItBroken) {
  BrokerProbe probe;
  auto publisher = Publisher::NewPublisher(conn, {.Name = "dv.test.broken", .Kind = "fanout"},
                                           {PublisherWithLogger(Recording())});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  Publisher& p = **publisher;
  probe.DeleteExchange("dv.test.broken");
  // Publishing to a missing exchange makes the broker close the channel.
  p.Publish(core::Context::Background(), "", false, false, {});
  ASSERT_TRUE(Eventually([&] {
    return p.Publish(core::Context::Background(), "", false, false, {}) ? true : false;
  }, 5s));
  std::uint32_t before = p.ConsecutiveErrors();
  ASSERT_GE(before, 1u);
  while (p.ConsecutiveErrors() < 10) {
    core::Error err = p.Publish(core::Context::Background(), "", false, false, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tools rabbitmq Publisher Publish retryPublish failed");
  }
  EXPECT_FALSE(p.Broken()) << "ten failures in a row";
  p.Publish(core::Context::Background(), "", false, false, {});
  EXPECT_TRUE(p.Broken()) << "eleven failures in a row";
  EXPECT_TRUE(log->Has(logging::Level::kWarning, "tools rabbitmq Publisher Publish failed: "));
}

TEST_F(BrokerPublisher, RetriesEndWithTheCallersContext) {
  BrokerProbe probe;
  auto publisher = Publisher::NewPublisher(conn, {.Name = "dv.test.retry", .Kind = "fanout"},
                                           {PublisherWithRetries(), PublisherWithLogger(Recording())});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  probe.DeleteExchange("dv.test.retry");
  // The broker closes the channel shortly after the first publish to the missing exchange;
  // from then on every attempt fails and the retries wait 1 s each until the context ends.
  // The close arrives on its own time: publish until it has (at most about 10 s).
  core::Error err;
  for (int i = 0; i < 200 && !err; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 2500ms);
    err = (*publisher)->Publish(ctx, "", false, false, {});
    cancel();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "tools rabbitmq Publish BackoffRetry failed") << err.Text();
  EXPECT_TRUE(log->Has(logging::Level::kInfo, "Retrying in 1s"));
  EXPECT_GE((*publisher)->ConsecutiveErrors(), 2u);
}

// A caller of PublishUntilBroken waits only while the failures in a row add up to eleven; once
// the publisher is broken, a call makes one attempt and returns.
TEST_F(BrokerPublisher, PublishUntilBrokenGivesUpOnceBroken) {
  BrokerProbe probe;
  auto publisher = Publisher::NewPublisher(conn, {.Name = "dv.test.giveup", .Kind = "fanout"},
                                           {PublisherWithRetries(), PublisherWithLogger(Recording())});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  Publisher& p = **publisher;
  probe.DeleteExchange("dv.test.giveup");
  // Until the broker has closed the channel, publishes still succeed.
  ASSERT_TRUE(Eventually([&] {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 100ms);
    bool failed = static_cast<bool>(p.Publish(ctx, "", false, false, {}));
    cancel();
    return failed;
  }, 10s));
  // Four callers without a deadline: together they reach eleven failures and all return.
  std::vector<std::future<core::Error>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return p.PublishUntilBroken(core::Context::Background(), "", false, false, {});
    }));
  }
  for (auto& c : callers) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    core::Error err = c.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "tools rabbitmq Publisher Publish retryPublish failed");
  }
  EXPECT_TRUE(p.Broken());
  std::uint32_t before = p.ConsecutiveErrors();
  EXPECT_TRUE(p.PublishUntilBroken(core::Context::Background(), "", false, false, {}));
  EXPECT_EQ(p.ConsecutiveErrors(), before + 1) << "one attempt once broken";
}

TEST_F(BrokerPublisher, TraceContextTravelsInTheHeaders) {
  auto publisher = Publisher::NewPublisher(
      conn, {.Name = "dv.test.trace", .Kind = "fanout", .AutoDelete = true},
      {PublisherWithQueue({.Name = "", .AutoDelete = true, .Exclusive = true}, ""),
       WithTraceInjection(), PublisherWithLogger(Recording())});
  ASSERT_TRUE(publisher) << publisher.error().Text();
  BrokerProbe probe;
  std::string queue = probe.BoundQueue("dv.test.trace", "");
  tracing::SetTextMapPropagator(std::make_shared<tracing::TraceContextPropagator>());
  tracing::SpanContext span;
  span.traceId = tracing::NewTraceId();
  span.spanId = tracing::NewSpanId();
  span.flags = 1;
  core::Context ctx = tracing::ContextWithSpanContext(core::Context::Background(), span);
  ASSERT_FALSE((*publisher)->Publish(ctx, "", false, false, {}));
  auto got = probe.Get(queue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headers["traceparent"],
            "00-" + tracing::ToHex(span.traceId) + "-" + tracing::ToHex(span.spanId) + "-01");
}

}  // namespace
}  // namespace amqp
