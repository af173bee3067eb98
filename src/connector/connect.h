#pragma once
// Opening a request's connection pool for a DSN. The pool draws on the shared sessions: an idle
// session of the DSN's identity serves at once (no round trip); otherwise the request waits at
// the identity's cap (until its context ends) and then logs in within a time limit. The login
// (then a ping) runs on a thread of its own; when the caller stops waiting (time limit or
// cancelled request) the attempt is cancelled too, and a pool that still arrives is closed,
// never handed to anyone. The request's pool logs in at most once: every later statement of
// the request runs on that session (or on another idle shared one).
#include <chrono>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "logging/system_logger.h"
#include "sql/pool.h"
#include "sql/session_pool.h"

namespace connector {

inline constexpr std::string_view kDriverName = "vertica";
inline constexpr std::chrono::seconds kConnectTimeout{20};
// The text of the failure when no outcome arrived within the limit.
inline constexpr std::string_view kConnectTimeoutText = "bad credentials or connect timeout";

// Outcomes:
//   an idle shared session (unless `freshLogin`) -> the pool holding it
//   pool opened and ping answered        -> the pool
//   no driver under kDriverName          -> "bad request" service error "bad credentials"
//   ping failed (login, database, network) -> "bad request" service error "connect failed"
//     (both wrapped "connection_service connService Connect Open failed")
//   nothing within `limit`               -> the plain error kConnectTimeoutText
//   `ctx` ended first (also while waiting at the cap) -> ctx.Err()
core::Result<sql::Pool> ConnectWithin(const core::Context& ctx, std::string dsn,
                                      std::chrono::milliseconds limit,
                                      const logging::ContextLogger& log,
                                      std::shared_ptr<sql::SessionPool> sessions = nullptr,
                                      bool freshLogin = false);

// Reads the result of a column probe (no rows by its WHERE) to its end, so that its session
// may serve another request afterwards. A probe that yields a row anyway is left there: its
// session then serves this request only.
inline void EndProbe(sql::Rows& rows) { (void)rows.Next(); }

}  // namespace connector
