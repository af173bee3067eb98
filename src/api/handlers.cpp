/*
 * Builds the small endpoints as closures that answer straight through the exchange they are given.
 */
#include "api/handlers.h"

#include "core/version.h"

namespace api {

http::HandlerFunc HealthCheck() {
  return [](http::Exchange& ex) {
    HealthCheckBody body{core::ProgramVersionOrDefault(), 1};
    ex.JSON(200, json::Marshal(body));
  };
}

http::HandlerFunc ProcessMetrics(StatsFunc stats, const http::RestService& rest) {
  // `rest` is captured by reference and must outlive the returned handler, while `stats` is moved
  // in and lives as long as the closure.
  return [stats = std::move(stats), &rest](http::Exchange& ex) {
    auto result = stats(ex.Ctx());
    if (!result) return rest.ResponseError(ex, result.error());
    ex.JSON(200, json::Marshal(ResponseMetrics{result->Cpu, result->Memory}));
    ex.Abort();
  };
}

http::HandlerFunc ConfigEndpoint(const config::ServiceConfig& cfg) {
  return [&cfg](http::Exchange& ex) { ex.JSON(200, cfg.EndpointJson()); };
}

void NotImplemented(http::Exchange& ex) { ex.AbortWithStatus(501); }

}  // namespace api
