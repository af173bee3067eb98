#pragma once
// The `run` command: wires the components, serves until SIGINT/SIGTERM or a task failure,
// then stops gracefully (stop hooks by ascending order, each within its own limit, the whole
// stop within 30 seconds).
#include <chrono>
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

// The whole stop, hooks included, stays within this.
inline constexpr std::chrono::seconds kStopLimit{30};
// The HTTP server's stop hook may take this long beyond the shutdown grace.
inline constexpr std::chrono::seconds kHttpStopLimit{10};
// The longest shutdown grace: the stop's other steps (deregistration first) need the rest.
inline constexpr std::chrono::seconds kMaxShutdownGrace{config::kMaxShutdownGraceSeconds};

// http.shutdown_grace in seconds (the loader refuses values outside 0 .. kMaxShutdownGrace).
std::chrono::seconds ShutdownGrace(const config::ServiceConfig& cfg);

// Returns the exit status: 0 after a stop asked for by a signal that completed in time; 1
// when a task failed (a port already taken, the registration given up; the reason is logged
// at error level) or the stop ran past its limit. On SIGINT/SIGTERM the service stops
// accepting and lets running requests go on for the shutdown grace (none by default), then
// cancels them. SIGHUP reopens the log file.
int Run(const config::ServiceConfig& cfg, const RunOptions& options = {});

// The number of CPUs this process may run on.
int NumCpu();

}  // namespace app
