#include "amqp/logs.h"

#include <mutex>

#include "core/console_log.h"
#include "core/version.h"
#include "logging/system_logger.h"
#include "metrics/service_metrics.h"
#include "textfmt/format.h"

namespace amqp {
namespace {

// The value stored under the switch; its type is private to this file.
struct LogsDisabledMark {};

// Wiring faults end the process with their message on standard error and status 1; the log
// file gets the message too, at error level, for the operator who reads only the file.
void StopProcess(const std::string& message) {
  logging::ProcessLogger().Error(message);
  core::ConsoleLog("fatal", message);
  logging::ProcessLogger().GetLogger()->Exit(1);
}

}  // namespace

core::Context WithLogsDisabled(const core::Context& ctx) {
  return core::Context::WithValue(ctx, std::string(kLogsDisableKey), LogsDisabledMark{});
}

bool LogsDisabled(const core::Context& ctx) { return ctx.Value(kLogsDisableKey) != nullptr; }

std::string LogsRoutingKey(std::string_view serviceName) {
  return "logstash." + std::string(serviceName) + ".system";
}

core::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<Connection> connection) {
  ExchangeParams exchange;  // not durable, not auto-deleted, not internal, no arguments
  exchange.Name = kLogsExchange;
  exchange.Kind = "topic";
  auto publisher = Publisher::NewPublisher(std::move(connection), std::move(exchange),
                                           {PublisherWithRetries(), PublisherWithLogger({})});
  if (!publisher) {
    return core::Fail(
        core::Error::Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed"));
  }
  return *publisher;
}

RabbitmqHook::RabbitmqHook(std::shared_ptr<LogsPublisher> logsPublisher, std::string key,
                           ShippingLimits limits)
    : logsPublisher_(std::move(logsPublisher)), key_(std::move(key)) {
  // Anything logged while a line is being published is not shipped again.
  const core::Context publishing = WithLogsDisabled(core::Context::Background());
  queue_ = std::make_unique<ShippingQueue>(
      [this, publishing](std::span<const std::string> lines, core::Error& err) {
        return logsPublisher_->PublishBodiesOnce(publishing, key_, lines, err);
      },
      limits);
}

std::vector<logging::Level> RabbitmqHook::Levels() const {
  return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
}

core::Result<void> RabbitmqHook::Fire(logging::Record& record) {
  if (record.context && LogsDisabled(*record.context)) return {};
  Publishing message;
  if (auto formatted = record.FormatTo(message.Body); !formatted) {
    return core::Fail(core::Error::Wrap(formatted.error(), "logs RabbitmqHook Fire Format failed"));
  }
  // The line waits for the publishing task; the record's context does not bound its delivery
  // (a request that has ended still had its lines written). A line past the queue's bound is
  // counted and reported by the queue, not as a failure of this record.
  (void)queue_->Push(std::move(message.Body));
  return {};
}

namespace {

// The sink and connection of the latest shipping form, as the gauges see them.
struct ShippingState {
  std::mutex mu;
  std::weak_ptr<Connection> connection;
  std::weak_ptr<RabbitmqHook> hook;
};

ShippingState& CurrentShipping() {
  static ShippingState* const state = new ShippingState();  // read by scrapes until the end
  return *state;
}

}  // namespace

std::vector<std::shared_ptr<const metrics::Collector>> ShippingGauges() {
  auto connected = [] {
    std::shared_ptr<Connection> conn;
    {
      ShippingState& st = CurrentShipping();
      std::lock_guard lock(st.mu);
      conn = st.connection.lock();
    }
    return conn && conn->IsAlive() && !conn->IsClosed() ? 1.0 : 0.0;
  };
  auto queued = [](bool bytes) {
    return [bytes] {
      std::shared_ptr<RabbitmqHook> hook;
      {
        ShippingState& st = CurrentShipping();
        std::lock_guard lock(st.mu);
        hook = st.hook.lock();
      }
      if (!hook) return 0.0;
      return static_cast<double>(bytes ? hook->Queue().WaitingBytes() : hook->Queue().Waiting());
    };
  };
  return {
      std::make_shared<metrics::GaugeFunc>(
          metrics::MetricOpts{"amqp_connected",
                              "1 while the message bus connection that ships the log is up."},
          metrics::Labels{}, connected),
      std::make_shared<metrics::GaugeFunc>(
          metrics::MetricOpts{"logs_shipping_queue_records",
                              "Log records waiting to be shipped to the message bus."},
          metrics::Labels{}, queued(false)),
      std::make_shared<metrics::GaugeFunc>(
          metrics::MetricOpts{"logs_shipping_queue_bytes",
                              "Bytes of the log records waiting to be shipped to the message bus."},
          metrics::Labels{}, queued(true)),
  };
}

ShippingLimits ShippingLimitsOf(const config::LogSection& log) {
  ShippingLimits limits;
  if (log.ShipQueueRecords > 0) limits.maxRecords = log.ShipQueueRecords;
  if (log.ShipQueueBytes > 0) limits.maxBytes = log.ShipQueueBytes;
  return limits;
}

core::Error TryInitializeSystemLogger(const std::string& path, std::string_view serviceName,
                                      std::uint32_t level, std::shared_ptr<Connection> connection,
                                      std::uint64_t instanceId, ShippingLimits limits) {
  std::weak_ptr<Connection> watched = connection;
  auto publisher = NewLogsPublisher(std::move(connection));
  if (!publisher) return publisher.error();
  auto hook = std::make_shared<RabbitmqHook>(*publisher, LogsRoutingKey(serviceName), limits);
  {
    ShippingState& st = CurrentShipping();
    std::lock_guard lock(st.mu);
    st.connection = watched;
    st.hook = hook;
  }
  logging::DefaultSystemLoggerInit({
      .path = path,
      .level = level,
      .serviceName = std::string(serviceName),
      .serviceVersion = core::ProgramVersion(),
      .instanceId = instanceId,
      .extraHooks = {hook},
  });
  return {};
}

void InitializeSystemLogger(const std::string& path, std::string_view serviceName,
                            std::uint32_t level, std::shared_ptr<Connection> connection,
                            std::uint64_t instanceId, ShippingLimits limits) {
  if (core::Error err = TryInitializeSystemLogger(path, serviceName, level, std::move(connection),
                                                  instanceId, limits)) {
    StopProcess(textfmt::Sprintf("Fail to initialize logPublisher, error: %s", err.Text()));
  }
}

std::string RabbitURL(const config::RabbitMQSection& cfg) {
  std::string hostPort = cfg.Host.find(':') != std::string::npos
                             ? "[" + cfg.Host + "]:" + cfg.Port
                             : cfg.Host + ":" + cfg.Port;
  return "amqp://" + cfg.User + ":" + cfg.Password + "@" + hostPort + "/" + cfg.VHost;
}

core::Result<std::shared_ptr<Connection>> DialRabbit(const config::RabbitMQSection& cfg,
                                                     const core::Context& ctx) {
  DialConfig dial{.url = RabbitURL(cfg)};
  auto dialWith = [dial](const core::Context& c) -> core::Result<std::shared_ptr<ClientConnection>> {
    auto conn = ClientConnection::Dial(dial, c);
    if (!conn) return core::Fail(core::Error::Wrap(conn.error(), "di provideRabbit Dial failed"));
    return conn;
  };
  // Redials by the connection's watcher are its own business: they follow its backoff.
  ConnectionFactory factory = [dialWith] { return dialWith(core::Context::Background()); };
  auto first = dialWith(ctx);
  if (!first) return core::Fail(core::Error::Wrap(first.error(), "di - provideRabbit Dial failed"));
  LoggerConfig logger;
  logger.Logger = ProcessLoggerPort();
  return Connection::NewConnection(*first, factory, {ConnectionWithLogger(std::move(logger))});
}

std::shared_ptr<Connection> ProvideRabbit(const config::ServiceConfig& cfg) {
  auto conn = DialRabbit(cfg.RabbitMQ);
  if (!conn) {
    StopProcess(conn.error().Text());
    return nullptr;
  }
  return *conn;
}

void SwitchSystemLoggerToShipping(const config::ServiceConfig& cfg, std::uint64_t discoveryId) {
  std::shared_ptr<Connection> conn = ProvideRabbit(cfg);
  if (!conn) return;
  InitializeSystemLogger(cfg.Log.Path, config::ServiceName, cfg.Log.Lvl, conn, discoveryId,
                         ShippingLimitsOf(cfg.Log));
}

}  // namespace amqp
