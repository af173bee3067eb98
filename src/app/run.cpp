#include "app/run.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stop_token>
#include <thread>

#include "api/handlers.h"
#include "amqp/logs.h"
#include "amqp/shipping_queue.h"
#include "api/metrics_wiring.h"
#include "api/plugin_handler.h"
#include "api/router.h"
#include "app/components.h"
#include "app/discovery_metrics.h"
#include "app/hangup.h"
#include "app/platform_providers.h"
#include "connector/session_metrics.h"
#include "connector/use_case.h"
#include "platform/http_client.h"
#include "platform/storage_client.h"
#include "http/rest_service.h"
#include "http/server.h"
#include "http/validation.h"
#include "logging/system_logger.h"
#include "metrics/http_metrics.h"
#include "procstat/process_usage.h"
#include "tracing/provider.h"

namespace app {

using namespace std::chrono_literals;

void ProcessLogPort::InfolnWithCtx(const core::Context& ctx, std::string_view message) const {
  logging::ProcessLogger().LogWithCtx(logging::Level::kInfo, ctx, std::string(message));
}
void ProcessLogPort::ErrorlnWithCtx(const core::Context& ctx, std::string_view message) const {
  logging::ProcessLogger().LogWithCtx(logging::Level::kError, ctx, std::string(message));
}

int NumCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

template <class T>
using Made = core::Result<std::shared_ptr<T>>;

// Gets a dependency inside a provider, passing its failure on.
#define DV_NEED(var, T)                                     \
  auto var##_built = c.Get<T>();                            \
  if (!var##_built) return core::Fail(var##_built.error()); \
  std::shared_ptr<T> var = *var##_built

core::Error Register(Container& c, const config::ServiceConfig& cfg) {
  core::Error err;
  auto add = [&](core::Error e) {
    if (!err && e) err = e;
  };

  // Group 2: the HTTP server, the router and the handlers.
  add(c.Provide<http::Server>([&cfg](Container& c) -> Made<http::Server> {
    DV_NEED(router, http::Router);
    DV_NEED(log, ProcessLogPort);
    http::ServerOptions options;
    options.host = cfg.Http.Host;
    options.port = cfg.Http.Port;
    options.maxHeaderSizeMiB = cfg.Http.MaxHeaderSize;
    options.readTimeoutSeconds = cfg.Http.ReadTimeout;
    options.maxBodyBytes = http::BodyLimitBytes(cfg.Http.MaxBodySize);
    options.headerTimeout = std::chrono::seconds(std::max<std::int64_t>(cfg.Http.HeaderTimeout, 0));
    options.bodyTimeout = std::chrono::seconds(std::max<std::int64_t>(cfg.Http.BodyTimeout, 0));
    options.writeTimeout = std::chrono::seconds(std::max<std::int64_t>(cfg.Http.WriteTimeout, 0));
    options.handlerWaitTimeout =
        std::chrono::seconds(std::max<std::int64_t>(cfg.Http.HandlerWaitTimeout, 0));
    options.bodyBudgetBytes =
        cfg.Http.BodyBudget > 0 ? http::BodyLimitBytes(cfg.Http.BodyBudget) : 0;
    options.reservedLane = api::IsBuiltInRoute;
    auto serve = [router](http::Request& req, http::ResponseWriter& w, const core::Context& ctx) {
      router->Serve(req, w, ctx);
    };
    return std::make_shared<http::Server>(options, serve, log.get());
  }));
  add(c.Provide<http::Router>([&cfg](Container& c) -> Made<http::Router> {
    // First: its registry becomes the default one, which the families that the handlers and
    // the use case make must join.
    DV_NEED(metricsWiring, api::MetricsWiring);
    DV_NEED(log, ProcessLogPort);
    DV_NEED(health, HealthCheckHandler);
    DV_NEED(processMetrics, ProcessMetricsHandler);
    DV_NEED(plugin, PluginApiHandler);
    DV_NEED(exporter, ExportApiHandler);
    DV_NEED(configHandler, ConfigHandler);
    api::Deps deps;
    deps.HealthCheckHandler = health->handler;
    deps.MetricsHandler = processMetrics->handler;
    deps.ModuleApiHandler = plugin->operations;
    deps.ExportApiHandler = exporter->operations;
    deps.ConfigHandler = configHandler->handler;
    deps.Metrics = *metricsWiring;
    deps.ServiceName = std::string(config::ServiceName);
    deps.Log = log.get();
    deps.WithResponse = cfg.Log.WithResponse;
    // The router keeps the log port alive through its stages' references.
    auto router = api::NewRouter(deps);
    return std::shared_ptr<http::Router>(router.release(), [log](http::Router* r) { delete r; });
  }));
  add(c.Provide<api::MetricsWiring>([](Container&) -> Made<api::MetricsWiring> {
    auto factory =
        metrics::NewMetricsFactory({metrics::WithTraceIDExemplar(),
                                    metrics::WithServiceName(std::string(config::ServiceName))});
    if (!factory) return core::Fail(factory.error());
    auto wiring = api::WireMetrics(*factory);
    if (!wiring) return core::Fail(wiring.error());
    // The factory's registry is the default one now: the count of log records that the shipping
    // queue drops joins it (with the service label) and shows 0 before shipping begins, so an
    // alert on its increase has a series to watch.
    (void)amqp::DroppedLogRecords();
    // The registration and message-bus gauges, read at scrape time (0 until they happen).
    std::vector<std::shared_ptr<const metrics::Collector>> gauges = DiscoveryGauges();
    for (auto& gauge : amqp::ShippingGauges()) gauges.push_back(std::move(gauge));
    for (const auto& gauge : gauges) {
      if (auto ok = factory->registerer()->Register(gauge); !ok) return core::Fail(ok.error());
    }
    (void)connector::SessionMetrics();  // the database session series, at 0 from the start
    return std::make_shared<api::MetricsWiring>(std::move(*wiring));
  }));
  add(c.Provide<HealthCheckHandler>([](Container&) -> Made<HealthCheckHandler> {
    return std::make_shared<HealthCheckHandler>(HealthCheckHandler{api::HealthCheck()});
  }));
  add(c.Provide<PluginApiHandler>([](Container& c) -> Made<PluginApiHandler> {
    DV_NEED(rest, http::RestService);
    DV_NEED(log, ProcessLogPort);
    DV_NEED(useCase, PluginUseCase);
    // Without a use case every plugin route answers 501.
    if (!useCase->useCase) return std::make_shared<PluginApiHandler>();
    auto handler = plugin_api::NewHandler(*rest, useCase->useCase, *log);
    // The handler refers to the REST service and the log port; keep them alive with it.
    std::shared_ptr<const plugin_api::Handler> kept(
        handler.get(), [handler, rest, log](const plugin_api::Handler*) {});
    return std::make_shared<PluginApiHandler>(PluginApiHandler{plugin_api::Operations(kept)});
  }));
  plugin_service::ConnectOptions connectOptions;
  connectOptions.tlsMode = cfg.Database.TlsMode;
  connectOptions.tlsCaFile = cfg.Database.TlsCaFile;
  connectOptions.tlsCertFile = cfg.Database.TlsCertFile;
  connectOptions.tlsKeyFile = cfg.Database.TlsKeyFile;
  connectOptions.loadBalance = cfg.Database.LoadBalance;
  connectOptions.nodeConnectTimeout = std::chrono::seconds(cfg.Database.NodeConnectTimeout);
  connectOptions.sessions.idleTimeout = std::chrono::seconds(cfg.Database.IdleTimeout);
  connectOptions.sessions.maxIdlePerIdentity = cfg.Database.MaxIdleConnections;
  connectOptions.sessions.maxOpenPerIdentity = cfg.Database.MaxOpenedConnections;
  connectOptions.sessions.maxLifetime = std::chrono::seconds(cfg.Database.MaxLifetime);
  connectOptions.sessions.maxIdleTotal = cfg.Database.MaxIdleConnectionsTotal;
  add(c.Provide<PluginUseCase>([tmpStorage = cfg.Path.TmpStoragePath,
                                connectOptions](Container& c) -> Made<PluginUseCase> {
    // The file storage client and the outbound HTTP client are built at start with the use
    // case, which accepts them and does not call them: a wiring fault shows at start.
    DV_NEED(storage, storage_client::Interface);
    DV_NEED(httpClient, remote::HTTPClientService);
    (void)storage;
    (void)httpClient;
    return std::make_shared<PluginUseCase>(
        PluginUseCase{connector::NewVerticaUseCase(tmpStorage, connectOptions)});
  }));
  add(c.Provide<ExportApiHandler>([](Container& c) -> Made<ExportApiHandler> {
    DV_NEED(rest, http::RestService);
    // This data source offers no export: every export route answers 501.
    return std::make_shared<ExportApiHandler>();
  }));
  add(c.Provide<ProcessMetricsHandler>([](Container& c) -> Made<ProcessMetricsHandler> {
    DV_NEED(stats, procstat::Service);
    DV_NEED(rest, http::RestService);
    auto handler = api::ProcessMetrics(
        [stats](const core::Context& ctx) -> core::Result<api::ProcessStats> {
          auto d = stats->DoStats(ctx);
          if (!d) return core::Fail(d.error());
          return api::ProcessStats{d->Cpu, d->Memory};
        },
        *rest);
    // The handler refers to the REST service; keep it alive with the handler.
    return std::shared_ptr<ProcessMetricsHandler>(new ProcessMetricsHandler{handler},
                                                  [rest](ProcessMetricsHandler* h) { delete h; });
  }));
  add(c.Provide<ConfigHandler>([&cfg](Container&) -> Made<ConfigHandler> {
    return std::make_shared<ConfigHandler>(ConfigHandler{api::ConfigEndpoint(cfg)});
  }));
  add(c.Provide<ProcessLogPort>(
      [](Container&) -> Made<ProcessLogPort> { return std::make_shared<ProcessLogPort>(); }));

  // Group 3: the REST and validation services and the process statistics service.
  add(c.Provide<http::RestService>([](Container& c) -> Made<http::RestService> {
    DV_NEED(validation, http::ValidationService);
    DV_NEED(log, ProcessLogPort);
    return std::shared_ptr<http::RestService>(
        new http::RestService(*validation, *log),
        [validation, log](http::RestService* r) { delete r; });
  }));
  add(c.Provide<http::ValidationService>([](Container&) -> Made<http::ValidationService> {
    return std::make_shared<http::ValidationService>();
  }));
  add(c.Provide<procstat::Service>([](Container&) -> Made<procstat::Service> {
    procstat::ServiceOptions options;
    options.logError = [](const core::Context& ctx, const std::string& message) {
      logging::ProcessLogger().LogWithCtx(logging::Level::kError, ctx, message);
    };
    return std::shared_ptr<procstat::Service>(procstat::NewService(options));
  }));
  return err;
}

#undef DV_NEED

// The httpServer stop hook: stop accepting and wait for the running requests for the grace,
// then cancel those still running and wait for them to wind up until the hook's own limit.
void StopServer(http::Server& server, const core::Context& ctx,
                std::chrono::steady_clock::time_point graceEnds, std::chrono::seconds grace,
                const core::CancelFunc& cancelServe) {
  core::Error err;
  if (grace > std::chrono::seconds::zero()) {
    const auto left = std::max(graceEnds - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    auto [graceCtx, cancelGrace] = core::Context::WithTimeout(ctx, left);
    err = server.Shutdown(graceCtx);
    cancelGrace();
    if (err && !ctx.Done()) {
      logging::ProcessLogger().LogWithCtx(
          logging::Level::kWarning, ctx,
          textfmt::Sprintf("cmd - Run: requests still running after the shutdown grace of %v "
                           "are cancelled",
                           grace));
    }
  }
  cancelServe();
  if (!ctx.Done()) err = server.Shutdown(ctx);
  if (err) logging::ProcessLogger().LogWithCtx(logging::Level::kError, ctx, err.Text());
}

}  // namespace

core::Result<std::unique_ptr<Container>> MakeInjector(const config::ServiceConfig& cfg) {
  auto container = std::make_unique<Container>();
  if (core::Error err = Register(*container, cfg)) return core::Fail(err);
  if (core::Error err = ProvidePlatformClients(*container, cfg)) return core::Fail(err);
  return container;
}

std::chrono::seconds ShutdownGrace(const config::ServiceConfig& cfg) {
  return std::chrono::seconds(std::clamp<std::int64_t>(cfg.Http.ShutdownGrace, 0,
                                                       kMaxShutdownGrace.count()));
}

int Run(const config::ServiceConfig& cfg, const RunOptions& options) {
  // 1. The CPU line.
  std::printf("Running with %d CPUs\n", NumCpu());
  std::fflush(stdout);

  // 2. The container.
  auto made = MakeInjector(cfg);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  Container& container = **made;
  if (options.customize) options.customize(container);

  // 3-5. The "Run" span, the terminator and its logger; SIGHUP reopens the log file.
  auto [spanCtx, span] = tracing::GetTracer("cmd").Start(core::Context::Background(), "Run");
  Terminator terminator(spanCtx, {SIGINT, SIGTERM});
  terminator.SetLogger(logging::ProcessLogger().Dup());
  HangupWatcher hangup;

  // Requests run under the serve context, not the run context: a stop lets them go on for
  // the grace (http.shutdown_grace) and cancels them only then. Without a grace they are
  // cancelled the moment the stop begins.
  const std::chrono::seconds grace = ShutdownGrace(cfg);
  auto [serveCtx, cancelServe] = core::Context::WithCancel(spanCtx);

  // 6. The task group: its context is the run context.
  std::shared_ptr<http::Server> server;
  int status = 0;
  core::Error failure;
  {
    core::TaskGroup group(terminator.Context());
    const core::Context runCtx = group.Ctx();
    // The grace counts from the moment the stop begins (deregistration comes first).
    auto stopStartedAt = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    std::stop_callback onStopStart(runCtx.StopToken(), [stopStartedAt, grace,
                                                        cancel = cancelServe] {
      stopStartedAt->store(std::chrono::steady_clock::now().time_since_epoch().count());
      if (grace == std::chrono::seconds::zero()) cancel();
    });

    // 7. The HTTP server. The hook goes in before the task starts, so that a server that
    // fails at once still finds its hook in the stop sequence. Its limit leaves room for the
    // grace and for the requests to wind up once cancelled.
    server = GetFromDI<http::Server>(container);
    terminator.Register(2, "httpServer", kHttpStopLimit + grace,
                        [server, grace, stopStartedAt,
                         cancelServe = cancelServe](const core::Context& ctx) {
                          const std::chrono::steady_clock::time_point graceEnds(
                              std::chrono::steady_clock::duration(stopStartedAt->load()) + grace);
                          StopServer(*server, ctx, graceEnds, grace, cancelServe);
                          // Idle database sessions end once no request runs.
                          connector::CloseDatabaseSessions();
                        });
    group.Go([server, serveCtx = serveCtx](const core::Context& ctx) -> core::Error {
      core::Error err = server->Start(serveCtx);
      // Closed by the stop sequence: the planned end of serving.
      if (err.Is(http::ErrServerClosed())) {
        logging::ProcessLogger().LogWithCtx(logging::Level::kInfo, ctx, "HTTP server closed");
        return {};
      }
      logging::ProcessLogger().LogWithCtx(logging::Level::kError, ctx, err.Text());
      return core::Error::Wrap(err, "cmd startHttpServer Start failed");
    });

    // 8. The registration task (order 1) arrives with the platform client.
    if (options.registerService) options.registerService(runCtx, group, terminator, container);

    // 9. Wait for the stop and its hooks.
    if (core::Error err = terminator.Wait(runCtx, kStopLimit)) {
      logging::ProcessLogger().LogWithCtx(logging::Level::kFatal, runCtx,
                                          textfmt::Sprintf("cmd - Run Wait failed: %v", err));
      status = 1;  // reached only when the fatal level does not end the process itself
    }
    if (status == 0) failure = group.Wait();
  }
  cancelServe();
  // Only a stop asked for by a signal ends with 0: a task that failed (the port taken, the
  // registration given up) is a failure of the service, for its supervisor to see.
  if (failure) {
    logging::ProcessLogger().LogWithCtx(
        logging::Level::kError, spanCtx,
        textfmt::Sprintf("cmd - Run: the service stopped after a failure: %v", failure));
    status = 1;
  }
  span.End();

  // A handler that ignores its cancelled context must not hold the process: close the
  // connections, and leave the server behind if some thread still uses it.
  server->Close();
  for (int i = 0; i < 100 && server->OpenConnections() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (server->OpenConnections() > 0) {
    new std::shared_ptr<http::Server>(server);  // deliberately never released
  }
  return status;
}

}  // namespace app
