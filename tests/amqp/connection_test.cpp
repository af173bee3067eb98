// The connection against the real broker: dialling (credentials, virtual host), heartbeats on
// an idle connection, the watcher's reconnection after the broker restarts, and a local close.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "amqp/client.h"
#include "amqp/connection.h"
#include "amqp/logs.h"
#include "broker_env.h"
#include "core/descriptors.h"
#include "recording_port.h"
#include "support/descriptor_fill.h"

namespace amqp {
namespace {

using namespace amqp_test;
using namespace std::chrono_literals;

TEST(BrokerConnection, DialsWithConfiguredCredentialsAndVirtualHost) {
  DV_REQUIRE_BROKER();
  struct Case {
    const char* name;
    std::string user, password, vhost;
    bool ok;
  };
  // Covers an empty virtual host and "%2F", which must both reach the default one, and one wrong
  // value each for password and virtual host while the rest stays valid.
  const Case cases[] = {
      {"defaults, empty virtual host", Env("DV_TEST_RABBITMQ_USER"),
       Env("DV_TEST_RABBITMQ_PASSWORD"), "", true},
      // p@ss:w/rd given percent-encoded reaches the broker decoded.
      {"percent-encoded password", Env("DV_TEST_RABBITMQ_OTHER_USER"), "p%40ss%3Aw%2Frd", "", true},
      {"default virtual host spelt out", Env("DV_TEST_RABBITMQ_USER"),
       Env("DV_TEST_RABBITMQ_PASSWORD"), "%2F", true},
      {"wrong password", Env("DV_TEST_RABBITMQ_USER"), "not-the-password", "", false},
      {"unknown virtual host", Env("DV_TEST_RABBITMQ_USER"), Env("DV_TEST_RABBITMQ_PASSWORD"),
       "nowhere", false},
  };
  for (const Case& c : cases) {
    // Starts from a fresh configuration for each case, so host and port stay the broker's and no
    // login carries over.
    config::RabbitMQSection cfg = BrokerConfig();
    cfg.User = c.user;
    cfg.Password = c.password;
    cfg.VHost = c.vhost;
    auto conn = DialRabbit(cfg);
    EXPECT_EQ(conn.has_value(), c.ok) << c.name << ": "
                                      << (conn ? "" : conn.error().Text());
    if (conn) {
      EXPECT_TRUE((*conn)->IsAlive());
      // rfind with position 0 tests for a prefix; the local port is picked by the system and
      // differs from run to run.
      EXPECT_EQ((*conn)->LocalAddr().rfind("127.0.0.1:", 0), 0u) << (*conn)->LocalAddr();
      EXPECT_TRUE((*conn)->OpenChannel().has_value()) << c.name;
    } else {
      // Only the fixed prefix is compared, since the text after it depends on the cause of the
      // failure.
      EXPECT_EQ(conn.error().Text().rfind(
                    "di - provideRabbit Dial failed: di provideRabbit Dial failed: ", 0),
                0u)
          << conn.error().Text();
    }
  }
}

TEST(BrokerConnection, RefusedPortFailsTheDial) {
  DV_REQUIRE_BROKER();
  config::RabbitMQSection cfg = BrokerConfig();
  cfg.Port = "1";  // nothing listens there
  auto conn = DialRabbit(cfg);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("di provideRabbit Dial failed"), std::string::npos);
}

// With the descriptor table full the dial fails with an error value (the watcher's retry gets
// it; nothing is thrown out of its thread), the first one saying the process is out of
// descriptors; with descriptors back the next dial connects.
TEST(BrokerConnection, NoDescriptorLeftFailsTheDialWithAnError) {
  DV_REQUIRE_BROKER();
  config::RabbitMQSection cfg = BrokerConfig();
  for (int spare = 0; spare < 4; ++spare) {
    std::optional<core::Result<std::shared_ptr<Connection>>> conn;
    {
      testsupport::DescriptorFill fill(spare);
      ASSERT_TRUE(fill.Full());
      EXPECT_NO_THROW(conn.emplace(DialRabbit(cfg))) << "spare " << spare;
    }
    ASSERT_TRUE(conn.has_value());
    if (spare == 0) {
      ASSERT_FALSE(*conn);
      EXPECT_TRUE(core::IsOutOfDescriptors(conn->error())) << conn->error().Text();
      EXPECT_NE(conn->error().Text().find("amqp: eventfd: Too many open files"), std::string::npos)
          << conn->error().Text();
    }
  }
  auto again = DialRabbit(cfg);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->IsAlive());
}

