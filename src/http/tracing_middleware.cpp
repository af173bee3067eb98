#include "http/tracing_middleware.h"

#include "tracing/propagation.h"
#include "tracing/provider.h"
#include "tracing/span.h"

namespace http {

namespace {

// Reads the propagation fields from the request headers.
class HeaderCarrier : public tracing::TextMapCarrier {
 public:
  explicit HeaderCarrier(const Headers& headers) : headers_(headers) {}
  std::optional<std::string> Get(std::string_view key) const override {
    if (!headers_.Has(key)) return std::nullopt;
    return std::string(headers_.Get(key));
  }
  void Set(std::string_view, std::string) override {}  // extraction only

 private:
  const Headers& headers_;
};

}  // namespace

HandlerFunc TracingMiddleware(std::string serverName) {
  auto tracer = std::make_shared<tracing::Tracer>(tracing::GetTracer("http-server"));
  auto propagator = tracing::GetTextMapPropagator();
  return [tracer, propagator, serverName = std::move(serverName)](Exchange& ex) {
    HeaderCarrier carrier(ex.Req().headers);
    // Request contexts descend from the run context, which carries the service's own "Run"
    // span; a request is a trace of its own unless its caller sends one, so that span is not
    // the parent here.
    core::Context base = tracing::ContextWithSpan(ex.Ctx(), tracing::Span());
    core::Context parent = propagator->Extract(base, carrier);
    std::string name =
        ex.FullPath().empty() ? "HTTP " + ex.Req().method + " route not found" : ex.FullPath();
    auto [ctx, span] = tracer->Start(parent, std::move(name), tracing::SpanKind::kServer);
    if (span.IsRecording()) {
      span.SetAttribute("net.host.name", serverName);
      span.SetAttribute("http.method", ex.Req().method);
      span.SetAttribute("http.target", ex.Req().target);
      if (!ex.FullPath().empty()) span.SetAttribute("http.route", ex.FullPath());
    }
    ex.SetCtx(std::move(ctx));
    struct EndSpan {
      Exchange& ex;
      tracing::Span& span;
      ~EndSpan() {
        int status = ex.Writer().Status();
        if (span.IsRecording()) {
          span.SetAttribute("http.status_code", static_cast<std::int64_t>(status));
          if (status >= 500) span.SetStatus(tracing::StatusCode::kError);
          for (const auto& e : ex.Errors()) span.RecordError(e.error);
        }
        span.End();
      }
    } end{ex, span};
    ex.Next();
  };
}

}  // namespace http
