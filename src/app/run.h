#pragma once
// The `run` command: wires the components, serves until SIGINT/SIGTERM or a task failure,
// then stops gracefully (stop hooks by ascending order, each within its own limit, the whole
// stop within 30 seconds).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/container.h"
#include "app/terminator.h"
#include "config/service_config.h"
#include "core/context.h"
#include "core/task_group.h"

namespace app {

// Extension points for the parts of the service that arrive later.
struct RunOptions {
  // Changes providers before anything is built (the plugin use case, the message bus).
  std::function<void(Container&)> customize;
  // The registration task: starts its group task on `group` and registers the stop hook of
  // order 1 ("serviceRegistry") on `terminator`. Empty: the service does not register.
  std::function<void(const core::Context& runCtx, core::TaskGroup& group, Terminator& terminator,
                     Container& container)>
      registerService;
};

// Registers every provider of the service over the loaded configuration.
core::Result<std::unique_ptr<Container>> MakeInjector(const config::ServiceConfig& cfg);

// Asks the container for T; when T cannot be built, writes the reason to standard error and
// ends the process with status 1.
template <class T>
std::shared_ptr<T> GetFromDI(Container& container) {
  auto built = container.Get<T>();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().Text().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return *built;
}

// Returns the exit status: 0 after a stop that completed in time (also after a failed
// start, such as a port already taken), 1 when the stop ran past its limit.
int Run(const config::ServiceConfig& cfg, const RunOptions& options = {});

// The number of CPUs this process may run on.
int NumCpu();

}  // namespace app
