// Runs the service the way the program's start-up does (signals blocked first, configuration,
// tracing, logger, then the run sequence), for the end-to-end tests. It also offers two plugin
// operations the real data source supplies later, so that request binding and the recovery of
// a failing handler can be checked in a running process:
//   POST /api/v1/get-rows           binds {"limit": <integer>} and answers {}
//   POST /api/module/v1/check-connection   fails with an exception
//   dv_run_harness --config <path> run
#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/components.h"
#include "app/run.h"
#include "config/service_config.h"
#include "core/version.h"
#include "http/rest_service.h"
#include "http/validation.h"
#include "logging/system_logger.h"
#include "tracing/provider.h"

namespace {

struct PageRequest {
  std::int64_t limit = 0;
  static constexpr std::string_view kJsonName = "PageRequest";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("limit", &PageRequest::limit));
  }
};

void OfferProbeOperations(app::Container& container) {
  container.Replace<app::PluginApiHandler>(
      [](app::Container&) -> core::Result<std::shared_ptr<app::PluginApiHandler>> {
        static const http::ValidationService validation;
        static const app::ProcessLogPort log;
        static const http::RestService rest{validation, log};
        auto handler = std::make_shared<app::PluginApiHandler>();
        handler->operations.GetRows = [](http::Exchange& ex) {
          PageRequest request;
          if (core::Error err = rest.Bind(ex, request)) return rest.ResponseError(ex, err);
          ex.JSON(200, "{}");
        };
        handler->operations.CheckConnection = [](http::Exchange&) -> void {
          throw std::runtime_error("index out of range");
        };
        return handler;
      });
}

}  // namespace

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
  app::RunOptions options;
  options.customize = OfferProbeOperations;
  return app::Run(cfg, options);
}
