#pragma once
// The registration as the on-call sees it: discovery_registered (1 from a registration whose
// health check passed, or a heartbeat that was taken, until a deregistration or a heartbeat
// answered "not registered") and discovery_last_heartbeat_success_timestamp_seconds (Unix
// time of the last such success; 0 before the first). The discovery client is wrapped, so the
// registration and heartbeat logic stays as it is.
#include <memory>
#include <vector>

#include "metrics/registry.h"
#include "platform/discovery_client.h"

namespace app {

// `inner` with every call passed on, noting the outcomes for the gauges.
std::shared_ptr<discovery_client::Interface> MeasuredDiscoveryClient(
    std::shared_ptr<discovery_client::Interface> inner);

// The two gauges, for the service's registerer.
std::vector<std::shared_ptr<const metrics::Collector>> DiscoveryGauges();

}  // namespace app
