/*
 * Implements the connector's service: it turns connection fields into a DSN, opens and closes
 * pools, sorts type names and prepares query text. Connect and ConnectFresh follow one path,
 * GetDSN plus the option query handed to ConnectWithin, and differ only in whether an idle session
 * may be used. Both draw on the session pool held by the service, so requests share sessions.
 */
#include "connector/plugin_service.h"

#include <unordered_map>
#include <unordered_set>

#include "connector/connect.h"
#include "connector/session_metrics.h"
#include "connector/statements.h"
#include "connector/text.h"
#include "plugin/descriptor.h"

namespace plugin_service {

namespace {

using plugin::ColumnType;

// Filled on first use, read-only afterwards; lookups are exact (no trimming, no case folding).
const std::unordered_map<std::string_view, ColumnType>& BaseTypes() {
  static const std::unordered_map<std::string_view, ColumnType> table = {
      {"INT", ColumnType::ColumnTypeNumber},        {"FLOAT", ColumnType::ColumnTypeNumber},
      {"NUMERIC", ColumnType::ColumnTypeNumber},    {"INTERVAL", ColumnType::ColumnTypeNumber},
      {"INT8", ColumnType::ColumnTypeNumber},       {"FLOAT8", ColumnType::ColumnTypeNumber},
      {"DATE", ColumnType::ColumnTypeDate},         {"TIMESTAMP", ColumnType::ColumnTypeDate},
      {"TIMESTAMPTZ", ColumnType::ColumnTypeDate},  {"TIME", ColumnType::ColumnTypeDate},
      {"TIMETZ", ColumnType::ColumnTypeDate},       {"BOOL", ColumnType::ColumnTypeBoolean},
  };
  return table;
}

const std::unordered_set<std::string_view>& ExcludedTypes() {
  // The lookup is exact, so the mix of cases matters: "geometry" is excluded but "GEOMETRY" is
  // not.
  static const std::unordered_set<std::string_view> set = {"BINARY", "VARBINARY",
                                                           "LONG VARBINARY", "geometry",
                                                           "geography"};
  return set;
}

}  // namespace

// Without a session pool from the caller the service makes its own. That pool is built from
// options_ because the parameter has already been moved from, so options_ must stay declared
// before sessions_.
pluginService::pluginService(const logging::ContextLogger& log,
                             std::chrono::milliseconds connectTimeout, ConnectOptions options,
                             std::shared_ptr<sql::SessionPool> sessions)
    : log_(log),
      connectTimeout_(connectTimeout),
      options_(std::move(options)),
      sessions_(sessions ? std::move(sessions)
                         : std::make_shared<sql::SessionPool>(options_.sessions,
                                                              connector::SessionMetrics())) {}

// A null pool counts as already closed and gives no error.
core::Error pluginService::CloseConnect(const sql::Pool* pool) const {
  if (pool == nullptr) return {};
  if (auto closed = pool->Close(); !closed) {
    return core::Error::Wrap(closed.error(), "module_service moduleService CloseConnect Close failed");
  }
  return {};
}

core::Result<sql::Pool> pluginService::Connect(const core::Context& ctx,
                                               const Fields& connectFields) const {
  return connector::ConnectWithin(ctx, GetDSN(connectFields) + options_.DsnQuery(),
                                  connectTimeout_, log_, sessions_, false);
}

core::Result<sql::Pool> pluginService::ConnectFresh(const core::Context& ctx,
                                                    const Fields& connectFields) const {
  return connector::ConnectWithin(ctx, GetDSN(connectFields) + options_.DsnQuery(),
                                  connectTimeout_, log_, sessions_, true);
}

// Writes only settings that differ from the defaults, so a default configuration adds nothing to
// the DSN. With tlsMode "require" and load balancing on, the result is
// "?tlsmode=require&connection_load_balance=1".
std::string ConnectOptions::DsnQuery() const {
  using connector::QueryEscape;
  std::string query;
  auto add = [&](std::string_view key, std::string_view value) {
    // The first pair opens the query with "?", later ones join with "&"; this works only because
    // GetDSN adds no query of its own.
    query += query.empty() ? "?" : "&";
    query += key;
    query += "=";
    query += QueryEscape(value);
  };
  if (tlsMode != "disable") add("tlsmode", tlsMode);
  if (!tlsCaFile.empty()) add("tls_ca_file", tlsCaFile);
  if (!tlsCertFile.empty()) add("tls_cert_file", tlsCertFile);
  if (!tlsKeyFile.empty()) add("tls_key_file", tlsKeyFile);
  if (loadBalance) add("connection_load_balance", "1");
  // Five seconds is taken as the default and left out; a value of 8 adds "node_connect_timeout=8".
  if (nodeConnectTimeout != std::chrono::seconds(5)) {
    add("node_connect_timeout", std::to_string(nodeConnectTimeout.count()));
  }
  return query;
}

ColumnType pluginService::DetectBaseType(std::string_view typeName) const {
  const auto& table = BaseTypes();
  auto found = table.find(typeName);
  // A name missing from the table is treated as a string, which covers "VARCHAR" and also "int",
  // since case counts.
  return found == table.end() ? ColumnType::ColumnTypeString : found->second;
}

bool pluginService::ExcludeType(std::string_view typeName) const {
  return ExcludedTypes().contains(typeName);
}

// Login, password and database are escaped so that characters such as "@" or "/" in them cannot be
// read as separators of the DSN.
std::string pluginService::GetDSN(const Fields& connectFields) const {
  using connector::QueryEscape;
  using connector::TrimSpace;
  auto field = [&](std::string_view name) {
    // Spaces around every field are dropped, the password's included. The result is a view, so it
    // must not outlive the text it was cut from.
    return TrimSpace(plugin::FieldByName(connectFields, name));
  };
  std::string_view host = field(plugin::kFieldHost);
  std::string_view port = field(plugin::kFieldPort);
  // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 5433 becomes "[::1]:5433", while "db" becomes "db:5433".
  std::string address = host.find(':') != std::string_view::npos
                            ? "[" + std::string(host) + "]:" + std::string(port)
                            : std::string(host) + ":" + std::string(port);
  return "vertica://" + QueryEscape(field(plugin::kFieldLogin)) + ":" +
         QueryEscape(field(plugin::kFieldPassword)) + "@" + address + "/" +
         QueryEscape(field(plugin::kFieldDatabase));
}

std::string pluginService::PrepareSql(const Fields& queryFields) const {
  return connector::PrepareSqlText(plugin::FieldByName(queryFields, plugin::kFieldSql),
                                   plugin::FieldByName(queryFields, plugin::kFieldTable));
}

std::string pluginService::Subquery(std::string_view sql) const {
  return connector::Subquery(sql);
}

}  // namespace plugin_service
