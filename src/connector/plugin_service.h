#pragma once
// The Vertica connection service: how a request's connection fields become a connection
// pool, how its query fields become the SQL text to run, and how result columns are
// classified by their database type name. Every request opens its own pool with Connect and
// gives it back with CloseConnect on every way out; the pool draws on the service's shared
// sessions (kept between requests when database.idle_timeout is above 0).
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "logging/system_logger.h"
#include "plugin/model.h"
#include "sql/pool.h"
#include "sql/session_pool.h"

namespace plugin_service {

using Fields = plugin::List<plugin::FieldValue>;

// How every database connection is made, from the service's database.* settings: TLS, the
// server's connection load balancing, and the time one node of a list in "host" may take.
// The defaults connect as a plain single-node client.
struct ConnectOptions {
  std::string tlsMode = "disable";  // disable, prefer, require, verify-ca, verify-full
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  bool loadBalance = false;
  std::chrono::seconds nodeConnectTimeout{5};
  // Sessions kept between requests (database.idle_timeout and the caps); the default keeps
  // none: every session ends with its request.
  sql::SessionPoolOptions sessions;

  // The driver options that carry these settings ("?tlsmode=...&..."), appended to the DSN
  // of a connection; empty when every setting is at its default.
  std::string DsnQuery() const;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // Accepts the absence of a pool (nullptr).
  virtual core::Error CloseConnect(const sql::Pool* pool) const = 0;
  // Waits at most 20 seconds for a login (see connector::ConnectWithin for every outcome); an
  // idle session of the same connection identity serves without one.
  virtual core::Result<sql::Pool> Connect(const core::Context& ctx,
                                          const Fields& connectFields) const = 0;
  // As Connect, but always a new login (its job is to prove the fields work now); the session
  // may stay for later requests afterwards.
  virtual core::Result<sql::Pool> ConnectFresh(const core::Context& ctx,
                                               const Fields& connectFields) const = 0;
  virtual plugin::ColumnType DetectBaseType(std::string_view typeName) const = 0;
  virtual bool ExcludeType(std::string_view typeName) const = 0;
  // vertica://login:password@host:port/database; never fails. The connection itself uses
  // this text with the driver options of the service's settings added.
  virtual std::string GetDSN(const Fields& connectFields) const = 0;
  // The query of the "sql" field, else SELECT * FROM the quoted "table" path, else "".
  virtual std::string PrepareSql(const Fields& queryFields) const = 0;
  // "(" sql ") t ".
  virtual std::string Subquery(std::string_view sql) const = 0;
};

class pluginService final : public Interface {
 public:
  // `sessions`: the shared sessions to draw on; null makes the service its own from
  // options.sessions.
  explicit pluginService(const logging::ContextLogger& log = logging::ProcessLogger(),
                         std::chrono::milliseconds connectTimeout = std::chrono::seconds(20),
                         ConnectOptions options = {},
                         std::shared_ptr<sql::SessionPool> sessions = nullptr);

  core::Error CloseConnect(const sql::Pool* pool) const override;
  core::Result<sql::Pool> Connect(const core::Context& ctx,
                                  const Fields& connectFields) const override;
  core::Result<sql::Pool> ConnectFresh(const core::Context& ctx,
                                       const Fields& connectFields) const override;
  const std::shared_ptr<sql::SessionPool>& Sessions() const { return sessions_; }
  plugin::ColumnType DetectBaseType(std::string_view typeName) const override;
  bool ExcludeType(std::string_view typeName) const override;
  std::string GetDSN(const Fields& connectFields) const override;
  std::string PrepareSql(const Fields& queryFields) const override;
  std::string Subquery(std::string_view sql) const override;

 private:
  const logging::ContextLogger& log_;
  std::chrono::milliseconds connectTimeout_;
  ConnectOptions options_;
  std::shared_ptr<sql::SessionPool> sessions_;
};

}  // namespace plugin_service
