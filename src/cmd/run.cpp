// The `run` command.
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "cmd/commands.h"

namespace cmd {
namespace {

// Waits for SIGINT or SIGTERM. Main blocks both in every thread before any thread starts, so
// they are only ever taken here.
int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// The service itself. Until the wiring of the components lands, the service only waits for
// its stop signal; replace this function's body with the full run sequence (run context,
// task group of the HTTP server and the registration task, ordered stop hooks).
int RunService() {
  WaitForStopSignal();
  return 0;
}

}  // namespace

int NumCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int Run() {
  std::printf("Running with %d CPUs\n", NumCpu());
  std::fflush(stdout);
  return RunService();
}

}  // namespace cmd
