// Runs the service the way the program's start-up does (signals blocked first, configuration,
// tracing, logger, then the run sequence), for the end-to-end tests.
//   dv_run_harness --config <path> run
#include <signal.h>

#include <cstdio>
#include <string>

#include "app/run.h"
#include "config/service_config.h"
#include "core/version.h"
#include "logging/system_logger.h"
#include "tracing/provider.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string configPath;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--config") configPath = argv[i + 1];
  }
  core::SetProgramVersion("2.8.2");
  if (core::Error err = config::Initialize(configPath)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const config::ServiceConfig& cfg = config::Global();
  tracing::InitTracer(config::ServiceName, core::ProgramVersion());
  logging::SystemLoggerOptions log;
  log.path = cfg.Log.Path;
  log.level = cfg.Log.Lvl;
  log.serviceVersion = core::ProgramVersion();
  logging::DefaultSystemLoggerInit(log);
  return app::Run(cfg);
}
