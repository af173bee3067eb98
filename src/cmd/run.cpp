// The `run` command.
#include "app/run.h"
#include "cmd/commands.h"
#include "cmd/registration.h"
#include "config/service_config.h"
#include "logging/system_logger.h"

namespace cmd {

constexpr std::chrono::milliseconds kShippingFlushLimit{3000};

// The service: the run sequence builds the components, serves HTTP and stops gracefully on
// SIGINT/SIGTERM (it prints the CPU line itself); the registration task runs beside the server.
int Run(const app::RunOptions& options) {
  app::RunOptions withRegistration = options;
  if (!withRegistration.registerService) withRegistration.registerService = registerService;
  const int status = app::Run(config::Global(), withRegistration);
  // Log lines still waiting for the message bus (the stop's own among them) go out before the
  // process ends, for as long as the bus takes them within a few seconds.
  logging::ProcessLogger().GetLogger()->Flush(kShippingFlushLimit);
  return status;
}

}  // namespace cmd
