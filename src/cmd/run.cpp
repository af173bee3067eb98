// The `run` command.
#include "app/run.h"
#include "cmd/commands.h"
#include "cmd/registration.h"
#include "config/service_config.h"

namespace cmd {

// The service: the run sequence builds the components, serves HTTP and stops gracefully on
// SIGINT/SIGTERM (it prints the CPU line itself); the registration task runs beside the server.
int Run(const app::RunOptions& options) {
  app::RunOptions withRegistration = options;
  if (!withRegistration.registerService) withRegistration.registerService = registerService;
  return app::Run(config::Global(), withRegistration);
}

}  // namespace cmd
