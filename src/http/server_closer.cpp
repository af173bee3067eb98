#include "http/server_closer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace http::detail {

Closer& Closer::Instance() {
  static Closer* closer = new Closer();  // lives for the process
  return *closer;
}

namespace {

// Reads and drops what the client has sent, at most kMaxDrain bytes: a client that keeps
// sending must not keep a thread reading. False when the client closed or the socket failed.
bool Drain(int fd) {
  constexpr std::size_t kMaxDrain = 256 * 1024;
  char scratch[16 * 1024];
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) {
      drained += static_cast<std::size_t>(got);
      continue;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

}  // namespace

void Closer::AnswerAndClose(int fd, std::string_view answer, bool mayLinger) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  std::unique_lock lock(mutex_);
  if (epoll_ < 0 || !mayLinger || lingering_.size() >= kMaxLingering) {
    lock.unlock();
    (void)Drain(fd);
    ::close(fd);
    return;
  }
  std::uint64_t id = nextId_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    return;
  }
  lingering_.emplace(id, fd);
  count_.store(lingering_.size(), std::memory_order_relaxed);
  order_.push_back({SteadyClock::now() + kLinger, id});
}

Closer::Closer() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ >= 0) std::thread([this] { Loop(); }).detach();
}

void Closer::CloseLocked(std::uint64_t id) {
  auto it = lingering_.find(id);
  if (it == lingering_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second, nullptr);
  ::close(it->second);
  lingering_.erase(it);
  count_.store(lingering_.size(), std::memory_order_relaxed);
}

void Closer::Loop() {
  epoll_event events[64];
  while (true) {
    int waitMs = 200;
    {
      std::lock_guard lock(mutex_);
      auto now = SteadyClock::now();
      while (!order_.empty() && order_.front().first <= now) {
        CloseLocked(order_.front().second);
        order_.pop_front();
      }
      if (!order_.empty()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(order_.front().first - now);
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 200));
      }
    }
    int n = ::epoll_wait(epoll_, events, 64, waitMs);
    // Drained without the lock, so that loops handing over sockets never wait for clients
    // that keep sending; only this thread closes lingering sockets, so each stays open here.
    std::pair<std::uint64_t, int> ready[64];
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto it = lingering_.find(events[i].data.u64);
        if (it != lingering_.end()) ready[count++] = *it;
      }
    }
    std::uint64_t ended[64];
    int endedCount = 0;
    for (int i = 0; i < count; ++i) {
      if (!Drain(ready[i].second)) ended[endedCount++] = ready[i].first;  // the client left
    }
    if (endedCount > 0) {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < endedCount; ++i) CloseLocked(ended[i]);
    }
  }
}

}  // namespace http::detail
