// Start-up: the fixed order of the program's first steps.
#include <signal.h>

#include <cstdio>

#include "cmd/args.h"
#include "cmd/commands.h"
#include "cmd/version.h"
#include "config/service_config.h"
#include "core/console_log.h"
#include "core/version.h"
#include "logging/system_logger.h"
#include "tracing/provider.h"

namespace cmd {
namespace {

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Keeps SIGINT and SIGTERM for the `run` command's waiting thread, and SIGHUP for its log
// reopening thread: every thread started later inherits this mask.
void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int Main(int argc, const char* const* argv, const app::RunOptions& runOptions) {
  // 1. The program version from the built-in connector table.
  if (core::Error err = InitVersion()) {
    Write(stderr, err.Text() + "\n");
    return 1;
  }

  // 2. The command line.
  auto parsed = ParseArgs(argc, argv);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    Write(stdout, exit->out);
    Write(stderr, exit->err);
    return exit->status;
  }
  const Args args = std::get<Args>(std::move(parsed));
  BlockStopSignals();

  // 3. The configuration: a value of the wrong type stops the start.
  if (core::Error err = config::Initialize(args.Config)) {
    core::ConsoleLog("fatal", err.Text());
    return 1;
  }
  const config::ServiceConfig& cfg = config::Global();

  // 4. Tracing, before the logger and before any component exists.
  tracing::InitTracer(config::ServiceName, core::ProgramVersion());

  // 5. The system logger in its start-up form (file and console).
  logging::SystemLoggerOptions logOptions;
  logOptions.path = cfg.Log.Path;
  logOptions.level = cfg.Log.Lvl;
  logOptions.serviceName = std::string(config::ServiceName);
  logOptions.serviceVersion = core::ProgramVersion();
  logging::DefaultSystemLoggerInit(logOptions);

  // 6. The command.
  if (args.Command == "run") return Run(runOptions);
  if (args.Command == "healthcheck") return HealthCheck();
  if (args.Command == "echo") {
    Echo(args.Echo.Format);
    return 0;
  }
  if (args.Command == "version") {
    Write(stdout, "Version: " + core::ProgramVersion() + "\n");
    return 0;
  }
  return 1;
}

}  // namespace cmd
