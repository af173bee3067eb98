/*
 * Lends driver connections to queries and takes them back. Pool::Query moves a connection from
 * State::Acquire into a Lease owned by the returned Rows; closing or destroying the Rows ends the
 * Lease, which passes the connection to State::Release. The Lease shares ownership of the state,
 * so Rows may outlive their Pool. The driver registry stands apart with its own mutex, and a
 * driver must be registered before Pool::Open looks it up.
 */
#include "sql/pool.h"

#include <map>
#include <mutex>

namespace sql {

namespace driver {

namespace {
struct Registry {
  std::mutex mutex;
  // std::less<> lets Lookup search by string_view without building a string.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};
// Built on first use, so drivers can register from static initialisers in whatever order these
// run.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}
}  // namespace

void Register(std::string name, std::shared_ptr<Driver> driver) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // Pools already open keep the replaced driver alive through their own shared_ptr.
  r.drivers[std::move(name)] = std::move(driver);
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

}  // namespace driver

struct Pool::State {
  std::shared_ptr<driver::Driver> driver;
  std::string dsn;
  PoolOptions options;

  // Guards the fields below only; never held while talking to a server.
  mutable std::mutex mutex;
  // Used from the back: the connection returned last is lent first.
  std::vector<std::unique_ptr<driver::Conn>> idle;
  // Counts idle and busy connections and those still being made. It is not a limit: when none is
  // idle, Acquire makes another.
  std::size_t open = 0;
  bool closed = false;

  // An idle connection when there is one (`reused` tells), else a new one.
  core::Result<std::unique_ptr<driver::Conn>> Acquire(const core::Context& ctx,
                                                      bool* reused = nullptr,
                                                      bool allowIdle = true) {
    if (reused) *reused = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return core::Fail("sql: database is closed");
      if (allowIdle && !idle.empty()) {
        std::unique_ptr<driver::Conn> conn = std::move(idle.back());
        idle.pop_back();
        if (reused) *reused = true;
        return conn;
      }
      ++open;  // counted before connecting so that Close sees it
    }
    auto conn = driver->Connect(ctx, dsn);
    if (!conn) {
      std::lock_guard lock(mutex);
      --open;
    }
    return conn;
  }

