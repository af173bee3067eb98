#include "sql/pool.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <tuple>
#include <utility>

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

// One connection in a pool's hands, with what decides whether it may serve another request.
struct Held {
  std::unique_ptr<driver::Conn> conn;
  core::Clock::time_point opened;
  bool fromIdle = false;    // taken from an idle list (the pool's own or the shared one)
  bool fromShared = false;  // an idle shared session: its first statement may meet a dead socket
  int statements = 0;
  bool tainted = false;     // a result was left before its end: never to another request
};

struct Pool::State {
  std::shared_ptr<driver::Driver> driver;
  std::string dsn;
  PoolOptions options;
  std::string identity;  // in options.Sessions; empty without

  // Guards the fields below only; never held while talking to a server.
  mutable std::mutex mutex;
  std::condition_variable released;  // a connection came back to `idle`
  std::vector<Held> idle;
  std::size_t open = 0;
  int reserved = 0;  // shared slots taken by Reserve and not used yet
  bool closed = false;

  // A new connection, the login bounded by LoginLimit. The slot bookkeeping is the caller's.
  core::Result<std::unique_ptr<driver::Conn>> Login(const core::Context& ctx) {
    core::Context loginCtx = ctx;
    core::CancelFunc cancel;
    if (options.LoginLimit.count() > 0) {
      std::tie(loginCtx, cancel) = core::Context::WithTimeout(ctx, options.LoginLimit);
    }
    auto conn = driver->Connect(loginCtx, dsn);
    if (cancel) cancel();
    if (options.Sessions) {
      if (conn) {
        options.Sessions->Events().Opened();
      } else if (!ctx.Done()) {
        options.Sessions->Events().ConnectFailed(conn.error());
      }
    }
    return conn;
  }

  // Logs in on a slot already counted in `open` (and in the shared pool); the slot is given
  // up when the login fails.
  core::Result<Held> LoginOnSlot(const core::Context& ctx) {
    auto conn = Login(ctx);
    if (!conn) {
      {
        std::lock_guard lock(mutex);
        --open;
      }
      if (options.Sessions) options.Sessions->ReleaseSlot(identity);
      released.notify_all();
      return core::Fail(conn.error());
    }
    return Held{std::move(*conn), core::Clock::now()};
  }

