/*
 * Turns the handlers in Deps into the service's middleware chain and route table, and names the
 * paths that count as built in. NewRouter adds the global stages first, then binds each route. An
 * empty plugin, export or process-metrics handler is replaced by the 501 answer at registration,
 * so those routes exist either way. The configuration and scrape routes are added only when their
 * handler is set.
 */
#include "api/router.h"

#include "api/handlers.h"
#include "api/swagger.h"
#include "http/middleware.h"
#include "http/tracing_middleware.h"

namespace api {

namespace {

http::HandlersChain OrNotImplemented(const http::HandlerFunc& handler) {
  return {handler ? handler : http::HandlerFunc(NotImplemented)};
}

}  // namespace

std::unique_ptr<http::Router> NewRouter(const Deps& deps) {
  auto router = std::make_unique<http::Router>();
  // The logging and recovery stages keep using this object after NewRouter returns, so a port
  // given in Deps has to outlive the router.
  const http::LogPort& log = deps.Log ? *deps.Log : http::DiscardLog::Instance();

  router->Use(http::TracingMiddleware(deps.ServiceName));
  for (const auto* stage : {&deps.Metrics.RequestSize, &deps.Metrics.RequestDuration,
                            &deps.Metrics.ResponseSize, &deps.Metrics.RequestsTotal}) {
    if (*stage) router->Use(*stage);
  }
  router->Use(
      http::LogMiddleware({&log, http::RequestLogFormatter, kLogSkipPaths, deps.WithResponse}));
  router->Use(http::Recovery(log));

  router->GET("/api/health-check",
              {deps.HealthCheckHandler ? deps.HealthCheckHandler : HealthCheck()});
  router->GET("/api/v1/metrics", OrNotImplemented(deps.MetricsHandler));

  const PluginOperations& m = deps.ModuleApiHandler;
  const ExportOperations& e = deps.ExportApiHandler;
  auto v1 = router->Group("/api/v1");
  v1.GET("/info", OrNotImplemented(m.Info));
  v1.POST("/get-columns", OrNotImplemented(m.GetColumns));
  // LoadDataMiddleware commits a 200 at once, so it is chained only when LoadData is there to
  // follow it. With LoadData empty the route gets the bare 501 instead.
  if (m.LoadDataMiddleware && m.LoadData) {
    v1.POST("/load-data", {m.LoadDataMiddleware, m.LoadData});
  } else {
    v1.POST("/load-data", OrNotImplemented(m.LoadData));
  }
  v1.POST("/dataset-list", OrNotImplemented(m.DatasetList));
  v1.POST("/dataset-table", OrNotImplemented(m.DatasetTable));
  v1.POST("/get-rows", OrNotImplemented(m.GetRows));
  v1.POST("/get-dsn", OrNotImplemented(m.GetDsn));
  v1.POST("/aggregate", OrNotImplemented(m.Aggregate));
  v1.POST("/aggregate-columns", OrNotImplemented(m.AggregateGetColumns));
  v1.POST("/count-aggregate", OrNotImplemented(m.CountAggregate));
  v1.POST("/table-list", OrNotImplemented(m.TableList));
  v1.GET("/aggregate-func-implemented", OrNotImplemented(m.AggregateFuncsImplemented));
  v1.POST("/export", OrNotImplemented(e.Export));
  v1.POST("/archive", OrNotImplemented(e.CreateArchive));
  v1.POST("/archive/:id/:page_name/export", OrNotImplemented(e.ExportToArchive));
  v1.POST("/archive/:id/download", OrNotImplemented(e.DownloadArchive));

  auto module = router->Group("/api/module/v1");
  module.POST("/check-connection", OrNotImplemented(m.CheckConnection));
  if (deps.ConfigHandler) module.GET("/config", {deps.ConfigHandler});

  if (deps.Metrics.Exposition) router->GET("/metrics_v2", {deps.Metrics.Exposition});
  router->GET("/swagger/*any", {SwaggerHandler()});
  return router;
}

// These paths repeat ones bound in NewRouter and must be changed together with them. The prefix is
// nine characters long, slash included: "/swagger/doc.json" matches, "/swagger" does not, and a
// shorter path is compared whole.
bool IsBuiltInRoute(std::string_view path) {
  return path == "/api/health-check" || path == "/api/v1/metrics" || path == "/metrics_v2" ||
         path == "/api/v1/info" || path == "/api/module/v1/config" ||
         path.substr(0, 9) == "/swagger/";
}

}  // namespace api