  void Release(std::unique_ptr<driver::Conn> conn) {
    if (!conn) return;
    if (conn->Reusable()) {
      std::lock_guard lock(mutex);
      // With MaxIdle 2, a third returned connection is closed. Checking `closed` here keeps a
      // connection that was busy during Pool::Close from being parked afterwards.
      if (!closed && idle.size() < options.MaxIdle) {
        idle.push_back(std::move(conn));
        return;
      }
    }
    conn->Close();
    // Destroyed before the count drops, so `open` never leaves out a connection that still exists.
    conn.reset();
    std::lock_guard lock(mutex);
    --open;
  }
};

// Ties a borrowed connection to its pool, so that every way out of a query gives it back.
struct Rows::Lease {
  std::shared_ptr<Pool::State> pool;
  std::unique_ptr<driver::Conn> conn;
  ~Lease() {
    if (conn) pool->Release(std::move(conn));
  }
};

Rows::Rows(std::unique_ptr<Lease> lease, std::unique_ptr<driver::Rows> rows)
    : lease_(std::move(lease)), rows_(std::move(rows)) {}
// The source is left with null pointers, so its destructor has nothing to close.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // The old result must stop first: assigning lease_ would otherwise give back a connection its
    // driver rows are still using.
    Close();
    lease_ = std::move(other.lease_);
    rows_ = std::move(other.rows_);
    err_ = std::move(other.err_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

const std::vector<Column>& Rows::Columns() const {
  // Static, so the returned reference stays valid.
  static const std::vector<Column> none;
  return rows_ ? rows_->Columns() : none;
}

bool Rows::Next() {
  // After a failure, further calls stay false and keep the first error.
  if (!rows_ || err_) return false;
  core::Result<bool> more = rows_->Next();
  if (!more) {
    err_ = more.error();
    return false;
  }
  return *more;
}

core::Result<Value> Rows::Get(std::size_t column) const {
  if (!rows_) return core::Fail("sql: Rows are closed");
  return rows_->Get(column);
}

core::Result<std::vector<Value>> Rows::Values() const {
  if (!rows_) return core::Fail("sql: Rows are closed");
  std::vector<Value> out;
  out.reserve(rows_->Columns().size());
  for (std::size_t i = 0; i < rows_->Columns().size(); ++i) {
    core::Result<Value> v = rows_->Get(i);
    if (!v) return core::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::string_view> Rows::Raw(std::size_t column) const {
  return rows_ ? rows_->Raw(column) : std::nullopt;
}

void Rows::Close() {
  if (rows_) {
    // Comes before the lease is released, because a connection still in mid-result is not
    // reusable. A second Close finds both pointers null.
    rows_->Close();
    rows_.reset();
  }
  lease_.reset();  // gives the connection back
}

core::Result<Pool> Pool::Open(std::string_view driverName, std::string dsn, PoolOptions options) {
  std::shared_ptr<driver::Driver> d = driver::Lookup(driverName);
  if (!d) {
    return core::Fail("sql: unknown driver \"" + std::string(driverName) +
                      "\" (forgotten import?)");
  }
  auto state = std::make_shared<State>();
  state->driver = std::move(d);
  state->dsn = std::move(dsn);
  state->options = options;
  return Pool(std::move(state));
}

core::Result<void> Pool::Ping(const core::Context& ctx) const {
  if (ctx.Done()) return core::Fail(ctx.Err());
  bool reused = false;
  auto conn = state_->Acquire(ctx, &reused);
  if (!conn) return core::Fail(conn.error());
  core::Result<void> r = (*conn)->Ping(ctx);
  // Given back even after a failed ping; Reusable decides whether it is kept or closed.
  state_->Release(std::move(*conn));
  // An idle connection the server has dropped meanwhile says nothing about the database:
  // ask again on a new one. Safe because a ping changes nothing.
  if (!r && reused && !r.error().Find<ServerError>() && !ctx.Done()) {
    // Idle connections are passed over here, since others may have been dropped as well.
    conn = state_->Acquire(ctx, nullptr, false);
    if (!conn) return core::Fail(conn.error());
    r = (*conn)->Ping(ctx);
    state_->Release(std::move(*conn));
  }
  return r;
}

core::Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql,
                               std::span<const Value> args) const {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto conn = state_->Acquire(ctx);
  if (!conn) return core::Fail(conn.error());
  auto lease = std::make_unique<Rows::Lease>();
  lease->pool = state_;
  // The lease owns the connection before the query runs, so the failure path below needs no
  // cleanup.
  lease->conn = std::move(*conn);
  auto rows = lease->conn->Query(ctx, sql, args);
  if (!rows) return core::Fail(rows.error());  // the lease gives the connection back
  return Rows(std::move(lease), std::move(*rows));
}

core::Result<Value> Pool::QueryValue(const core::Context& ctx, std::string_view sql,
                                     std::span<const Value> args) const {
  // Unread rows are dropped when this local closes on return.
  auto rows = Query(ctx, sql, args);
  if (!rows) return core::Fail(rows.error());
  if (!rows->Next()) {
    // Next returns false for both failure and end of result; Err tells them apart.
    if (rows->Err()) return core::Fail(rows->Err());
    return core::Fail("sql: no rows in result set");
  }
  if (rows->Columns().empty()) return core::Fail("sql: result has no columns");
  return rows->Get(0);
}

core::Result<void> Pool::Close() const {
  std::vector<std::unique_ptr<driver::Conn>> idle;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Taken out under the lock but closed without it, since closing talks to the server. A
    // repeated call finds the list empty.
    idle.swap(state_->idle);
  }
  for (auto& conn : idle) {
    conn->Close();
    conn.reset();
    std::lock_guard lock(state_->mutex);
    --state_->open;
  }
  return {};
}

std::size_t Pool::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace sql