  // An idle connection when there is one (`allowIdle`), else a new one; see PoolOptions for
  // the rules of a pool that draws on shared sessions or may log in once.
  core::Result<Held> Acquire(const core::Context& ctx, bool allowIdle = true) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed) return core::Fail("sql: database is closed");
      if (ctx.Done()) return core::Fail(ctx.Err());
      if (allowIdle && !idle.empty()) {
        Held h = std::move(idle.back());
        idle.pop_back();
        h.fromIdle = true;
        return h;
      }
      if (reserved > 0) {
        --reserved;
        ++open;
        lock.unlock();
        return LoginOnSlot(ctx);
      }
      const bool holding = open > 0;
      if (!options.Sessions && (!holding || !options.OneLogin)) {
        ++open;  // counted before connecting so that Close sees it
        lock.unlock();
        return LoginOnSlot(ctx);
      }
      if (options.Sessions) {
        // Holding a session already: never wait at the shared cap (another request may hold
        // what this one waits for, and wait for what this one holds).
        bool mayLogin = !holding || !options.OneLogin;
        auto wait = !mayLogin ? SessionPool::Wait::kIdleOnly
                    : holding ? SessionPool::Wait::kNever
                              : SessionPool::Wait::kAtCap;
        ++open;  // provisionally: Close must see a connection on its way in
        lock.unlock();
        auto taken = options.Sessions->Take(ctx, identity, allowIdle || holding, wait);
        if (taken && *taken && (*taken)->idle) {
          Held h{std::move((*taken)->idle->conn), (*taken)->idle->opened, true, true};
          return h;
        }
        if (taken && *taken) return LoginOnSlot(ctx);
        lock.lock();
        --open;
        if (!taken) return core::Fail(taken.error());
        if (!holding) continue;
      }
      // Wait for one of the pool's own connections (or for the pool to hold none).
      std::size_t openBefore = open;
      lock.unlock();
      {
        std::stop_callback wake(ctx.StopToken(), [this] {
          std::lock_guard l(mutex);
          released.notify_all();
        });
        lock.lock();
        released.wait(lock, [&] {
          return closed || ctx.Done() || !idle.empty() || open < openBefore || reserved > 0;
        });
        lock.unlock();
      }
      lock.lock();
    }
  }

  void Release(Held h) {
    if (!h.conn) return;
    const bool reusable = h.conn->Reusable();
    {
      std::lock_guard lock(mutex);
      if (reusable && !closed && idle.size() < options.MaxIdle) {
        h.fromIdle = false;
        idle.push_back(std::move(h));
        released.notify_all();
        return;
      }
      --open;
    }
    released.notify_all();
    GiveUp(std::move(h));
  }

  // The connection leaves the pool: back to the shared sessions (when clean) or closed.
  void GiveUp(Held h) {
    if (options.Sessions) {
      bool clean = !h.tainted && h.conn->Clean();
      options.Sessions->Give(identity, SessionPool::Session{std::move(h.conn), h.opened}, clean);
      return;
    }
    h.conn->Close();
  }

  // The statement on a connection, once more on a new one when a shared session taken idle
  // turns out dead at its first statement (a network failure before any row, or the server's
  // word that it ended the session, which may arrive just after the check for a dead one).
  core::Result<std::unique_ptr<driver::Rows>> Run(const core::Context& ctx, Held& h,
                                                  std::string_view sql,
                                                  std::span<const Value> args) {
    const bool firstOnShared = h.fromShared && h.statements == 0;
    ++h.statements;
    auto rows = h.conn->Query(ctx, sql, args);
    if (rows || !firstOnShared || ctx.Done()) return rows;
    const ServerError* refused = rows.error().Find<ServerError>();
    if (refused != nullptr && refused->Severity != "FATAL" && refused->Severity != "PANIC") {
      return rows;  // the statement's own fault: the session lives on
    }
    // The slot stays this pool's: the dead session is closed and a new one opened on it.
    h.conn->Close();
    auto conn = Login(ctx);
    if (!conn) {
      h.conn.reset();
      {
        std::lock_guard lock(mutex);
        --open;
      }
      if (options.Sessions) options.Sessions->ReleaseSlot(identity);
      released.notify_all();
      return core::Fail(conn.error());
    }
    h = Held{std::move(*conn), core::Clock::now()};
    h.statements = 1;
    return h.conn->Query(ctx, sql, args);
  }
};

struct Rows::Lease {
  std::shared_ptr<Pool::State> pool;
  Held held;
  ~Lease() {
    if (held.conn) pool->Release(std::move(held));
  }
};

Rows::Rows(std::unique_ptr<Lease> lease, std::unique_ptr<driver::Rows> rows)
    : lease_(std::move(lease)), rows_(std::move(rows)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    lease_ = std::move(other.lease_);
    rows_ = std::move(other.rows_);
    err_ = std::move(other.err_);
    ended_ = other.ended_;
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
  if (!rows_ || err_) return false;
  core::Result<bool> more = rows_->Next();
  if (!more) {
    err_ = more.error();
    ended_ = true;
    return false;
  }
  if (!*more) ended_ = true;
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
    // Rows left before their end: the connection may go on serving this pool (the driver
    // reads a short rest or abandons it) but never another request. A statement without a
    // result (no columns) has no rows to leave.
    if (!ended_ && lease_ && !rows_->Columns().empty()) lease_->held.tainted = true;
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
  state->options = std::move(options);
  if (state->options.Sessions) state->identity = state->options.Sessions->Identity(driverName, state->dsn);
  return Pool(std::move(state));
}

