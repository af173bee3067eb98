#pragma once
// The process-wide tracer provider and propagator. Spans are sampled (every root span, and
// children as their parent decided) and recorded in process; there is no span processor and
// no exporter, so nothing ever leaves the process whatever the environment says.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracing/propagation.h"
#include "tracing/span.h"

namespace tracing {

// Attributes describing the service; keys in byte order.
struct Resource {
  std::map<std::string, std::string> attributes;
  std::string schemaUrl;  // empty after merging resources of different schema versions
};

inline constexpr std::string_view kServiceSchemaUrl = "https://opentelemetry.io/schemas/1.17.0";

// Looks up environment variables; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnv();

// The SDK's default attributes (telemetry.sdk.*, service.name "unknown_service:<program>"),
// under OTEL_RESOURCE_ATTRIBUTES and OTEL_SERVICE_NAME, under service.name = `serviceName`
// and service.version = `serviceVersion` ("1.0.0" when empty).
Resource NewResource(std::string_view serviceName, std::string_view serviceVersion,
                     const EnvLookup& env);

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  explicit TracerProvider(Resource resource) : resource_(std::move(resource)) {}
  const Resource& GetResource() const { return resource_; }
  Tracer GetTracer(std::string instrumentation) const;

 private:
  Resource resource_;
};

// The global provider (a provider with an empty resource until SetTracerProvider).
std::shared_ptr<const TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<const TracerProvider> provider);
// Shorthand: GetTracerProvider()->GetTracer(name).
Tracer GetTracer(std::string instrumentation);

// The global propagator (one that does nothing until SetTextMapPropagator).
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);

// Start-up: the service resource, the global provider, and the W3C trace context + baggage
// propagator. Called once, before anything is traced, with ServiceName and ProgramVersion.
void InitTracer(std::string_view serviceName, std::string_view serviceVersion);

}  // namespace tracing
