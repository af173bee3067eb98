#include "sql/session_pool.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stop_token>
#include <vector>

namespace sql {

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(250);

void CloseAll(std::vector<std::unique_ptr<driver::Conn>>& conns) {
  for (auto& c : conns) {
    if (c) c->Close();
  }
  conns.clear();
}

}  // namespace

SessionPool::SessionPool(SessionPoolOptions options, std::shared_ptr<SessionEvents> events)
    : options_(options), events_(events ? std::move(events) : std::make_shared<SessionEvents>()) {
  unsigned char key[32];
  if (RAND_bytes(key, sizeof key) != 1) {
    // No entropy source: a fixed key would let anyone who knows it compute identities.
    std::abort();
  }
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  mac_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
  EVP_MAC_free(hmac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_END};
  if (mac_ == nullptr || EVP_MAC_init(mac_, key, sizeof key, params) != 1) std::abort();
  OPENSSL_cleanse(key, sizeof key);
  if (options_.Reuse()) timer_ = std::thread([this] { Sweep(); });
}

SessionPool::~SessionPool() {
  Close();
  EVP_MAC_CTX_free(mac_);
}

std::string SessionPool::Identity(std::string_view driverName, std::string_view dsn) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // A copy of the keyed context made at start: no algorithm lookup per call.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(mac_);
  if (ctx == nullptr || EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(driverName.data()),
                                       driverName.size()) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("\n"), 1) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(dsn.data()), dsn.size()) != 1 ||
      EVP_MAC_final(ctx, mac, &len, sizeof mac) != 1) {
    std::abort();  // out of memory: no identity can be told apart
  }
  EVP_MAC_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

bool SessionPool::Expired(const Session& s, core::Clock::time_point now) const {
  return options_.maxLifetime.count() > 0 && now - s.opened >= options_.maxLifetime;
}

void SessionPool::ForgetLocked(const std::string& identity, bool idleToo) {
  auto it = buckets_.find(identity);
  if (it == buckets_.end()) return;
  --it->second.open;
  if (idleToo) --it->second.idle;
  --open_;
  NotifyOneLocked(it->second);
  if (it->second.open <= 0 && it->second.waiters == 0) buckets_.erase(it);
}

void SessionPool::NotifyOneLocked(Bucket& bucket) {
  ++bucket.generation;
  if (bucket.waiters > 0) bucket.changed.notify_one();
}

void SessionPool::ReportLocked() { events_->Counts(idle_.size(), open_ - idle_.size()); }

core::Result<std::optional<SessionPool::Taken>> SessionPool::Take(const core::Context& ctx,
                                                                  const std::string& identity,
                                                                  bool allowIdle, Wait wait) {
  const bool reuse = options_.Reuse();
  const std::int64_t cap = reuse ? options_.maxOpenPerIdentity : 0;
  std::optional<core::Clock::time_point> waitingSince;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_ || ctx.Done()) {
      if (auto it = buckets_.find(identity);
          it != buckets_.end() && it->second.open <= 0 && it->second.waiters == 0) {
        buckets_.erase(it);
      }
      if (closed_) return core::Fail("sql: database sessions are closed");
      return core::Fail(ctx.Err());
    }
    Bucket& bucket = buckets_[identity];
    // The most recently used idle session of the identity: older ones age out first. A taker
    // that needs no session (one that would run a second statement side by side) leaves it
    // to those waiting at the cap.
    if (allowIdle && bucket.idle > 0 && !(wait == Wait::kIdleOnly && bucket.waiters > 0)) {
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->identity != identity) continue;
        Session s = std::move(it->session);
        idle_.erase(std::next(it).base());
        --bucket.idle;  // still counted open: in use from now on
        ReportLocked();
        lock.unlock();
        if (!Expired(s, core::Clock::now()) && !s.conn->LostWhileIdle()) {
          if (waitingSince) events_->Waited(core::Clock::now() - *waitingSince);
          events_->Reused();
          return std::optional<Taken>(Taken{std::move(s)});
        }
        s.conn->Close();
        s.conn.reset();
        lock.lock();
        ForgetLocked(identity, false);
        ReportLocked();
        break;
      }
      continue;  // look again: the bucket may be gone, another idle one may be there
    }
    if (wait == Wait::kIdleOnly) {
      if (bucket.open <= 0 && bucket.waiters == 0) buckets_.erase(identity);
      return std::optional<Taken>();
    }
    if (cap <= 0 || bucket.open < cap) {
      ++bucket.open;
      ++open_;
      ReportLocked();
      if (waitingSince) events_->Waited(core::Clock::now() - *waitingSince);
      return std::optional<Taken>(Taken{});
    }
    if (!allowIdle && bucket.idle > 0) {
      // A fresh login wanted while idle sessions fill the cap: the oldest of them makes room.
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->identity != identity) continue;
        std::unique_ptr<driver::Conn> conn = std::move(it->session.conn);
        idle_.erase(it);
        --bucket.idle;  // its slot passes to the taker
        ReportLocked();
        lock.unlock();
        conn->Close();
        if (waitingSince) events_->Waited(core::Clock::now() - *waitingSince);
        return std::optional<Taken>(Taken{});
      }
    }
    if (wait == Wait::kNever) {
      if (bucket.open <= 0 && bucket.waiters == 0) buckets_.erase(identity);
      return std::optional<Taken>();
    }
    if (!waitingSince) waitingSince = core::Clock::now();
    // Counted as a waiter before the lock is let go: the bucket stays while this one waits.
    // The wake-up on cancellation is registered without the lock (it takes the lock to
    // notify); a change missed meanwhile shows in the generation count.
    std::uint64_t seen = bucket.generation;
    ++bucket.waiters;
    ++waiting_;
    lock.unlock();
    {
      std::stop_callback wake(ctx.StopToken(), [this, &bucket] {
        std::lock_guard l(mutex_);
        bucket.changed.notify_all();
      });
      lock.lock();
      bucket.changed.wait(lock, [&] { return bucket.generation != seen || closed_ || ctx.Done(); });
      lock.unlock();
    }
    lock.lock();
    --bucket.waiters;
    --waiting_;
    // Leaving without taking what this waiter was woken for: the next one may take it.
    if (bucket.generation != seen && (closed_ || ctx.Done())) NotifyOneLocked(bucket);
  }
}

