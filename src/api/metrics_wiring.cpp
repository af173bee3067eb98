/*
 * Turns the stages of a metrics factory into router handlers and gathers them in one wiring
 * object. WireMetrics asks the factory for each stage and stops at the first error; MeasuringStage
 * makes a stage bracket the rest of the handler chain, and ExpositionHandler answers scrapes. The
 * service's own collectors are registered last, so a caller gets the wiring only when every step
 * has succeeded.
 */
#include "api/metrics_wiring.h"

#include "core/version.h"
#include "metrics/service_metrics.h"

namespace api {

http::HandlerFunc MeasuringStage(metrics::RequestStage stage) {
  // Read before the move below, which leaves `stage` without a dependable value. The size is
  // worked out only for the request-size stage; other stages pass 0 and spare the walk over the
  // headers.
  const bool needsRequestSize = stage.Metric() == metrics::StageMetric::kRequestSize;
  return [stage = std::move(stage), needsRequestSize](http::Exchange& ex) {
    const http::Request& req = ex.Req();
    std::int64_t requestSize = 0;
    if (needsRequestSize) {
      metrics::ApproximateRequestSize size(req.target, req.method, req.proto);
      for (const auto& f : req.headers.All()) size.AddHeader(f.name, f.value);
      size.SetContentLength(req.contentLength);
      requestSize = size.Bytes();
    }
    // Begin must come before Next and End after it: Next runs the later handlers, and only then
    // does the writer hold their status and body size.
    auto measurement = stage.Begin(ex.Ctx(), req.method, ex.FullPath(), requestSize);
    ex.Next();
    measurement.End(ex.Writer().Status(), ex.Writer().Size());
  };
}

http::HandlerFunc ExpositionHandler(metrics::MetricsHandler handler) {
  return [handler = std::move(handler)](http::Exchange& ex) {
    const http::Headers& h = ex.Req().headers;
    metrics::ExpositionResponse resp = handler.Serve(h.Get("Accept"), h.Get("Accept-Encoding"));
    if (!resp.contentEncoding.empty()) {
      ex.Writer().Header().Set("Content-Encoding", resp.contentEncoding);
    }
    // Set on uncompressed answers too, so that a cache keeps the compressed and the plain form
    // apart.
    ex.Writer().Header().Set("Vary", "Accept-Encoding");
    ex.Data(resp.status, resp.contentType, resp.body);
  };
}

core::Result<MetricsWiring> WireMetrics(const metrics::MetricsFactory& factory) {
  MetricsWiring wiring;
  auto size = factory.RequestSize();
  if (!size) return core::Fail(size.error());
  auto duration = factory.RequestDuration();
  if (!duration) return core::Fail(duration.error());
  auto responseSize = factory.ResponseSize();
  if (!responseSize) return core::Fail(responseSize.error());
  auto total = factory.RequestsTotal();
  if (!total) return core::Fail(total.error());
  auto exposition = factory.Metrics();
  if (!exposition) return core::Fail(exposition.error());
  wiring.RequestSize = MeasuringStage(std::move(*size));
  wiring.RequestDuration = MeasuringStage(std::move(*duration));
  wiring.ResponseSize = MeasuringStage(std::move(*responseSize));
  wiring.RequestsTotal = MeasuringStage(std::move(*total));
  wiring.Exposition = ExpositionHandler(std::move(*exposition));

  // The wide latency histogram (5 ms .. 60 s) is measured in the duration stage, around it.
  auto wide = factory.RequestDurationWide();
  if (!wide) return core::Fail(wide.error());
  // The capture moves the narrow stage out before the assignment replaces it, so the new handler
  // owns it. Per request the order is wide Begin, narrow Begin, the chain, narrow End, wide End.
  // The narrow stage already calls Next, so this handler must not.
  wiring.RequestDuration = [narrow = std::move(wiring.RequestDuration),
                            wide = std::move(*wide)](http::Exchange& ex) {
    auto measurement = wide.Begin(ex.Ctx(), ex.Req().method, ex.FullPath(), 0);
    narrow(ex);
    measurement.End(ex.Writer().Status(), ex.Writer().Size());
  };

  // The state of the service for the on-call: the program version and the data volume of
  // the data routes (their series exist from the start, so they show 0 before any data).
  for (const auto& collector :
       {metrics::BuildInfo(core::ProgramVersionOrDefault()),
        std::shared_ptr<const metrics::Collector>(metrics::PluginRowsStreamed()),
        std::shared_ptr<const metrics::Collector>(metrics::PluginBytesStreamed())}) {
    if (auto ok = factory.registerer()->Register(collector); !ok) return core::Fail(ok.error());
  }
  for (std::string_view route : kStreamedRoutes) metrics::CountStreamed(route, 0, 0);
  return wiring;
}

}  // namespace api
