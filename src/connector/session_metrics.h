#pragma once
// The metrics of the database sessions, in the process's default registry (with the service
// label once the metrics factory is made): database_sessions{state="idle"|"in_use"},
// database_sessions_opened_total, database_sessions_reused_total,
// database_session_wait_seconds (waits at the per-identity cap) and
// database_connect_failures_total{cause} (refused, time-out, TLS, login, other).
#include <memory>
#include <string_view>

#include "core/error.h"
#include "sql/session_pool.h"

namespace connector {

// The events sink the session pool reports to; the families are registered on first use.
std::shared_ptr<sql::SessionEvents> SessionMetrics();

// The class of a failed login, as the failures counter labels it.
std::string_view ConnectFailureCause(const core::Error& err);
void CountConnectFailure(std::string_view cause);

}  // namespace connector