// With a one-second heartbeat the broker drops a client that sends nothing for about two
// seconds; the owner thread keeps the connection alive while nobody uses it.
TEST(BrokerConnection, HeartbeatsKeepAnIdleConnectionOpen) {
  DV_REQUIRE_BROKER();
  DialConfig dial{.url = RabbitURL(BrokerConfig()), .heartbeat = 1s};
  auto conn = ClientConnection::Dial(dial);
  ASSERT_TRUE(conn) << conn.error().Text();
  // Five seconds is well past the two or so after which the broker would drop a silent client at
  // this heartbeat.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE((*conn)->IsClosed());
  // Opening a channel and declaring an exchange need answers from the broker, so they prove more
  // than the local IsClosed flag does.
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_FALSE((*ch)->ExchangeDeclare({.Name = "dv.test.heartbeat", .Kind = "fanout", .AutoDelete = true}));
}

TEST(BrokerConnection, ReconnectsAfterTheBrokerRestartsAndTellsSubscribers) {
  DV_REQUIRE_BROKER();
  auto log = std::make_shared<RecordingPort>();
  DialConfig dial{.url = RabbitURL(BrokerConfig())};
  // Atomic because the factory is also called for reconnecting, outside the test's own thread of
  // control.
  std::atomic<int> dials{0};
  ConnectionFactory factory = [&]() -> core::Result<std::shared_ptr<ClientConnection>> {
    ++dials;
    return ClientConnection::Dial(dial);
  };
  // Calling the factory directly counts as the first dial, which is why at least two are expected
  // at the end.
  auto first = factory();
  ASSERT_TRUE(first) << first.error().Text();
  LoggerConfig logger;
  logger.Logger = log;
  auto conn = Connection::NewConnection(*first, factory, {ConnectionWithLogger(logger)});
  // One waiter serves both queues, so a single WaitAny can sleep until either has something. Both
  // subscriptions are made before the outage so that no notification is missed.
  auto waiter = std::make_shared<Waiter>();
  auto closed = conn->NotifyClose(NotifyQueue::Make(waiter));
  auto reconnected = conn->NotifyReconnect(NotifyQueue::Make(waiter));

  std::optional<std::pair<std::size_t, core::Error>> got;
  // `got` is written in this thread and read only after the join, so it needs no lock.
  std::thread subscriber([&] {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 120s);
    got = WaitAny(ctx, {closed, reconnected});
    cancel();
  });
  {
    BrokerOutage outage;
    ASSERT_TRUE(outage.Stopped());
    // Waiting for the drop here makes sure the checks below meet the dead connection and not one
    // that is still open.
    EXPECT_TRUE(Eventually([&] { return !conn->IsAlive(); }, 10s)) << "the drop is seen";
    EXPECT_TRUE(conn->IsClosed()) << "forwarded calls act on the dropped connection";
    EXPECT_FALSE(conn->OpenChannel());
    // Ended by hand so that a failed restart is reported; the destructor then finds nothing left
    // to do.
    ASSERT_TRUE(outage.End());
  }
  subscriber.join();
  ASSERT_TRUE(got) << "no notification within the limit";
  // The index follows the list given to WaitAny: 0 is `closed`, 1 is `reconnected`. A lost broker
  // must therefore not look like a final close to subscribers.
  EXPECT_EQ(got->first, 1u) << "the reconnect notification";
  EXPECT_FALSE(got->second) << got->second.Text();
  EXPECT_TRUE(conn->IsAlive());
  // A lower bound, because dials tried while the broker is still down are counted too.
  EXPECT_GE(dials.load(), 2);
  auto ch = conn->OpenChannel();
  EXPECT_TRUE(ch) << "a new channel on the new connection";
  // The log is polled because its lines need not all be there by the time the subscriber wakes.
  EXPECT_TRUE(Eventually([&] {
    return log->Has(logging::Level::kWarning,
                    "tools rabbitmq Connection watchReconnect NotifyClose failed: ") &&
           log->Has(logging::Level::kInfo,
                    "tools rabbitmq Connection attemptReconnect reconnected successfully") &&
           log->Has(logging::Level::kInfo, "tools rabbitmq Connection broadcastReconnect");
  }, 5s));
}

TEST(BrokerConnection, LocalCloseTellsCloseSubscribersWithoutError) {
  DV_REQUIRE_BROKER();
  auto conn = DialRabbit(BrokerConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto waiter = std::make_shared<Waiter>();
  auto closed = (*conn)->NotifyClose(NotifyQueue::Make(waiter));
  // Subscribed as well so that a reconnection after a deliberate close would show up as index 1.
  auto reconnected = (*conn)->NotifyReconnect(NotifyQueue::Make(waiter));
  (*conn)->Close(core::Context::Background());
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 10s);
  auto got = WaitAny(ctx, {closed, reconnected});
  cancel();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 0u);
  // An empty error tells a deliberate close from a failure.
  EXPECT_FALSE(got->second);
  EXPECT_FALSE((*conn)->IsAlive());
  EXPECT_TRUE((*conn)->IsClosed());
  (*conn)->Close(core::Context::Background());  // a second close does nothing
}

}  // namespace
}  // namespace amqp
