/*
 * Ties each configuration key to a member of one record, fills that record at start and renders it
 * as text. Loading and the generic renderings share the key table from Settings(), while the
 * endpoint JSON is written by hand with its own key names. Initialize must finish before other
 * threads read the record, because its plain members are assigned without a lock; only DiscoveryID
 * is atomic.
 */
#include "config/service_config.h"

#include "json/writer.h"

namespace config {

// The entries point into this very record, so a table must not outlive it, and a copied record
// needs a table of its own. The key text serves both the file and the environment: "http.port" is
// also read from QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT.
std::vector<Setting> ServiceConfig::Settings() {
  return {
      {"DiscoveryID", &DiscoveryID},
      {"log.lvl", &Log.Lvl},
      {"log.path", &Log.Path},
      {"log.with_response", &Log.WithResponse},
      {"log.ship_queue_records", &Log.ShipQueueRecords},
      {"log.ship_queue_bytes", &Log.ShipQueueBytes},
      {"http.host", &Http.Host},
      {"http.port", &Http.Port},
      {"http.max_header_size", &Http.MaxHeaderSize},
      {"http.read_timeout", &Http.ReadTimeout},
      {"http.max_body_size", &Http.MaxBodySize},
      {"http.shutdown_grace", &Http.ShutdownGrace},
      {"http.header_timeout", &Http.HeaderTimeout},
      {"http.body_timeout", &Http.BodyTimeout},
      {"http.write_timeout", &Http.WriteTimeout},
      {"http.handler_wait_timeout", &Http.HandlerWaitTimeout},
      {"http.body_budget", &Http.BodyBudget},
      {"rabbit_mq.user", &RabbitMQ.User},
      {"rabbit_mq.password", &RabbitMQ.Password, /*secret=*/true},
      {"rabbit_mq.host", &RabbitMQ.Host},
      {"rabbit_mq.port", &RabbitMQ.Port},
      {"rabbit_mq.vhost", &RabbitMQ.VHost},
      {"path.tmp_storage", &Path.TmpStoragePath},
      {"module.back_url", &Module.BackUrl},
      {"discovery.url", &Discovery.Url},
      {"database.max_opened_connections", &Database.MaxOpenedConnections},
      {"database.max_idle_connections", &Database.MaxIdleConnections},
      {"database.tls_mode", &Database.TlsMode},
      {"database.tls_ca_file", &Database.TlsCaFile},
      {"database.tls_cert_file", &Database.TlsCertFile},
      {"database.tls_key_file", &Database.TlsKeyFile},
      {"database.load_balance", &Database.LoadBalance},
      {"database.node_connect_timeout", &Database.NodeConnectTimeout},
      {"database.idle_timeout", &Database.IdleTimeout},
      {"database.max_lifetime", &Database.MaxLifetime},
      {"database.max_idle_connections_total", &Database.MaxIdleConnectionsTotal},
      {"debug.skip_cert_verify", &Debug.SkipCertVerify},
  };
}

// The cast selects the non-const overload; without it this function would call itself without end.
std::vector<Setting> ServiceConfig::Settings() const {
  // The table holds writable pointers; rendering only reads through them.
  return const_cast<ServiceConfig*>(this)->Settings();
}

// The config:: qualifier is needed because the member's own name hides the free function.
std::string ServiceConfig::Marshal(std::string_view format) const {
  return config::Marshal(Settings(), EnvPrefix, format);
}

// This output does not consult the key table, so a new setting has to be added here as well to
// appear, and the `secret` flag has no effect on it. Key spelling varies by section (`Lvl`, but
// `max_header_size`), so a name cannot be derived from its neighbours.
void ServiceConfig::AppendEndpointJson(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("DiscoveryID");
  // Stays 0 until the registration task has stored an id.
  w.Uint(DiscoveryID.Load());
  w.Key("log");
  w.BeginObject();
  w.Key("Lvl");
  w.Uint(Log.Lvl);
  w.Key("Path");
  w.String(Log.Path);
  w.Key("WithResponse");
  w.Bool(Log.WithResponse);
  w.Key("ShipQueueRecords");
  w.Uint(Log.ShipQueueRecords);
  w.Key("ShipQueueBytes");
  w.Uint(Log.ShipQueueBytes);
  w.EndObject();
  w.Key("http");
  w.BeginObject();
  w.Key("host");
  w.String(Http.Host);
  w.Key("port");
  w.Uint(Http.Port);
  w.Key("max_header_size");
  w.Int(Http.MaxHeaderSize);
  w.Key("read_timeout");
  w.Int(Http.ReadTimeout);
  w.Key("max_body_size");
  w.Int(Http.MaxBodySize);
  w.Key("shutdown_grace");
  w.Int(Http.ShutdownGrace);
  w.Key("header_timeout");
  w.Int(Http.HeaderTimeout);
  w.Key("body_timeout");
  w.Int(Http.BodyTimeout);
  w.Key("write_timeout");
  w.Int(Http.WriteTimeout);
  w.Key("handler_wait_timeout");
  w.Int(Http.HandlerWaitTimeout);
  w.Key("body_budget");
  w.Int(Http.BodyBudget);
  w.EndObject();
  // The password is kept out simply by having no key written for it here.
  w.Key("RabbitMQ");
  w.BeginObject();
  w.Key("User");
  w.String(RabbitMQ.User);
  w.Key("Host");
  w.String(RabbitMQ.Host);
  w.Key("Port");
  // A string in the output, unlike the numeric http port, because the member holds text.
  w.String(RabbitMQ.Port);
  w.Key("VHost");
  w.String(RabbitMQ.VHost);
  w.EndObject();
  w.Key("Path");
  w.BeginObject();
  w.Key("TmpStoragePath");
  w.String(Path.TmpStoragePath);
  w.EndObject();
  w.Key("module");
  w.BeginObject();
  w.Key("back_url");
  w.String(Module.BackUrl);
  w.EndObject();
  w.Key("discovery");
  w.BeginObject();
  w.Key("url");
  w.String(Discovery.Url);
  w.EndObject();
  w.Key("Database");
  w.BeginObject();
  w.Key("MaxOpenedConnections");
  w.Int(Database.MaxOpenedConnections);
  w.Key("MaxIdleConnections");
  w.Int(Database.MaxIdleConnections);
  w.Key("TlsMode");
  w.String(Database.TlsMode);
  w.Key("TlsCaFile");
  w.String(Database.TlsCaFile);
  w.Key("TlsCertFile");
  w.String(Database.TlsCertFile);
  w.Key("TlsKeyFile");
  w.String(Database.TlsKeyFile);
  w.Key("LoadBalance");
  w.Bool(Database.LoadBalance);
  w.Key("NodeConnectTimeout");
  w.Int(Database.NodeConnectTimeout);
  w.Key("IdleTimeout");
  w.Int(Database.IdleTimeout);
  w.Key("MaxLifetime");
  w.Int(Database.MaxLifetime);
  w.Key("MaxIdleConnectionsTotal");
  w.Int(Database.MaxIdleConnectionsTotal);
  w.EndObject();
  w.Key("Debug");
  w.BeginObject();
  w.Key("SkipCertVerify");
  w.Bool(Debug.SkipCertVerify);
  w.EndObject();
  w.EndObject();
}

std::string ServiceConfig::EndpointJson() const {
  std::string out;
  AppendEndpointJson(out);
  return out;
}

std::string DefaultBackUrl() {
  return "http://" + std::string(ContainerHostName) + ":" + std::to_string(DefaultPort);
}

// The back URL is computed before any layer is read, so it follows DefaultPort and not a
// configured port: with http.port set to 7000 and module.back_url unset, it still ends in 6055.
ServiceConfig Defaults() {
  ServiceConfig cfg;
  cfg.Module.BackUrl = DefaultBackUrl();
  return cfg;
}

// When a conversion fails, `cfg` is left holding the defaults; when one of the later checks fails,
// it already holds the loaded values, the rejected one included.
core::Error Initialize(ServiceConfig& cfg, std::string_view path, const LoadEnvironment& env) {
  // Has to come before Init, which overwrites only what the file or environment provides. The
  // assignment works in place, so references to `cfg` stay valid, but it also resets DiscoveryID
  // to 0.
  cfg = Defaults();
  if (path.empty()) path = DefaultConfigPath;
  const auto settings = cfg.Settings();
  if (core::Error err = Init(path, settings, EnvPrefix, env)) {
    return core::Error::Wrap(err, "tools ConfigEmbedding Init Unmarshal failed");
  }
  // Both ends are accepted: 0 and 20 pass, -1 and 21 stop the start.
  if (cfg.Http.ShutdownGrace < 0 || cfg.Http.ShutdownGrace > kMaxShutdownGraceSeconds) {
    return core::Error::New("http.shutdown_grace: " + std::to_string(cfg.Http.ShutdownGrace) +
                            " is not a number of seconds from 0 to " +
                            std::to_string(kMaxShutdownGraceSeconds) +
                            " (the whole stop must fit in 30 s)");
  }
  return ValidateDatabase(cfg.Database);
}

// The first call builds the record, and the language makes that safe between threads. Until
// Initialize runs, callers see the plain defaults.
ServiceConfig& Global() {
  static ServiceConfig* cfg = new ServiceConfig(Defaults());  // never destroyed: read at exit
  return *cfg;
}

core::Error Initialize(std::string_view path) {
  return Initialize(Global(), path, LoadEnvironment::Process());
}

}  // namespace config
