// The registration task: register, record the id, switch the logger; deregister at stop.
#include "cmd/registration.h"

#include <chrono>
#include <string>

#include "app/run.h"
#include "config/service_config.h"
#include "logging/system_logger.h"
#include "platform/discovery_service.h"

namespace cmd {

using namespace std::chrono_literals;

namespace {

// Every record from now on carries the registry id as instanceID.
void UseInstanceIdInLogs(std::uint64_t id) {
  logging::SystemLogger& logger = logging::ProcessLogger();
  logger.Replace(logger.Base().WithField("instanceID", std::to_string(id)));
}

}  // namespace

void registerService(const core::Context& runCtx, core::TaskGroup& group, app::Terminator& terminator,
                     app::Container& container) {
  (void)runCtx;  // the group task gets the run context from the group
  config::ServiceConfig& cfg = config::Global();
  auto discovery = app::GetFromDI<discovery_service::Interface>(container);

  group.Go([discovery, &cfg, &container](const core::Context& ctx) -> core::Error {
    auto id = discovery->Register(ctx, discovery_service::RegisterParams{cfg.Discovery.Url, nullptr});
    // Stopped before the registration succeeded: the stop goes on as planned.
    if (!id && ctx.Done()) return {};
    if (!id) return core::Error::Wrap(id.error(), "cmd - registerService Register failed");
    logging::ProcessLogger().InfolnWithCtx(ctx, "plugin-service registry success");
    cfg.DiscoveryID.Store(*id);
    UseInstanceIdInLogs(*id);
    // A bus that cannot be dialled fails the task: the stop sequence deregisters, and the
    // process ends with status 1.
    return switchLoggerToShipping(ctx, container, *id);
  });

  terminator.Register(1, "serviceRegistry", 10s, [discovery, &cfg](const core::Context& ctx) {
    // Never registered: there is nothing to take back.
    if (cfg.DiscoveryID.Load() == 0) return;
    (void)discovery->Deregister(ctx, cfg.Discovery.Url, cfg.DiscoveryID.Load());
  });
}

}  // namespace cmd
