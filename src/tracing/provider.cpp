/*
 * Holds the process's current tracer provider and propagator in two slots and builds the resource
 * that describes the service. InitTracer fills both slots; GetTracer and the two getters read them
 * afresh on each call, so a replacement takes effect for later callers while existing holders keep
 * the old object alive. The slots start with working defaults, so tracing calls made before
 * start-up still find an object to use.
 */
#include "tracing/provider.h"

#include <errno.h>  // program_invocation_short_name

#include <atomic>
#include <cstdlib>

namespace tracing {
namespace {

// Turns %XX into the byte it names, in either letter case: "%2F" gives 2 << 4 | 15 = 47, a slash.
// An escape that is cut short or has a non-hex digit is copied as it stands, so "%zz" stays "%zz".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]);
      int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pointer is allocated once and never freed, so code running during static destruction can
// still use it. Access goes through std::atomic_load and std::atomic_store; a plain read beside a
// store would be a data race.
std::shared_ptr<const TracerProvider>& ProviderSlot() {
  static auto* slot =
      new std::shared_ptr<const TracerProvider>(std::make_shared<TracerProvider>(Resource{}));
  return *slot;
}

// Does nothing: the propagator before InitTracer.
class NoopPropagator : public TextMapPropagator {
 public:
  core::Context Extract(const core::Context& ctx, const TextMapCarrier&) const override {
    return ctx;
  }
  void Inject(const core::Context&, TextMapCarrier&) const override {}
  std::vector<std::string> Fields() const override { return {}; }
};

std::shared_ptr<const TextMapPropagator>& PropagatorSlot() {
  static auto* slot =
      new std::shared_ptr<const TextMapPropagator>(std::make_shared<NoopPropagator>());
  return *slot;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Resource NewResource(std::string_view serviceName, std::string_view serviceVersion,
                     const EnvLookup& env) {
  // Layers are written from weakest to strongest, each assignment replacing an earlier value of
  // the same key, so the order of these blocks is the precedence.
  Resource r;
  // The SDK's defaults.
  r.attributes["service.name"] = std::string("unknown_service:") + program_invocation_short_name;
  r.attributes["telemetry.sdk.language"] = "cpp";
  r.attributes["telemetry.sdk.name"] = "opentelemetry";
  r.attributes["telemetry.sdk.version"] = "1.0.0";
  // The standard environment variables.
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES")) {
    // For "team=a%20b,bad,=x" just team is stored, as "a b": "bad" has no equals sign and "=x" has
    // an empty key. A repeated key keeps its last value.
    std::string_view rest = *attrs;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;  // malformed entries are skipped
      std::string_view key = Trim(pair.substr(0, eq));
      if (key.empty()) continue;
      // Trimming comes before decoding, so a space written as %20 at either end of a value
      // survives.
      r.attributes[std::string(key)] = PercentDecode(Trim(pair.substr(eq + 1)));
    }
  }
  if (auto name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    r.attributes["service.name"] = *name;
  }
  // The service's own values win; the schema versions differ, so the merge has none.
  r.attributes["service.name"] = std::string(serviceName);
  r.attributes["service.version"] =
      serviceVersion.empty() ? std::string("1.0.0") : std::string(serviceVersion);
  r.schemaUrl.clear();
  return r;
}

// shared_from_this needs the provider to be owned by a shared_ptr, or it throws std::bad_weak_ptr.
// The tracer then shares that ownership.
Tracer TracerProvider::GetTracer(std::string instrumentation) const {
  return Tracer(std::move(instrumentation), shared_from_this());
}

std::shared_ptr<const TracerProvider> GetTracerProvider() {
  return std::atomic_load(&ProviderSlot());
}

// The provider must not be null: it is stored as given, and the free GetTracer dereferences it.
void SetTracerProvider(std::shared_ptr<const TracerProvider> provider) {
  std::atomic_store(&ProviderSlot(), std::move(provider));
}

Tracer GetTracer(std::string instrumentation) {
  return GetTracerProvider()->GetTracer(std::move(instrumentation));
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  return std::atomic_load(&PropagatorSlot());
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  std::atomic_store(&PropagatorSlot(), std::move(propagator));
}

void InitTracer(std::string_view serviceName, std::string_view serviceVersion) {
  SetTracerProvider(
      std::make_shared<TracerProvider>(NewResource(serviceName, serviceVersion, ProcessEnv())));
  SetTextMapPropagator(
      std::make_shared<CompositePropagator>(std::vector<std::shared_ptr<const TextMapPropagator>>{
          std::make_shared<TraceContextPropagator>(), std::make_shared<BaggagePropagator>()}));
}

}  // namespace tracing
