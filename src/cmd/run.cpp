// The `run` command.
#include "app/run.h"
#include "cmd/commands.h"
#include "config/service_config.h"

namespace cmd {

// The service: the run sequence builds the components, serves HTTP and stops gracefully on
// SIGINT/SIGTERM (it prints the CPU line itself).
int Run(const app::RunOptions& options) { return app::Run(config::Global(), options); }

}  // namespace cmd
