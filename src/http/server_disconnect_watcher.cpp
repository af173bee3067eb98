/*
 * Tells a running request that its client has hung up. Watch puts a socket into one epoll set
 * under a fresh id, SetRunning ties that id to the cancel function of the moment, and a detached
 * thread in Loop turns a hang-up event into a call of it. The map under the mutex links the
 * callers and that thread.
 */
#include "http/server_disconnect_watcher.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <thread>

namespace http::detail {

DisconnectWatcher& DisconnectWatcher::Instance() {
  static DisconnectWatcher* watcher = new DisconnectWatcher();  // lives for the process
  return *watcher;
}

std::uint64_t DisconnectWatcher::Watch(int fd) {
  if (epoll_ < 0) return 0;
  std::uint64_t id;
  {
    // The entry goes in before the socket does, because Loop may look the id up as soon as epoll
    // knows it.
    std::lock_guard lock(mutex_);
    id = nextId_++;
    cancels_.emplace(id, core::CancelFunc());
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors are always reported
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lock(mutex_);
    cancels_.erase(id);
    return 0;
  }
  return id;
}

void DisconnectWatcher::SetRunning(std::uint64_t id, core::CancelFunc cancel) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  auto it = cancels_.find(id);
  if (it != cancels_.end()) it->second = std::move(cancel);
}

void DisconnectWatcher::Unwatch(int fd, std::uint64_t id) {
  if (id == 0) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mutex_);
  cancels_.erase(id);
}

DisconnectWatcher::DisconnectWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ >= 0) std::thread([this] { Loop(); }).detach();
}

void DisconnectWatcher::Loop() {
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      core::CancelFunc cancel;
      {
        std::lock_guard lock(mutex_);
        auto it = cancels_.find(events[i].data.u64);
        if (it == cancels_.end()) continue;  // the connection ended meanwhile
        // Copied under the lock and called outside it, so a slow cancel does not hold up Watch,
        // SetRunning or Unwatch.
        cancel = it->second;
      }
      if (cancel) cancel();  // nothing runs between requests: the read sees the end
    }
  }
}

}  // namespace http::detail
