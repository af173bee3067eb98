#pragma once
// Pool: the connections of one DSN, made on demand and reused while idle. Rows: one streamed
// result, holding its connection until it is closed. Safe to use from several threads at once;
// each Rows belongs to one thread. A pool may draw on the process's shared sessions
// (session_pool.h): then it takes its sessions from there and gives them back when closed.
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "sql/driver.h"
#include "sql/server_error.h"
#include "sql/session_pool.h"
#include "sql/value.h"

namespace sql {

struct PoolOptions {
  // Idle connections kept for reuse; further ones are closed when given back. 0 keeps none.
  std::size_t MaxIdle = 2;
  // The process's sessions: taken from there (an idle one of the same identity, or a slot
  // under the identity's cap) and given back there when the pool is done with them. Null: the
  // pool's own connections, closed with it.
  std::shared_ptr<SessionPool> Sessions;
  // A request's pool: at most one login. A statement that finds the pool's sessions busy takes
  // an idle shared one or waits for one of the pool's own; it never logs in again, and never
  // waits at the shared cap while the pool holds a session (so the cap cannot deadlock).
  bool OneLogin = false;
  // Each login within this long (0: the caller's context alone bounds it).
  std::chrono::milliseconds LoginLimit{0};
};

class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();  // closes

  const std::vector<Column>& Columns() const;
  // Advances to the next row. false at the end of the result or on failure (see Err).
  bool Next();
  // The value of a column of the current row, decoded by its database type.
  core::Result<Value> Get(std::size_t column) const;
  // Every value of the current row, in column order.
  core::Result<std::vector<Value>> Values() const;
  // The column's text as received; nullopt for NULL. Valid until the next call to Next.
  std::optional<std::string_view> Raw(std::size_t column) const;
  // The failure that ended the iteration, or the empty error.
  const core::Error& Err() const { return err_; }
  // Gives the connection back (or discards it when its state is unknown).
  void Close();

 private:
  friend class Pool;
  struct Lease;
  Rows(std::unique_ptr<Lease> lease, std::unique_ptr<driver::Rows> rows);
  std::unique_ptr<Lease> lease_;
  std::unique_ptr<driver::Rows> rows_;
  core::Error err_;
  bool ended_ = false;  // Next has answered the end (or a failure)
};

class Pool {
 public:
  // Finds the driver; does not touch the network. Fails only for an unknown driver name.
  static core::Result<Pool> Open(std::string_view driverName, std::string dsn,
                                 PoolOptions options = {});

  // Makes sure a connection can be made (or an idle one still answers).
  core::Result<void> Ping(const core::Context& ctx) const;
  // With shared sessions, readies the pool's first session without a round trip: an idle one
  // of the identity (true), unless `freshLogin`, or else the right to open one, waited for at
  // the identity's cap until `ctx` ends; the next Ping or Query logs in with it (false).
  // Without shared sessions: false at once.
  core::Result<bool> Reserve(const core::Context& ctx, bool freshLogin) const;
  // Adds an idle shared session of the identity to the pool's own, when one is there now: no
  // login, no wait. Whether it did (so that two statements can run side by side).
  bool TakeIdle(const core::Context& ctx) const;
  // Runs a statement; with arguments its "?" placeholders are bound by the server, never
  // spliced into the text.
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           std::span<const Value> args = {}) const;
  core::Result<Rows> Query(const core::Context& ctx, std::string_view sql,
                           std::initializer_list<Value> args) const {
    return Query(ctx, sql, std::span<const Value>(args.begin(), args.size()));
  }
  // The first column of the first row; fails with "sql: no rows in result set" when empty.
  core::Result<Value> QueryValue(const core::Context& ctx, std::string_view sql,
                                 std::span<const Value> args = {}) const;
  core::Result<Value> QueryValue(const core::Context& ctx, std::string_view sql,
                                 std::initializer_list<Value> args) const {
    return QueryValue(ctx, sql, std::span<const Value>(args.begin(), args.size()));
  }

  // Closes the idle connections now and the busy ones when their rows are closed; later calls
  // fail with "sql: database is closed". Idempotent.
  core::Result<void> Close() const;

  // Connections currently open (idle and busy); for tests and metrics.
  std::size_t OpenConnections() const;

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace sql
