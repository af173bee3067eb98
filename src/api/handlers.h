#pragma once
// The small endpoints of the service: health check, process metrics and configuration, and
// the 501 answer of operations that the data source does not offer.
#include <cstdint>
#include <functional>
#include <string>

#include "config/service_config.h"
#include "core/result.h"
#include "http/exchange.h"
#include "http/rest_service.h"
#include "json/codec.h"

namespace api {

// GET /api/health-check: {"version":<program version, "1.0.0" when unset>,"success":1}.
struct HealthCheckBody {
  std::string Version;
  std::int64_t Success = 1;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &HealthCheckBody::Version),
                        json::Field("success", &HealthCheckBody::Success));
  }
};
http::HandlerFunc HealthCheck();

// GET /api/v1/metrics: the process's CPU percent since the previous call and its memory
// percent. `stats` is serialised by its owner; a failure is answered as an unhandled error.
struct ProcessStats {
  double Cpu = 0;
  double Memory = 0;
};
struct ResponseMetrics {
  double CPU = 0;
  double Memory = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("cpu", &ResponseMetrics::CPU),
                        json::Field("memory", &ResponseMetrics::Memory));
  }
};
using StatsFunc = std::function<core::Result<ProcessStats>(const core::Context&)>;
http::HandlerFunc ProcessMetrics(StatsFunc stats, const http::RestService& rest);

// GET /api/module/v1/config: the live configuration as compact JSON, without the password.
http::HandlerFunc ConfigEndpoint(const config::ServiceConfig& cfg);

// 501 with an empty body; the request body is not read.
void NotImplemented(http::Exchange& ex);

}  // namespace api
