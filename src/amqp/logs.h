#pragma once
// Log shipping: every record the system logger writes to its file is also published to the
// broker's "logstash" topic exchange, where the platform's log collector reads it.
//
// After a successful registration:
//   auto conn = amqp::ProvideRabbit(cfg);                 // dials; the process stops on failure
//   amqp::InitializeSystemLogger(cfg.Log.Path, config::ServiceName, cfg.Log.Lvl, conn, id);
//
// The body of each message is exactly the line written to the file. A logging call never waits
// for the broker: the hook puts the line into a bounded queue (ShippingQueue: 10,000 lines or
// 16 MiB by default, the settings log.ship_queue_records and log.ship_queue_bytes) that one
// publishing task sends in order; lines of an outage wait there and go out once the
// connection is back. A record logged while one is being published (by the publisher or the
// connection themselves) is not shipped again.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "amqp/connection.h"
#include "amqp/publisher.h"
#include "amqp/shipping_queue.h"
#include "config/service_config.h"
#include "core/context.h"
#include "logging/hook.h"
#include "metrics/registry.h"

namespace amqp {

inline constexpr std::string_view kLogsExchange = "logstash";
// The context key of the shipping switch: a record whose context holds it is not shipped.
inline constexpr std::string_view kLogsDisableKey = "log.context.logs.disable";

// `ctx` with the shipping switch set.
core::Context WithLogsDisabled(const core::Context& ctx);
bool LogsDisabled(const core::Context& ctx);

// "logstash.<service>.system".
std::string LogsRoutingKey(std::string_view serviceName);

using LogsPublisher = Publisher;

// The publisher of the "logstash" exchange (topic, not durable), with retries and no logger.
core::Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<Connection> connection);

// The message-bus sink of the system logger: formats the record and queues its line.
class RabbitmqHook : public logging::Hook {
 public:
  RabbitmqHook(std::shared_ptr<LogsPublisher> logsPublisher, std::string key,
               ShippingLimits limits = {});
  std::vector<logging::Level> Levels() const override;
  core::Result<void> Fire(logging::Record& record) override;
  // Waits until the queued lines are out or `limit` has passed.
  bool Flush(std::chrono::milliseconds limit) override { return queue_->Flush(limit); }
  const std::shared_ptr<LogsPublisher>& Publisher() const { return logsPublisher_; }
  const ShippingQueue& Queue() const { return *queue_; }

 private:
  std::shared_ptr<LogsPublisher> logsPublisher_;
  std::string key_;
  std::unique_ptr<ShippingQueue> queue_;  // its task uses the two members above
};

// Switches the system logger to its shipping form: new file and console sinks, the message-bus
// sink third, `instanceId` in every record. Fails when the logs publisher cannot be created.
core::Error TryInitializeSystemLogger(const std::string& path, std::string_view serviceName,
                                      std::uint32_t level, std::shared_ptr<Connection> connection,
                                      std::uint64_t instanceId, ShippingLimits limits = {});
// The same; a failure stops the process with "Fail to initialize logPublisher, error: %s".
void InitializeSystemLogger(const std::string& path, std::string_view serviceName,
                            std::uint32_t level, std::shared_ptr<Connection> connection,
                            std::uint64_t instanceId, ShippingLimits limits = {});
// The queue bounds of the configuration (log.ship_queue_records, log.ship_queue_bytes; 0 is
// the default).
ShippingLimits ShippingLimitsOf(const config::LogSection& log);

// ---- the state of shipping, for the metrics ----

// amqp_connected (1 while the connection of the shipping form is up, 0 before shipping began
// and while it reconnects), logs_shipping_queue_records and logs_shipping_queue_bytes (the
// lines waiting for the bus): gauges read at scrape time, for the service's registerer.
std::vector<std::shared_ptr<const metrics::Collector>> ShippingGauges();

// ---- the connection of the service wiring ----

// "amqp://user:password@host:port/vhost", values as configured (an IPv6 host in brackets).
std::string RabbitURL(const config::RabbitMQSection& cfg);
// Dials the broker and wraps the connection with its watcher (ProcessLogger as its logger).
// The end of `ctx` ends the first dial at once, with the context's error inside the dial error.
core::Result<std::shared_ptr<Connection>> DialRabbit(
    const config::RabbitMQSection& cfg, const core::Context& ctx = core::Context::Background());
// DialRabbit for the wiring; a failure stops the process with its message (status 1).
std::shared_ptr<Connection> ProvideRabbit(const config::ServiceConfig& cfg);

// The end of the registration task: connect to the broker and ship the system log, with the
// discovery id as instanceID. Stops the process when either step fails.
void SwitchSystemLoggerToShipping(const config::ServiceConfig& cfg, std::uint64_t discoveryId);

}  // namespace amqp
