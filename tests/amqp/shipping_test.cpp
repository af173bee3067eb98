// Log shipping against the real broker: the system logger in its shipping form publishes each
// record's file line on "logstash"; records below the threshold and records logged with the
// shipping switch stay local; a broker restart loses only records whose context ended.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "amqp/logs.h"
#include "broker_env.h"
#include "logging/system_logger.h"
#include "logging/temp_dir.h"

namespace amqp {
namespace {

using namespace amqp_test;
using namespace std::chrono_literals;

const std::string kKey = "logstash.database-vertica.system";

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

class Shipping : public ::testing::Test {
 protected:
  void SetUp() override {
    DV_REQUIRE_BROKER();
    logPath = dir / "database-vertica.log";
    logging::DefaultSystemLoggerInit({.path = logPath, .console = std::make_shared<Discard>()});
  }
  void TearDown() override {
    // Back to the local form, so later tests do not ship.
    logging::DefaultSystemLoggerInit({.path = logPath, .console = std::make_shared<Discard>()});
  }
  struct Discard : logging::Writer {
    core::Result<void> Write(std::string_view) override { return {}; }
  };
  core::Result<std::shared_ptr<Connection>> Connect(ConnectionFactory factory) {
    auto first = factory();
    if (!first) return core::Fail(first.error());
    return Connection::NewConnection(*first, factory);
  }
  logging_test::TempDir dir;
  std::string logPath;
};

TEST_F(Shipping, OneRecordOneMessageWhoseBodyIsTheFileLine) {
  BrokerProbe probe;
  probe.DeclareExchange("logstash", "topic", false);
  std::string queue = probe.BoundQueue("logstash", kKey);
  auto conn = DialRabbit(BrokerConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE(TryInitializeSystemLogger(logPath, "database-vertica", 4, *conn, 42));

  logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "shipped %s", "once");
  auto got = probe.Get(queue);
  ASSERT_TRUE(got);
  std::vector<std::string> lines = FileLines(logPath);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(got->body, lines.back());
  EXPECT_NE(got->body.find("message=\"shipped once\""), std::string::npos) << got->body;
  EXPECT_NE(got->body.find(" instanceID=42 "), std::string::npos) << got->body;
  EXPECT_EQ(got->exchange, "logstash");
  EXPECT_EQ(got->routingKey, kKey);
  EXPECT_EQ(got->propertyFlags, 0u) << "no properties besides the body";

  // Below the threshold, or carrying the switch: file at most, never the bus.
  logging::ProcessLogger().DebugfWithCtx(core::Context::Background(), "below the threshold");
  logging::ProcessLogger().InfofWithCtx(WithLogsDisabled(core::Context::Background()), "kept local");
  logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "marker");
  auto next = probe.Get(queue);
  ASSERT_TRUE(next);
  EXPECT_NE(next->body.find("message=marker"), std::string::npos) << next->body;
  EXPECT_FALSE(probe.Get(queue, 300ms)) << "nothing else was shipped";
  std::string file;
  for (const auto& l : FileLines(logPath)) file += l;
  EXPECT_NE(file.find("kept local"), std::string::npos);
  EXPECT_EQ(file.find("below the threshold"), std::string::npos);
}

TEST_F(Shipping, WithoutABoundQueueRecordsAreDroppedByTheBroker) {
  auto conn = DialRabbit(BrokerConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE(TryInitializeSystemLogger(logPath, "database-vertica", 4, *conn, 7));
  auto hook = NewLogsPublisher(*conn);
  ASSERT_TRUE(hook);
  Publishing m;
  m.Body = "nobody listens\n";
  EXPECT_FALSE((*hook)->Publish(core::Context::Background(), "logstash.nobody.system", false, false, m));
  EXPECT_EQ((*hook)->ConsecutiveErrors(), 0u);
}

// The broker stops while the service logs: a record whose context ends during the outage stays
// in the file only; records logged after the reconnection are shipped as usual.
TEST_F(Shipping, ResumesAfterTheBrokerRestarts) {
  BrokerProbe probe;
  probe.DeclareExchange("logstash", "topic", false);
  probe.DeclareQueue("dv.test.shipping");
  probe.Bind("dv.test.shipping", "logstash", kKey);
  while (probe.Get("dv.test.shipping", 0ms)) {
  }
  // Redials wait for the gate, so the probe can bind its queue again before the logger's
  // publisher comes back (a restart forgets non-durable exchanges and queues).
  std::atomic<bool> gate{true};
  DialConfig dial{.url = RabbitURL(BrokerConfig())};
  auto conn = Connect([&]() -> core::Result<std::shared_ptr<ClientConnection>> {
    if (!gate) return core::Fail("gate closed");
    return ClientConnection::Dial(dial);
  });
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_FALSE(TryInitializeSystemLogger(logPath, "database-vertica", 4, *conn, 42));
  logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "before the outage");
  ASSERT_TRUE(probe.Get("dv.test.shipping"));

  std::future<void> waiting;
  {
    gate = false;
    BrokerOutage outage;
    ASSERT_TRUE(outage.Stopped());
    ASSERT_TRUE(Eventually([&] { return !(*conn)->IsAlive(); }, 10s));
    {
      auto [request, cancel] = core::Context::WithTimeout(core::Context::Background(), 1500ms);
      logging::ProcessLogger().InfofWithCtx(request, "request record during the outage");
      cancel();
    }
    waiting = std::async(std::launch::async, [] {
      logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "background record");
    });
    ASSERT_TRUE(outage.End());
  }
  BrokerProbe after;
  after.DeclareExchange("logstash", "topic", false);
  after.DeclareQueue("dv.test.shipping");
  after.Bind("dv.test.shipping", "logstash", kKey);
  gate = true;
  // A record without a deadline waits while the publisher follows the connection, and gives up
  // once it has failed more than ten times in a row; either way the call returns.
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return (*conn)->IsAlive(); }, 60s));
  // Records logged once the publisher has its new channel are shipped.
  std::vector<std::string> bodies;
  for (int i = 0; i < 150; ++i) {
    logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "after the reconnection");
    if (auto m = after.Get("dv.test.shipping", 200ms)) {
      bodies.push_back(m->body);
      if (m->body.find("after the reconnection") != std::string::npos) break;
    }
  }
  while (auto m = after.Get("dv.test.shipping", 500ms)) bodies.push_back(m->body);
  after.DeleteQueue("dv.test.shipping");
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("after the reconnection"), std::string::npos) << bodies.back();
  for (const std::string& body : bodies) {
    EXPECT_EQ(body.find("request record during the outage"), std::string::npos)
        << "its context ended during the outage";
  }
  std::string file;
  for (const auto& l : FileLines(logPath)) file += l;
  EXPECT_NE(file.find("request record during the outage"), std::string::npos);
  EXPECT_NE(file.find("background record"), std::string::npos);
}

TEST(ShippingStart, ExistingLogstashExchangeWithOtherSettingsStopsTheProcess) {
  DV_REQUIRE_BROKER();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    BrokerProbe probe;
    probe.DeleteExchange("logstash");
    probe.DeclareExchange("logstash", "topic", true);  // durable: other settings
  }
  logging_test::TempDir dir;
  EXPECT_EXIT(
      {
        auto conn = DialRabbit(BrokerConfig());
        if (!conn) std::_Exit(3);
        InitializeSystemLogger(dir / "x.log", "database-vertica", 4, *conn, 1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "Fail to initialize logPublisher, error: tools logs_producer NewLogsPublisher "
      "LogsPublisher failed: .*ExchangeDeclare failed: Exception \\(406\\)");
  BrokerProbe probe;
  probe.DeleteExchange("logstash");
}

}  // namespace
}  // namespace amqp
