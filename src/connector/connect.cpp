#include "connector/connect.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "connector/parse_error.h"
#include "connector/session_metrics.h"
#include "core/descriptors.h"
#include "http/service_error.h"

namespace connector {

namespace {

// What the attempt and the waiter share. The attempt may outlive the waiter.
struct Attempt {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the waiter gave up: a late pool is closed by the attempt
  bool timedOut = false;   // the login ran out of the time limit itself
  std::optional<sql::Pool> pool;
  core::Error failure;
};

void CloseQuietly(const core::Context& ctx, const sql::Pool& pool,
                  const logging::ContextLogger& log) {
  if (auto closed = pool.Close(); !closed) {
    log.ErrorfWithCtx(ctx, "plugin_service pluginService connect CloseConnect failed: %v",
                      closed.error().Text());
  }
}

// A refusal of the request, unless the service itself is short of descriptors: then 503,
// and a warning for the operator at most once a second however many requests meet it.
core::Error Answer(std::string message, const core::Error& cause, const core::Context& ctx,
                   const logging::ContextLogger& log) {
  if (!core::IsOutOfDescriptors(cause)) return http::BadRequestError(std::move(message), cause);
  static core::LogThrottle throttle;
  if (throttle.Allow()) {
    log.WarningfWithCtx(ctx, "connection_service connService Connect: %v", cause.Text());
  }
  return UnavailableIfOutOfDescriptors(cause);
}

void RunAttempt(const core::Context& ctx, sql::Pool opened,
                const std::shared_ptr<Attempt>& attempt, const logging::ContextLogger& log) {
  std::optional<sql::Pool> pool;
  core::Error failure;
  bool timedOut = false;
  if (auto pinged = opened.Ping(ctx); !pinged) {
    CloseQuietly(ctx, opened, log);
    // The attempt's own context has no deadline: one that passed is the login's time limit,
    // the same limit the waiter keeps, whichever of the two notices it first.
    timedOut = pinged.error().Is(core::ContextDeadlineExceeded());
    failure = Answer("connect failed", pinged.error(), ctx, log);
  } else {
    pool = std::move(opened);
  }

  std::unique_lock lock(attempt->mutex);
  if (attempt->abandoned) {
    lock.unlock();
    if (pool) CloseQuietly(ctx, *pool, log);
    return;
  }
  attempt->pool = std::move(pool);
  attempt->failure = std::move(failure);
  attempt->timedOut = timedOut;
  attempt->done = true;
  attempt->cv.notify_all();
}

}  // namespace

core::Result<sql::Pool> ConnectWithin(const core::Context& ctx, std::string dsn,
                                      std::chrono::milliseconds limit,
                                      const logging::ContextLogger& log,
                                      std::shared_ptr<sql::SessionPool> sessions,
                                      bool freshLogin) {
  sql::PoolOptions options;
  options.Sessions = std::move(sessions);
  options.OneLogin = true;
  options.LoginLimit = limit;
  auto opened = sql::Pool::Open(kDriverName, std::move(dsn), std::move(options));
  if (!opened) {
    return core::Fail(core::Error::Wrap(Answer("bad credentials", opened.error(), ctx, log),
                                        "connection_service connService Connect Open failed"));
  }
  // An idle session of the identity, or the right to log in (waited for at the cap with the
  // request's own context: the time limit below is the login's).
  auto reserved = opened->Reserve(ctx, freshLogin);
  if (!reserved) {
    CloseQuietly(ctx, *opened, log);
    if (ctx.Done()) return core::Fail(ctx.Err());
    return core::Fail(core::Error::Wrap(Answer("connect failed", reserved.error(), ctx, log),
                                        "connection_service connService Connect Open failed"));
  }
  if (*reserved) return std::move(*opened);
  // No time at all (a limit of zero): given up before any attempt, whatever the server's speed.
  if (limit <= std::chrono::milliseconds::zero()) {
    CloseQuietly(ctx, *opened, log);
    CountConnectFailure("time-out");
    return core::Fail(std::string(kConnectTimeoutText));
  }

  auto attempt = std::make_shared<Attempt>();
  // The attempt ends with the request, and also when the wait below gives up: an attempt
  // nobody waits for must not keep a socket and a thread (a silent server never answers).
  auto [attemptCtx, cancelAttempt] = core::Context::WithCancel(ctx);
  try {
    std::thread([attemptCtx, pool = std::move(*opened), attempt, &log]() mutable {
      RunAttempt(attemptCtx, std::move(pool), attempt, log);
    }).detach();
  } catch (const std::system_error& e) {
    cancelAttempt();
    return core::Fail(core::ErrorOfException("connection_service connService Connect thread", e));
  }

  auto deadline = core::Clock::now() + limit;
  bool gaveUp = false;
  {
    // Registered before the lock is taken and destroyed after it is released: the callback
    // takes the same lock.
    std::stop_callback onCancel(ctx.StopToken(), [attempt] {
      std::lock_guard wake(attempt->mutex);
      attempt->cv.notify_all();
    });
    std::unique_lock lock(attempt->mutex);
    attempt->cv.wait_until(lock, deadline, [&] { return attempt->done || ctx.Done(); });
    gaveUp = !attempt->done;
    attempt->abandoned = gaveUp;
  }
  if (gaveUp) {
    cancelAttempt();
    if (ctx.Done()) return core::Fail(ctx.Err());
    CountConnectFailure("time-out");
    return core::Fail(std::string(kConnectTimeoutText));
  }
  // The attempt has finished with the fields: they are the waiter's now. An attempt that
  // failed because the request was cancelled ends the wait with the cancellation, as when the
  // waiter sees the cancellation first.
  if (attempt->failure && ctx.Done()) return core::Fail(ctx.Err());
  if (attempt->timedOut) return core::Fail(std::string(kConnectTimeoutText));  // counted at the login
  if (attempt->failure) {
    return core::Fail(
        core::Error::Wrap(attempt->failure, "connection_service connService Connect Open failed"));
  }
  return std::move(*attempt->pool);
}

}  // namespace connector
