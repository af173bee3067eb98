#pragma once
// ServiceConfig: the process-wide configuration record, filled once at start from defaults,
// a file and the environment (see embedding.h), read-only afterwards except DiscoveryID,
// which the registration task stores atomically.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedding.h"
#include "core/error.h"

namespace config {

inline constexpr std::string_view DefaultConfigPath =
    "/etc/quarrendel/platform/plugins/database-vertica/config.json";
inline constexpr std::string_view EnvPrefix = "quarrendel_plugin_vertica";
inline constexpr std::string_view ServiceName = "database-vertica";
inline constexpr std::string_view ServiceDisplayName = "Vertica";
inline constexpr std::string_view ServiceType = "plugin_sql";
inline constexpr std::string_view ConnectorKey = "database_vertica";
inline constexpr std::uint32_t DefaultPort = 6055;
inline constexpr std::string_view DefaultLogPath = "/tmp/platform/database-vertica.log";
// The name under which a container reaches the machine that runs it.
inline constexpr std::string_view ContainerHostName = "host.docker.internal";

struct LogSection {
  std::uint32_t Lvl = 4;
  std::string Path{DefaultLogPath};
  bool WithResponse = false;
  // Bounds of the queue where log records wait for the message bus (0: the default).
  std::uint32_t ShipQueueRecords = 10000;
  std::uint32_t ShipQueueBytes = 16u << 20;  // 16 MiB
};
struct HttpSection {
  std::string Host = "0.0.0.0";
  std::uint32_t Port = DefaultPort;
  std::int64_t MaxHeaderSize = 0;  // mebibytes; 0 means the server's default
  std::int64_t ReadTimeout = 0;    // seconds; 0 means none
  std::int64_t MaxBodySize = 0;    // mebibytes; 0 means the server's default (8 MiB)
  // Seconds that running requests may go on after a stop was asked for; 0 cancels them at once.
  std::int64_t ShutdownGrace = 0;
  // Deadlines in seconds (0 or less: 60): the whole head, a pause in a body, a pause in
  // taking an answer.
  std::int64_t HeaderTimeout = 60;
  std::int64_t BodyTimeout = 60;
  std::int64_t WriteTimeout = 60;
  // Seconds a whole request may wait for a handler thread before 503 (0 or less: 5).
  std::int64_t HandlerWaitTimeout = 5;
  // Mebibytes of request bodies buffered at once; 0: 256 or a quarter of memory if less.
  std::int64_t BodyBudget = 0;
};
// The longest shutdown grace: deregistration and the requests' wind-up need the rest of the
// stop's 30 s. A larger value stops the start.
inline constexpr std::int64_t kMaxShutdownGraceSeconds = 20;
struct RabbitMQSection {
  std::string User = "guest";
  std::string Password = "mowlt";  // the stock broker password; set it per deployment
  std::string Host = "127.0.0.1";
  std::string Port = "5673";
  std::string VHost;
};
struct PathSection {
  std::string TmpStoragePath;
};
struct ModuleSection {
  std::string BackUrl;  // computed by Defaults() from DefaultPort
};
struct DiscoverySection {
  std::string Url = "http://127.0.0.1:6111";
};
// The allowed values of database.tls_mode, weakest first.
inline constexpr std::string_view TlsModes[] = {"disable", "prefer", "require", "verify-ca",
                                                "verify-full"};
struct DatabaseSection {
  std::int64_t MaxOpenedConnections = 10;
  std::int64_t MaxIdleConnections = 10;
  std::string TlsMode = "disable";
  std::string TlsCaFile;    // PEM file of trusted CAs; the system's roots when empty
  std::string TlsCertFile;  // client certificate (PEM), for servers that ask for one
  std::string TlsKeyFile;   // its private key (PEM); only the path is ever shown
  bool LoadBalance = false;
  std::int64_t NodeConnectTimeout = 5;  // seconds per node of a list in "host"
  std::int64_t IdleTimeout = 0;  // seconds a session waits idle for the next request; 0: none kept
  std::int64_t MaxLifetime = 1800;  // seconds a session may live before it is closed, not reused
  std::int64_t MaxIdleConnectionsTotal = 256;  // idle sessions over all identities
};
struct DebugSection {
  bool SkipCertVerify = false;
};

struct ServiceConfig {
  AtomicU64 DiscoveryID;  // Load()/Store(): written by the registration task
  LogSection Log;
  HttpSection Http;
  RabbitMQSection RabbitMQ;
  PathSection Path;
  ModuleSection Module;
  DiscoverySection Discovery;
  DatabaseSection Database;
  DebugSection Debug;

  // The key table: "log.lvl" -> Log.Lvl and so on; the password is marked secret.
  std::vector<Setting> Settings();
  std::vector<Setting> Settings() const;  // for rendering only: members are not written

  // "env", "yaml" or anything else (indented JSON); the password never appears.
  std::string Marshal(std::string_view format) const;
  // The compact JSON body of the configuration endpoint, members in record order.
  std::string EndpointJson() const;
  void AppendEndpointJson(std::string& out) const;
};

// "http://host.docker.internal:6055".
std::string DefaultBackUrl();
// Every default of the table, back_url included.
ServiceConfig Defaults();

// Defaults, then `path` (DefaultConfigPath when empty), then the environment, into `cfg`.
// A value of the wrong type fails with "tools ConfigEmbedding Init Unmarshal failed: <cause>";
// the caller writes it to standard error and exits with status 1.
core::Error Initialize(ServiceConfig& cfg, std::string_view path, const LoadEnvironment& env);

// The database settings that the type alone does not check: the TLS mode text, a positive node
// time-out, and CA, certificate and key files that can be read and parsed (the key must belong
// to the certificate). An error names the key; the caller stops the start with it.
core::Error ValidateDatabase(const DatabaseSection& db);

// The process-wide record and its loader over the real environment and standard error.
ServiceConfig& Global();
core::Error Initialize(std::string_view path);

}  // namespace config
