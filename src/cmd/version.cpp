/*
 * Sets the program version at start-up by decoding the connector table into a map and copying out
 * the version of this service's own row.
 */
#include "cmd/version.h"

#include <map>

#include "config/service_config.h"
#include "core/version.h"
#include "json/codec.h"

namespace cmd {
namespace {

struct Connector {
  std::string Version;
  std::string Port;  // not read: the service listens on http.port
  // The JSON codec finds the fields through this name and the member pointers below, so a new
  // field must be listed there too.
  static constexpr std::string_view kJsonName = "connector";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &Connector::Version),
                        json::Field("port", &Connector::Port));
  }
};

}  // namespace

core::Result<std::string> VersionFromTable(std::string_view tableJson, std::string_view key) {
  std::map<std::string, Connector> table;
  if (core::Error err = json::Unmarshal(tableJson, table)) return core::Fail(err);
  auto it = table.find(std::string(key));
  if (it == table.end()) {
    return core::Fail("cannot find key for plugin " + std::string(key) +
                      " in CONNECTORS.json file");
  }
  return it->second.Version;
}

core::Error InitVersion() {
  auto version = VersionFromTable(ConnectorTableJson(), config::ConnectorKey);
  // On failure the program version stays untouched and the error goes to the caller.
  if (!version) return version.error();
  core::SetProgramVersion(std::move(*version));
  return {};
}

}  // namespace cmd
