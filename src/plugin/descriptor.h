#pragma once
// The plugin's descriptor: which kind of data source it serves, how the platform shows it, and
// which connection and query fields it asks the user for (GET /api/v1/info).
#include <string>
#include <string_view>

#include "plugin/model.h"

namespace plugin {

// Names of the connection and query fields (FieldValue::Name).
inline constexpr std::string_view kFieldHost = "host";
inline constexpr std::string_view kFieldPort = "port";
inline constexpr std::string_view kFieldDatabase = "database";
inline constexpr std::string_view kFieldLogin = "login";
inline constexpr std::string_view kFieldPassword = "password";
inline constexpr std::string_view kFieldSql = "sql";
// Understood as a query field but not announced in the descriptor.
inline constexpr std::string_view kFieldTable = "table";

// The descriptor of the Vertica data source; `version` is the program version as it is.
InfoResponse VerticaInfo(std::string version);

}  // namespace plugin
