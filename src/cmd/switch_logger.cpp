// The last step of the registration task. The message bus connection is not wired yet: the
// records stay in the local log (file and console), already carrying the instance id.
#include "cmd/registration.h"
#include "logging/system_logger.h"

namespace cmd {

void switchLoggerToShipping(const core::Context& runCtx, app::Container& container, std::uint64_t id) {
  (void)container;
  logging::ProcessLogger().InfofWithCtx(runCtx, "log shipping is not connected: records of instance %d stay local",
                                        id);
}

}  // namespace cmd
