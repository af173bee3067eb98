// The last step of the registration task: connect to the message bus and ship the system log.
#include <cstdio>

#include "amqp/logs.h"
#include "amqp/server.h"
#include "app/run.h"
#include "cmd/registration.h"
#include "config/service_config.h"
#include "logging/system_logger.h"

namespace cmd {
namespace {

// The message-bus components of the container. The connection is dialled the first time it is
// asked for, which is here, after a successful registration; the consumer router and server
// of the toolkit are offered but nothing in this service asks for them. A provider that the
// wiring already holds is kept.
// The dial ends with `runCtx`: a stop while the broker is being dialled does not wait for it.
void provideMessageBus(app::Container& container, const config::ServiceConfig& cfg,
                       const core::Context& runCtx) {
  (void)container.Provide<amqp::Connection>(
      [&cfg, runCtx](app::Container&) -> core::Result<std::shared_ptr<amqp::Connection>> {
        return amqp::DialRabbit(cfg.RabbitMQ, runCtx);
      });
  (void)container.Provide<amqp::Router>(
      [](app::Container&) -> core::Result<std::shared_ptr<amqp::Router>> { return amqp::NewRouter(); });
  (void)container.Provide<amqp::Server>(
      [](app::Container& c) -> core::Result<std::shared_ptr<amqp::Server>> {
        auto conn = c.Get<amqp::Connection>();
        if (!conn) return core::Fail(conn.error());
        auto router = c.Get<amqp::Router>();
        if (!router) return core::Fail(router.error());
        return amqp::NewServer(*conn, *router, {amqp::ServerWithLogger(amqp::ProcessLoggerPort())});
      });
}

}  // namespace

core::Error switchLoggerToShipping(const core::Context& runCtx, app::Container& container,
                                   std::uint64_t id) {
  const config::ServiceConfig& cfg = config::Global();
  provideMessageBus(container, cfg, runCtx);
  auto built = container.Get<amqp::Connection>();
  // Stopped during the dial: the stop sequence is under way and the process ends with it;
  // there is nothing to ship and no reason to fail.
  if (!built && runCtx.Done()) return {};
  // A broker that cannot be dialled stops the service with the dial error (status 1), on
  // standard error as GetFromDI writes it and in the log file; the task's failure starts the
  // stop sequence, which deregisters first, so no registration is left behind.
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Text().c_str());
    std::fflush(stderr);
    logging::ProcessLogger().LogWithCtx(logging::Level::kError, runCtx, built.error().Text());
    return built.error();
  }
  std::shared_ptr<amqp::Connection> connection = *built;
  // A logs publisher that cannot be created stops it with "Fail to initialize logPublisher".
  amqp::InitializeSystemLogger(cfg.Log.Path, config::ServiceName, cfg.Log.Lvl, connection, id,
                               amqp::ShippingLimitsOf(cfg.Log));
  return {};
}

}  // namespace cmd