void SessionPool::Give(const std::string& identity, Session session, bool clean) {
  if (!session.conn) {
    ReleaseSlot(identity);
    return;
  }
  std::vector<std::unique_ptr<driver::Conn>> toClose;
  {
    std::lock_guard lock(mutex_);
    auto now = core::Clock::now();
    auto it = buckets_.find(identity);
    bool keep = clean && options_.Reuse() && !closed_ && it != buckets_.end() &&
                it->second.idle < options_.maxIdlePerIdentity && !Expired(session, now);
    if (keep) {
      ++it->second.idle;
      idle_.push_back({identity, std::move(session), now});
      NotifyOneLocked(it->second);
      // Over the process-wide cap: the least recently used go first.
      while (idle_.size() > static_cast<std::size_t>(options_.maxIdleTotal)) {
        IdleSession oldest = std::move(idle_.front());
        idle_.pop_front();
        ForgetLocked(oldest.identity, true);
        toClose.push_back(std::move(oldest.session.conn));
      }
    } else {
      toClose.push_back(std::move(session.conn));
      ForgetLocked(identity, false);
    }
    ReportLocked();
  }
  CloseAll(toClose);
}

void SessionPool::ReleaseSlot(const std::string& identity) {
  std::lock_guard lock(mutex_);
  ForgetLocked(identity, false);
  ReportLocked();
}

void SessionPool::Close() {
  std::vector<std::unique_ptr<driver::Conn>> toClose;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (IdleSession& s : idle_) {
      ForgetLocked(s.identity, true);
      toClose.push_back(std::move(s.session.conn));
    }
    idle_.clear();
    ReportLocked();
    for (auto& [name, bucket] : buckets_) bucket.changed.notify_all();
    timerWake_.notify_all();
  }
  CloseAll(toClose);
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void SessionPool::Sweep() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    timerWake_.wait_for(lock, kSweepEvery);
    if (closed_) break;
    auto now = core::Clock::now();
    std::vector<std::unique_ptr<driver::Conn>> toClose;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= options_.idleTimeout || Expired(it->session, now)) {
        ForgetLocked(it->identity, true);
        toClose.push_back(std::move(it->session.conn));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (toClose.empty()) continue;
    ReportLocked();
    lock.unlock();
    CloseAll(toClose);
    lock.lock();
  }
}

std::size_t SessionPool::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t SessionPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t SessionPool::InUse() const {
  std::lock_guard lock(mutex_);
  return open_ - idle_.size();
}

}  // namespace sql
