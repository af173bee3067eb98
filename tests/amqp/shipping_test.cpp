// Log shipping against the real broker: the system logger in its shipping form publishes each
// record's file line on "logstash"; records below the threshold and records logged with the
// shipping switch stay local; the lines of a broker outage wait and go out after it, in order.
#include <gtest/gtest.h>

#include <algorithm>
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

// The connection logs through the shipping logger too ("tools rabbitmq Connection ..." from its
// watcher thread, whenever that thread gets to it); the next message that is not one of those.
std::optional<amqp_test::ProbeMessage> NextTestRecord(amqp_test::BrokerProbe& probe,
                                                      const std::string& queue,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  while (auto got = probe.Get(queue, wait)) {
    if (got->body.find("message=\"tools rabbitmq Connection ") == std::string::npos) return got;
  }
  return std::nullopt;
}

// The line of the file that holds `text`, or "" when none does.
std::string FileLineWith(const std::string& path, std::string_view text) {
  for (const auto& line : FileLines(path)) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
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
  auto got = NextTestRecord(probe, queue);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, FileLineWith(logPath, "message=\"shipped once\""));
  EXPECT_NE(got->body.find("message=\"shipped once\""), std::string::npos) << got->body;
  EXPECT_NE(got->body.find(" instanceID=42 "), std::string::npos) << got->body;
  EXPECT_EQ(got->exchange, "logstash");
  EXPECT_EQ(got->routingKey, kKey);
  EXPECT_EQ(got->propertyFlags, 0u) << "no properties besides the body";

  // Below the threshold, or carrying the switch: file at most, never the bus.
  logging::ProcessLogger().DebugfWithCtx(core::Context::Background(), "below the threshold");
  logging::ProcessLogger().InfofWithCtx(WithLogsDisabled(core::Context::Background()), "kept local");
  logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "marker");
  auto next = NextTestRecord(probe, queue);
  ASSERT_TRUE(next);
  EXPECT_NE(next->body.find("message=marker"), std::string::npos) << next->body;
  EXPECT_FALSE(NextTestRecord(probe, queue, 300ms)) << "nothing else was shipped";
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

// The broker stops while the service logs. Every line logged during the outage (also those
// of requests that ended meanwhile) waits in the queue up to its bound and goes out, in order,
// once the connection is back, followed by the lines logged right after the reconnection; the
// lines past the bound are dropped, counted, and reported once on standard error. No logging call waits for
// the broker: every one returns while it is still down.
TEST_F(Shipping, AfterABrokerRestartTheLinesOfTheOutageGoOutInOrderUpToTheBound) {
  constexpr std::size_t kBound = 40;
  constexpr int kDuringOutage = 70;
  constexpr int kAfter = 10;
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
  ASSERT_FALSE(TryInitializeSystemLogger(logPath, "database-vertica", 4, *conn, 42,
                                         {.maxRecords = kBound, .maxBytes = 1 << 20}));
  logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "before the outage");
  ASSERT_TRUE(probe.Get("dv.test.shipping"));
  const double droppedBefore = DroppedLogRecords();

  ::testing::internal::CaptureStderr();
  {
    gate = false;
    BrokerOutage outage;
    ASSERT_TRUE(outage.Stopped());
    ASSERT_TRUE(Eventually([&] { return !(*conn)->IsAlive(); }, 10s));
    // Logged from another task, so that a call that waited for the broker could not hold the
    // test: it must be done before the outage ends.
    auto logging = std::async(std::launch::async, [] {
      for (int i = 0; i < kDuringOutage; ++i) {
        if (i % 2 == 0) {
          auto [request, cancel] = core::Context::WithTimeout(core::Context::Background(), 50ms);
          logging::ProcessLogger().InfofWithCtx(request, "during the outage %d", i);
          cancel();
        } else {
          logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "during the outage %d", i);
        }
      }
    });
    ASSERT_EQ(logging.wait_for(60s), std::future_status::ready) << "a logging call waited for the broker";
    ASSERT_TRUE(outage.End());
  }
  BrokerProbe after;
  after.DeclareExchange("logstash", "topic", false);
  after.DeclareQueue("dv.test.shipping");
  after.Bind("dv.test.shipping", "logstash", kKey);
  gate = true;
  // The waiting lines go out once the publisher has its new channel; the lines logged right
  // after follow them (logged earlier, they would find the queue still full and be dropped).
  ASSERT_TRUE(Eventually([&] { return (*conn)->IsAlive(); }, 60s));
  logging::ProcessLogger().GetLogger()->Flush(60s);
  for (int i = 0; i < kAfter; ++i) {
    logging::ProcessLogger().InfofWithCtx(core::Context::Background(), "after the outage %d", i);
  }
  // The exchange is shared by every process on the test broker: only this logger's lines
  // (instance 42) count.
  std::vector<std::string> bodies;
  auto take = [&bodies](const ProbeMessage& m) {
    if (m.body.find(" instanceID=42 ") != std::string::npos) bodies.push_back(m.body);
  };
  const std::size_t expected = kBound + kAfter;
  for (int i = 0; i < 600 && bodies.size() < expected; ++i) {
    if (auto m = after.Get("dv.test.shipping", 100ms)) take(*m);
  }
  while (auto m = after.Get("dv.test.shipping", 300ms)) take(*m);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  after.DeleteQueue("dv.test.shipping");

  // The first kBound lines of the outage, then every line logged after it, in order.
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kBound; ++i) want.push_back("message=\"during the outage " + std::to_string(i) + "\"");
  for (int i = 0; i < kAfter; ++i) want.push_back("message=\"after the outage " + std::to_string(i) + "\"");
  std::string shown;
  for (const auto& b : bodies) shown += b;
  ASSERT_EQ(bodies.size(), want.size()) << stderrText << shown;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(bodies[i].find(want[i]), std::string::npos) << "message " << i << ": " << bodies[i];
  }
  // Each shipped body is a line of the file, which has every line of the outage.
  std::vector<std::string> file = FileLines(logPath);
  for (const auto& body : bodies) {
    EXPECT_NE(std::find(file.begin(), file.end(), body), file.end()) << body;
  }
  std::string whole;
  for (const auto& l : file) whole += l;
  EXPECT_NE(whole.find("during the outage " + std::to_string(kDuringOutage - 1)), std::string::npos);

  EXPECT_EQ(DroppedLogRecords() - droppedBefore, double(kDuringOutage - kBound));
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = stderrText.find("log shipping: ", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u) << stderrText;
  EXPECT_EQ(stderrText.find("Failed to fire hook"), std::string::npos) << stderrText;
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
