#pragma once
// The plugin API handlers: each reads its request record, checks that the data-source use case
// offers the operation, calls it and answers the result as JSON (or the common error body).
//
// Capability first: a route whose capability the use case lacks answers 501 with an empty
// body before the request body is read. load-data is two stages: LoadDataMiddleware binds the
// body and commits a 200 with the stream headers at once; LoadData then writes the chunks the
// use case produces, back to back, each flushed as soon as it is written.
#include <memory>

#include "api/router.h"
#include "http/exchange.h"
#include "http/log_port.h"
#include "http/rest_service.h"
#include "plugin/use_case.h"

namespace plugin_api {

// The request-scoped key under which LoadDataMiddleware leaves the bound LoadDataRequest.
inline constexpr const char* kBodyKey = "body";

class Handler {
 public:
  Handler(const http::RestService& restService,
          std::shared_ptr<plugin_use_case::Interface> pluginUseCase, const http::LogPort& log);

  void Info(http::Exchange& ex) const;
  void CheckConnection(http::Exchange& ex) const;
  void GetDsn(http::Exchange& ex) const;
  void GetColumns(http::Exchange& ex) const;
  void GetRows(http::Exchange& ex) const;
  void TableList(http::Exchange& ex) const;
  void LoadDataMiddleware(http::Exchange& ex) const;
  void LoadData(http::Exchange& ex) const;
  void Aggregate(http::Exchange& ex) const;
  void AggregateGetColumns(http::Exchange& ex) const;
  void CountAggregate(http::Exchange& ex) const;
  void AggregateFuncsImplemented(http::Exchange& ex) const;
  void DatasetList(http::Exchange& ex) const;
  void DatasetTable(http::Exchange& ex) const;

 private:
  template <class Capability, class Request, class Call>
  void Serve(http::Exchange& ex, const char* operation, Call&& call) const;
  template <class Response>
  void Answer(http::Exchange& ex, const char* operation, const Response& response) const;
  // Writes one chunk and flushes nothing; fails with the Marshal or Write failure.
  core::Error WriteChunk(http::ResponseWriter& w, const plugin::DataChunk& chunk) const;

  const http::RestService& restService_;
  std::shared_ptr<plugin_use_case::Interface> pluginUseCase_;
  const http::LogPort& log_;
};

std::shared_ptr<Handler> NewHandler(const http::RestService& restService,
                                     std::shared_ptr<plugin_use_case::Interface> pluginUseCase,
                                     const http::LogPort& log);

// The route handlers over `handler` (kept alive by them). Without a handler every operation is
// left empty, so every plugin route answers 501.
api::PluginOperations Operations(std::shared_ptr<const Handler> handler);

// The text an error chunk carries: the innermost cause of `err`, where an error carrying a
// ServiceError counts as innermost (its full text is sent).
std::string InnermostText(const core::Error& err);

}  // namespace plugin_api
