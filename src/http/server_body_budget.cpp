#include "http/server_body_budget.h"

#include <algorithm>
#include <vector>

namespace http::detail {

void AppendBodyBytes(std::string& body, std::string_view bytes, std::uint64_t declared) {
  const std::size_t need = body.size() + bytes.size();
  if (need > body.capacity()) {
    // An eighth more each time costs about nine copies of the largest body, against two when
    // doubling, and keeps a body that stopped part way from holding twice what it sent.
    std::size_t room = need + need / 8 + 16 * 1024;
    if (declared >= need) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, declared));
    // A string's own reserve would still double; a new one gets the room asked for.
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }
  body.append(bytes);
}

void BodyBudget::SetLimit(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
}

std::size_t BodyBudget::TryReserve(std::size_t want) {
  std::lock_guard lock(mutex_);
  if (used_ >= limit_) return 0;
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit_ - used_));
  used_ += got;
  return got;
}

void BodyBudget::ForceReserve(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ += bytes;
}

void BodyBudget::Release(std::size_t bytes) {
  if (bytes == 0) return;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min<std::uint64_t>(bytes, used_);
    // Enough waiters to take what is free, a read's worth each.
    constexpr std::uint64_t kRead = 64 * 1024;
    std::uint64_t free = limit_ > used_ ? limit_ - used_ : 0;
    while (!waiters_.empty() && free > 0) {
      wake.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      free -= std::min(free, kRead);
    }
  }
  for (auto& w : wake) w();
}

void BodyBudget::Wait(std::function<void()> wake) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (used_ < limit_ && waiters_.empty()) {
      now = true;
    } else {
      waiters_.push_back(std::move(wake));
    }
  }
  if (now) wake();
}

std::uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace http::detail
