#pragma once
// Opening a connection pool for a DSN within a time limit. The attempt (open, then ping) runs
// on a thread of its own; when the caller stops waiting (time limit or cancelled request) the
// attempt is cancelled too, and a pool that still arrives is closed, never handed to anyone.
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "logging/system_logger.h"
#include "sql/pool.h"

namespace connector {

inline constexpr std::string_view kDriverName = "vertica";
inline constexpr std::chrono::seconds kConnectTimeout{20};
// The text of the failure when no outcome arrived within the limit.
inline constexpr std::string_view kConnectTimeoutText = "bad credentials or connect timeout";

// Outcomes:
//   pool opened and ping answered        -> the pool
//   no driver under kDriverName          -> "bad request" service error "bad credentials"
//   ping failed (login, database, network) -> "bad request" service error "connect failed"
//     (both wrapped "connection_service connService Connect Open failed")
//   nothing within `limit`               -> the plain error kConnectTimeoutText
//   `ctx` ended first                    -> ctx.Err()
core::Result<sql::Pool> ConnectWithin(const core::Context& ctx, std::string dsn,
                                      std::chrono::milliseconds limit,
                                      const logging::ContextLogger& log);

}  // namespace connector
