#pragma once
// The registration task of the `run` command.
#include <cstdint>

#include "app/container.h"
#include "core/error.h"
#include "app/terminator.h"
#include "core/context.h"
#include "core/task_group.h"

namespace cmd {

// Starts the group task that registers the service with the discovery service (retrying
// until it succeeds or the run context ends), and registers the stop hook "serviceRegistry"
// (order 1, 10 s) that deregisters it first when the service stops.
void registerService(const core::Context& runCtx, core::TaskGroup& group, app::Terminator& terminator,
                     app::Container& container);

// After a successful registration with id `id`: connects to the message bus and switches the
// system logger to its shipping form (every record also sent to the log collector). A bus
// that cannot be dialled is the error returned (also written to standard error and to the log
// at error level); a stop during the dial returns no error.
core::Error switchLoggerToShipping(const core::Context& runCtx, app::Container& container, std::uint64_t id);

}  // namespace cmd
