#pragma once
// The container's providers of the platform clients: the shared outbound HTTP client, the
// discovery client, the file storage client and the discovery (registration) service.
#include "app/container.h"
#include "config/service_config.h"
#include "core/error.h"

namespace app {

core::Error ProvidePlatformClients(Container& c, const config::ServiceConfig& cfg);

// The heartbeat paths of the platform's plugin services: a heartbeat answered 200 is not
// logged by the outbound client.
const std::vector<std::string>& PluginHeartbeatPaths();

}  // namespace app
