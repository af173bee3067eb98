/*
 * Registers the providers of the platform clients with the container, along with the logger, test
 * overrides and quiet paths they use. Nothing is built here: each provider asks the container for
 * its dependencies when it is first needed, so the order of registration does not matter. The
 * storage client and the registration service pull in the discovery client, which pulls in the
 * HTTP client. Some providers hold the configuration by reference, so it must outlive their use.
 */
#include "app/platform_providers.h"

#include <cstdlib>
#include <string>

#include "app/discovery_metrics.h"
#include "core/version.h"
#include "logging/system_logger.h"
#include "platform/discovery_client.h"
#include "platform/discovery_service.h"
#include "platform/http_client.h"
#include "platform/storage_client.h"

namespace app {
namespace {

template <class T>
using Made = core::Result<std::shared_ptr<T>>;

// Shorter heartbeat and registration waits for the end-to-end tests, in milliseconds; the
// service itself never sets these.
std::optional<std::chrono::duration<double>> MillisFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  double ms = std::strtod(value, &end);
  // Text left after the number rejects the whole value: "250" gives 0.25 seconds, while "250ms",
  // "0" and "-5" give nothing and the caller keeps its own setting.
  if (end == value || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::duration<double>(ms / 1000.0);
}

// The registration service's logger: an error whose context was cancelled is the stop asked
// for while registering (the retry wait ended), a planned end, so it is logged at info.
class StopAwareLogger final : public logging::ContextLogger {
 public:
  // This question comes without a context, so it cannot tell whether the error will be lowered.
  // The process logger still receives the final level from LogWithCtx.
  bool IsLevelEnabled(logging::Level level) const override {
    // An error may come out at info: let it through whenever either level is shown.
    return logging::ProcessLogger().IsLevelEnabled(level) ||
           (level == logging::Level::kError &&
            logging::ProcessLogger().IsLevelEnabled(logging::Level::kInfo));
  }
  void LogWithCtx(logging::Level level, const core::Context& ctx, std::string message) const override {
    // Only errors are lowered, and only by the state of their context: any error logged after the
    // cancellation comes out at info, whatever its cause.
    if (level == logging::Level::kError && ctx.Done()) level = logging::Level::kInfo;
    logging::ProcessLogger().LogWithCtx(level, ctx, std::move(message));
  }
};

const logging::ContextLogger& RegistrationLogger() {
  static const StopAwareLogger* const logger = new StopAwareLogger();  // outlives the service
  return *logger;
}

}  // namespace

// Built on the first call and shared afterwards; an entry reads
// "/api/module/v1/discovery/file-csv". The reference stays valid because the list is a
// function-local static.
const std::vector<std::string>& PluginHeartbeatPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const char* name :
         {"database-vertica", "database-postgresql", "database-mysql", "database-mssql", "database-oracle",
          "database-clickhouse", "database-greenplum", "database-sqlite", "database-mongodb", "database-hive",
          "database-db2", "file-csv", "file-excel", "rest-api"}) {
      out.push_back(std::string("/api/module/v1/discovery/") + name);
    }
    return out;
  }();
  return paths;
}

core::Error ProvidePlatformClients(Container& c, const config::ServiceConfig& cfg) {
  core::Error err;
  // Keeps the first failure and goes on, so the remaining providers are still registered and the
  // caller learns what went wrong first.
  auto add = [&](core::Error e) {
    if (!err && e) err = e;
  };
  add(c.Provide<discovery_client::Interface>([&cfg](Container& c) -> Made<discovery_client::Interface> {
    auto http = c.Get<remote::HTTPClientService>();
    if (!http) return core::Fail(http.error());
    discovery_client::Config config{
        .FrontURL = "",
        .BackURL = cfg.Module.BackUrl,
        .Name = std::string(config::ServiceName),
        .DisplayName = std::string(config::ServiceDisplayName),
        .Type = std::string(config::ServiceType),
        .DiscoveryAddress = cfg.Discovery.Url,
        .Version = core::ProgramVersion(),
    };
    // Wrapped for the registration gauges (discovery_registered and the last success).
    return MeasuredDiscoveryClient(discovery_client::NewClient(
        *http, {discovery_client::ClientWithLogger(RegistrationLogger())}, config));
  }));
  add(c.Provide<storage_client::Interface>([](Container& c) -> Made<storage_client::Interface> {
    auto http = c.Get<remote::HTTPClientService>();
    if (!http) return core::Fail(http.error());
    auto discovery = c.Get<discovery_client::Interface>();
    if (!discovery) return core::Fail(discovery.error());
    return storage_client::NewClient(*http, *discovery);
  }));
  add(c.Provide<remote::HTTPClientService>([&cfg](Container&) -> Made<remote::HTTPClientService> {
    remote::LoggerConfig logConfig;
    logConfig.Logger = &logging::ProcessLogger();
    logConfig.Formatter = remote::RequestLineFormatter;
    logConfig.Skip.OKStatus = PluginHeartbeatPaths();
    logConfig.WithResponse = cfg.Log.WithResponse;
    return remote::NewHTTPClientService({remote::WithLogger(logConfig), remote::WithTraceInjection()});
  }));
  add(c.Provide<discovery_service::Interface>([](Container& c) -> Made<discovery_service::Interface> {
    // This is the measured wrapper, the container's one instance for the type, so the
    // registrations and heartbeats made through it reach the gauges.
    auto client = c.Get<discovery_client::Interface>();
    if (!client) return core::Fail(client.error());
    discovery_service::ServiceOptions options;
    options.logger = &RegistrationLogger();
    options.heartbeatInterval = std::chrono::seconds(30);
    if (auto v = MillisFromEnv("DV_TEST_HEARTBEAT_INTERVAL_MS")) options.heartbeatInterval = *v;
    // Without a usable value backoffMax stays at the default of ServiceOptions, whereas the
    // heartbeat interval falls back to the 30 seconds set above.
    if (auto v = MillisFromEnv("DV_TEST_REGISTER_BACKOFF_MAX_MS")) options.backoffMax = *v;
    return discovery_service::NewService(*client, options);
  }));
  return err;
}

}  // namespace app