core::Result<void> Pool::Ping(const core::Context& ctx) const {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto held = state_->Acquire(ctx);
  if (!held) return core::Fail(held.error());
  const bool reused = held->fromIdle;
  core::Result<void> r = held->conn->Ping(ctx);
  state_->Release(std::move(*held));
  // An idle connection the server has dropped meanwhile says nothing about the database:
  // ask again on a new one. Safe because a ping changes nothing.
  if (!r && reused && !r.error().Find<ServerError>() && !ctx.Done()) {
    held = state_->Acquire(ctx, false);
    if (!held) return core::Fail(held.error());
    r = held->conn->Ping(ctx);
    state_->Release(std::move(*held));
  }
  return r;
}

core::Result<bool> Pool::Reserve(const core::Context& ctx, bool freshLogin) const {
  State& st = *state_;
  if (!st.options.Sessions) return false;
  {
    std::lock_guard lock(st.mutex);
    if (st.closed) return core::Fail("sql: database is closed");
    if (st.open > 0 || st.reserved > 0) return !st.idle.empty();
  }
  auto taken = st.options.Sessions->Take(ctx, st.identity, !freshLogin, SessionPool::Wait::kAtCap);
  if (!taken) return core::Fail(taken.error());
  std::unique_lock lock(st.mutex);
  if (st.closed) {
    lock.unlock();
    if ((*taken)->idle) {
      st.options.Sessions->Give(st.identity, std::move(*(*taken)->idle), true);
    } else {
      st.options.Sessions->ReleaseSlot(st.identity);
    }
    return core::Fail("sql: database is closed");
  }
  if ((*taken)->idle) {
    ++st.open;
    st.idle.push_back(Held{std::move((*taken)->idle->conn), (*taken)->idle->opened, false, true});
    return true;
  }
  ++st.reserved;
  return false;
}

bool Pool::TakeIdle(const core::Context& ctx) const {
  State& st = *state_;
  if (!st.options.Sessions || ctx.Done()) return false;
  auto taken = st.options.Sessions->Take(ctx, st.identity, true, SessionPool::Wait::kIdleOnly);
  if (!taken || !*taken || !(*taken)->idle) return false;
  std::unique_lock lock(st.mutex);
  if (st.closed) {
    lock.unlock();
    st.options.Sessions->Give(st.identity, std::move(*(*taken)->idle), true);
    return false;
  }
  ++st.open;
  st.idle.push_back(Held{std::move((*taken)->idle->conn), (*taken)->idle->opened, false, true});
  lock.unlock();
  st.released.notify_all();
  return true;
}

core::Result<Rows> Pool::Query(const core::Context& ctx, std::string_view sql,
                               std::span<const Value> args) const {
  if (ctx.Done()) return core::Fail(ctx.Err());
  auto held = state_->Acquire(ctx);
  if (!held) return core::Fail(held.error());
  auto lease = std::make_unique<Rows::Lease>();
  lease->pool = state_;
  lease->held = std::move(*held);
  auto rows = state_->Run(ctx, lease->held, sql, args);
  if (!rows) return core::Fail(rows.error());  // the lease gives the connection back
  return Rows(std::move(lease), std::move(*rows));
}

core::Result<Value> Pool::QueryValue(const core::Context& ctx, std::string_view sql,
                                     std::span<const Value> args) const {
  auto rows = Query(ctx, sql, args);
  if (!rows) return core::Fail(rows.error());
  if (!rows->Next()) {
    if (rows->Err()) return core::Fail(rows->Err());
    return core::Fail("sql: no rows in result set");
  }
  if (rows->Columns().empty()) return core::Fail("sql: result has no columns");
  auto value = rows->Get(0);
  // Reading on to the end of a one-row result leaves its connection fit for another client;
  // a longer result is left there.
  if (value) (void)rows->Next();
  return value;
}

core::Result<void> Pool::Close() const {
  std::vector<Held> idle;
  int reserved = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    idle.swap(state_->idle);
    state_->open -= idle.size();
    reserved = std::exchange(state_->reserved, 0);
  }
  state_->released.notify_all();
  for (Held& h : idle) state_->GiveUp(std::move(h));
  for (; reserved > 0; --reserved) state_->options.Sessions->ReleaseSlot(state_->identity);
  return {};
}

std::size_t Pool::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

}  // namespace sql
