#pragma once
// Component types of the container that are not classes of their own.
#include "api/router.h"
#include "http/exchange.h"
#include "http/log_port.h"
#include "plugin/use_case.h"

namespace app {

// The system logger as seen by the HTTP layer.
class ProcessLogPort final : public http::LogPort {
 public:
  void InfolnWithCtx(const core::Context& ctx, std::string_view message) const override;
  void ErrorlnWithCtx(const core::Context& ctx, std::string_view message) const override;
};

struct HealthCheckHandler {
  http::HandlerFunc handler;
};
struct ProcessMetricsHandler {
  http::HandlerFunc handler;
};
struct ConfigHandler {
  http::HandlerFunc handler;
};
// The data-source use case behind the plugin routes. Empty when none is wired: every plugin
// route then answers 501.
struct PluginUseCase {
  std::shared_ptr<plugin_use_case::Interface> useCase;
};
// The plugin use case's operations, as the plugin API handlers serve them.
struct PluginApiHandler {
  api::PluginOperations operations;
};
struct ExportApiHandler {
  api::ExportOperations operations;
};

}  // namespace app
