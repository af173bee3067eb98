// The service program with the same start-up and run sequence, for the end-to-end tests. It
// also offers two plugin operations the real data source supplies later, so that request
// binding and the recovery of a failing handler can be checked in a running process:
//   POST /api/v1/get-rows           binds {"limit": <integer>} and answers {}
//   POST /api/module/v1/check-connection   fails with an exception
//   dv_run_harness --config <path> run
#include <stdexcept>
#include <string>

#include "app/components.h"
#include "cmd/commands.h"
#include "http/rest_service.h"
#include "http/validation.h"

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
  app::RunOptions options;
  options.customize = OfferProbeOperations;
  return cmd::Main(argc, argv, options);
}
