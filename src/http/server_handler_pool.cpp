#include "http/server_handler_pool.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace http::detail {

HandlerPool::HandlerPool() : starvedFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HandlerPool::~HandlerPool() {
  if (starvedFd_ >= 0) ::close(starvedFd_);
}

void HandlerPool::Configure(std::size_t maxThreads, std::size_t maxQueued,
                            std::chrono::steady_clock::duration maxWait) {
  std::lock_guard lock(mutex_);
  maxThreads_ = std::max<std::size_t>(maxThreads, 1);
  maxQueued_ = maxQueued;
  maxWait_ = maxWait;
}

bool HandlerPool::StartThreads(std::unique_lock<std::mutex>& lock, std::size_t count) {
  threads_ += count;
  starting_ += count;
  lock.unlock();
  std::size_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // The thread keeps the pool alive until its last step.
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } catch (const std::system_error&) {
      failed = count - i;
      break;
    }
  }
  lock.lock();
  if (failed == 0) return true;
  threads_ -= failed;
  starting_ -= failed;
  UpdateStarved();
  ended_.notify_all();
  return false;
}

bool HandlerPool::Submit(Job job, Job expire) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (!watching_) {
    try {
      std::thread([self = shared_from_this()] { self->Watch(); }).detach();
      watching_ = true;
    } catch (const std::system_error&) {
      // Tried again at the next Submit.
    }
  }
  Waiting queued{std::move(job), std::move(expire), std::chrono::steady_clock::now() + maxWait_};
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(queued));
    UpdateStarved();
    wake_.notify_one();
    return true;
  }
  // Room: idle threads, threads that may still start (the watch thread starts them, so that
  // the event loop calling here never waits for a thread to be made), the queue, and the
  // threads that linger on their connection and take the next job within a moment.
  const std::size_t room = idle_ + (maxThreads_ - std::min(threads_, maxThreads_)) + maxQueued_ +
                           lingering_.load();
  if (jobs_.size() >= room) return false;
  jobs_.push_back(std::move(queued));
  UpdateStarved();
  watch_.notify_one();
  return true;
}

void HandlerPool::Watch() {
  std::unique_lock lock(mutex_);
  while (!(stopping_ && jobs_.empty())) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Job> expired;
    while (!jobs_.empty() && jobs_.front().deadline <= now) {
      if (jobs_.front().expire) expired.push_back(std::move(jobs_.front().expire));
      jobs_.pop_front();
    }
    if (!expired.empty()) {
      UpdateStarved();
      lock.unlock();
      for (auto& e : expired) e();
      expired.clear();
      lock.lock();
      continue;
    }
    // Jobs wait with no thread for them: start what the limit allows.
    const bool unserved = jobs_.size() > idle_ + starting_ && threads_ < maxThreads_;
    if (unserved) {
      const std::size_t wanted =
          std::min(jobs_.size() - (idle_ + starting_), maxThreads_ - threads_);
      if (StartThreads(lock, wanted)) continue;
    }
    const auto next = jobs_.empty() ? now + std::chrono::seconds(1) : jobs_.front().deadline;
    // While jobs wait with no thread, look again soon.
    const auto until = unserved ? std::min(next, now + std::chrono::milliseconds(50)) : next;
    watch_.wait_until(lock, until);
  }
  watching_ = false;
  ended_.notify_all();
}

namespace {
thread_local bool finishing = false;
}  // namespace

void HandlerPool::Finishing() {
  if (finishing) return;
  finishing = true;
  ++lingering_;
}

void HandlerPool::Busy() {
  if (!finishing) return;
  finishing = false;
  --lingering_;
}

std::size_t HandlerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t HandlerPool::Queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::size_t HandlerPool::MaxThreads() const {
  std::lock_guard lock(mutex_);
  return maxThreads_;
}

std::size_t HandlerPool::MaxQueued() const {
  std::lock_guard lock(mutex_);
  return maxQueued_;
}

void HandlerPool::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  watch_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0 && !watching_; });
}

void HandlerPool::Work() {
  if (const int increment = niceIncrement_.load(); increment > 0) {
    // Per thread on Linux; threads the handler starts (a load's producer) inherit it.
    const auto self = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, self);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, current + increment);
  }
  std::unique_lock lock(mutex_);
  --starting_;
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke =
          wake_.wait_for(lock, kIdleThreadLife, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      UpdateStarved();
      if (!woke) break;
      continue;
    }
    Job job = std::move(jobs_.front().run);
    jobs_.pop_front();
    UpdateStarved();
    lock.unlock();
    job();
    job = nullptr;  // its captures end before the count says the thread is free
    lock.lock();
    Busy();  // back in the pool: idle or taking the next job, under the lock
  }
  --threads_;
  UpdateStarved();
  ended_.notify_all();
}

void HandlerPool::UpdateStarved() {
  const bool starved = threads_ >= maxThreads_ && jobs_.size() > idle_;
  if (starved == starved_.load(std::memory_order_relaxed)) return;
  starved_.store(starved, std::memory_order_relaxed);
  if (starvedFd_ < 0) return;
  if (starved) {
    const std::uint64_t one = 1;
    (void)!::write(starvedFd_, &one, sizeof one);  // an eventfd write of 1 cannot block or fail here
  } else {
    std::uint64_t count = 0;
    (void)!::read(starvedFd_, &count, sizeof count);  // empties it; nothing to read is fine
  }
}

}  // namespace http::detail
