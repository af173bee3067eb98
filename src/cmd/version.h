#pragma once
// The program version, taken from the connector version table built into the binary
// (connectors.json: connector key -> {"version", "port"}).
#include <string>
#include <string_view>

#include "core/result.h"

namespace cmd {

// The built-in table as JSON text.
std::string_view ConnectorTableJson();

// The "version" of `key` in a table; fails with the decoding error or with
// "cannot find key for plugin <key> in CONNECTORS.json file".
core::Result<std::string> VersionFromTable(std::string_view tableJson, std::string_view key);

// Start-up step 1: sets core::ProgramVersion from the built-in table's own row.
core::Error InitVersion();

}  // namespace cmd
