#pragma once
// The service's router: the global middleware chain in its fixed order and the route table.
//
// Chain, outermost first: tracing, request size, request duration, response size, request
// count, request logging, recovery. Tracing is outermost so that metric exemplars and every
// log line carry the request's trace id; recovery is innermost so that logging and metrics
// see the 500 it writes.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "http/log_port.h"
#include "http/router.h"

namespace api {

// Operations of the plugin routes. An operation the data source does not offer is left
// empty and answers 501 with an empty body, before the request body is read.
struct PluginOperations {
  http::HandlerFunc Info;
  http::HandlerFunc GetColumns;
  http::HandlerFunc LoadDataMiddleware;  // binds the body and starts the stream
  http::HandlerFunc LoadData;
  http::HandlerFunc DatasetList;
  http::HandlerFunc DatasetTable;
  http::HandlerFunc GetRows;
  http::HandlerFunc GetDsn;
  http::HandlerFunc Aggregate;
  http::HandlerFunc AggregateGetColumns;
  http::HandlerFunc CountAggregate;
  http::HandlerFunc TableList;
  http::HandlerFunc AggregateFuncsImplemented;
  http::HandlerFunc CheckConnection;
};

// Operations of the export and archive routes; empty ones answer 501.
struct ExportOperations {
  http::HandlerFunc Export;
  http::HandlerFunc CreateArchive;
  http::HandlerFunc ExportToArchive;
  http::HandlerFunc DownloadArchive;
};

// The four measuring stages, in chain order, and the scrape handler of GET /metrics_v2.
// Empty stages are left out of the chain; without a scrape handler the route is not added.
struct MetricsWiring {
  http::HandlerFunc RequestSize;
  http::HandlerFunc RequestDuration;
  http::HandlerFunc ResponseSize;
  http::HandlerFunc RequestsTotal;
  http::HandlerFunc Exposition;
};

struct Deps {
  http::HandlerFunc HealthCheckHandler;
  http::HandlerFunc MetricsHandler;  // GET /api/v1/metrics
  PluginOperations ModuleApiHandler;
  ExportOperations ExportApiHandler;
  http::HandlerFunc ConfigHandler;
  MetricsWiring Metrics;
  std::string ServiceName = "database-vertica";
  const http::LogPort* Log = nullptr;  // request lines and recovery reports
  bool WithResponse = false;           // log.with_response
};

// Paths that write no request log line.
inline const std::vector<std::string> kLogSkipPaths = {"/api/v1/metrics", "/api/health-check",
                                                       "/metrics_v2"};

std::unique_ptr<http::Router> NewRouter(const Deps& deps);

// The built-in routes (health-check, metrics, info, configuration, API document): the HTTP
// server runs them on a lane of their own, never behind data requests.
bool IsBuiltInRoute(std::string_view path);

}  // namespace api
