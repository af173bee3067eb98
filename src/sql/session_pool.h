#pragma once
// SessionPool: the database sessions of the whole process, kept open between requests. A
// session is filed under its identity, a keyed hash of the driver name and the whole DSN
// (hosts, port, database, login, password, every option), so two requests share sessions only
// when everything that reaches the server is equal; the DSN itself, password included, is
// never kept here. Request pools (sql::Pool with PoolOptions::Sessions) take sessions out and
// give them back; see pool.h.
//
// With reuse off (idle time-out 0) the pool only counts: every session is closed when its
// request gives it back, and no cap applies. With reuse on, per identity at most
// `maxIdlePerIdentity` sessions wait idle and at most `maxOpenPerIdentity` are open at once (a
// taker waits for one until its context ends); over all identities at most `maxIdleTotal` wait
// idle, the least recently used closed first. A timer closes idle sessions past the idle
// time-out and sessions past their lifetime; Close ends them all (Terminate) at stop.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/result.h"
#include "sql/driver.h"

using EVP_MAC_CTX = struct evp_mac_ctx_st;

namespace sql {

struct SessionPoolOptions {
  // How long a session waits idle for the next request of its identity; 0: no session outlives
  // its request.
  std::chrono::seconds idleTimeout{0};
  std::int64_t maxIdlePerIdentity = 10;  // <= 0: none kept
  std::int64_t maxOpenPerIdentity = 10;  // <= 0: no cap
  // A session older than this is closed instead of reused; <= 0: no limit.
  std::chrono::seconds maxLifetime{1800};
  std::int64_t maxIdleTotal = 256;  // over all identities; <= 0: none kept

  bool Reuse() const {
    return idleTimeout.count() > 0 && maxIdlePerIdentity > 0 && maxIdleTotal > 0;
  }
};

// What the pool reports, for metrics. Called with the pool's lock held: keep them short.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual void Opened() {}  // a login succeeded
  virtual void Reused() {}  // an idle session was handed to a request
  virtual void Waited(std::chrono::nanoseconds) {}  // a wait at the per-identity cap ended
  virtual void Counts(std::size_t /*idle*/, std::size_t /*inUse*/) {}
  // A login failed (not counted when the caller's context had ended).
  virtual void ConnectFailed(const core::Error&) {}
};

class SessionPool {
 public:
  explicit SessionPool(SessionPoolOptions options, std::shared_ptr<SessionEvents> events = nullptr);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  const SessionPoolOptions& Options() const { return options_; }
  SessionEvents& Events() const { return *events_; }

  // HMAC-SHA-256, under a key drawn when the pool was made, of the driver name and the DSN.
  std::string Identity(std::string_view driverName, std::string_view dsn) const;

  struct Session {
    std::unique_ptr<driver::Conn> conn;
    core::Clock::time_point opened;
  };
  // An idle session handed over, or (no session) the right to open one.
  struct Taken {
    std::optional<Session> idle;
  };
  enum class Wait { kAtCap, kNever, kIdleOnly };
  // An idle session of the identity (when `allowIdle`; one the server closed while idle, or
  // past its lifetime, is closed and passed over) or a slot to open one. At the identity's cap:
  // with kAtCap waits until a session is given back or `ctx` ends; with kNever answers nullopt.
  // kIdleOnly: an idle session or nullopt, never a slot.
  // A taker that wants a slot while idle sessions fill the cap closes one of those.
  core::Result<std::optional<Taken>> Take(const core::Context& ctx, const std::string& identity,
                                          bool allowIdle, Wait wait);
  // Gives a session back: kept idle when `clean` and reuse is on and the caps allow, else
  // closed. Its slot is free afterwards either way.
  void Give(const std::string& identity, Session session, bool clean);
  // Frees a slot whose session was never made (a failed login).
  void ReleaseSlot(const std::string& identity);

  // Closes every idle session now (a polite Terminate); a session given back later is closed
  // too, and takers fail with "sql: database sessions are closed". Idempotent.
  void Close();

  std::size_t Idle() const;
  std::size_t InUse() const;  // handed out (or being opened)
  std::size_t Waiting() const;  // takers waiting at a cap

 private:
  struct IdleSession {
    std::string identity;
    Session session;
    core::Clock::time_point since;
  };
  // The sessions of one identity, and the takers waiting at its cap. Kept while any session
  // is open or any taker waits (a waiter holds a reference to it).
  struct Bucket {
    std::int64_t open = 0;  // idle + in use
    std::int64_t idle = 0;
    int waiters = 0;
    std::uint64_t generation = 0;  // counts the changes a waiter may take
    std::condition_variable changed;
  };
  bool Expired(const Session& s, core::Clock::time_point now) const;
  // With the lock held: one session leaves; `idleToo` when it was counted idle.
  void ForgetLocked(const std::string& identity, bool idleToo);
  void ReportLocked();
  // One waiter of the bucket may go on (a session came back, or a slot came free).
  static void NotifyOneLocked(Bucket& bucket);
  void Sweep();

  SessionPoolOptions options_;
  std::shared_ptr<SessionEvents> events_;
  EVP_MAC_CTX* mac_ = nullptr;  // HMAC-SHA-256 under the pool's key, copied per identity

  mutable std::mutex mutex_;
  std::condition_variable timerWake_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  std::list<IdleSession> idle_;  // least recently used first
  std::size_t open_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  std::thread timer_;
};

}  // namespace sql
