#pragma once
// The handler pool: a bounded set of threads that run whole requests. Threads start on
// demand and end after a moment without work; requests beyond the threads wait in a bounded
// queue, each for a bounded time: a job that has waited longer is dropped and its `expire`
// step runs instead (the request is answered 503). A watch thread enforces that wait, and
// starts a thread for waiting jobs when one could not be started at Submit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "http/server.h"

namespace http::detail {

class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  using Job = std::function<void()>;

  HandlerPool();
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Configure(std::size_t maxThreads, std::size_t maxQueued,
                 std::chrono::steady_clock::duration maxWait);
  // Threads of this pool run this much nicer than the one that starts them (best effort), so
  // that under a full CPU the threads of other pools and the event loops go first.
  void SetNiceIncrement(int increment) { niceIncrement_.store(increment); }

  // False when every thread is busy, no more may start, and the queue is full. `expire` runs
  // (on the watch thread) instead of `job` when it waited longer than the limit.
  bool Submit(Job job, Job expire = {});

  // The calling handler thread has answered its request and is about to be free (it may wait
  // a moment on its connection for the next request, see Starved): a job submitted meanwhile
  // may queue for it even when the queue is full. Ends when the thread runs another request
  // (Busy) or is back in the pool.
  void Finishing();
  void Busy();

  std::size_t Threads() const;
  std::size_t Queued() const;
  // True when requests wait and no thread can start for them (read without the lock: a
  // hint).
  bool Starved() const { return starved_.load(std::memory_order_relaxed); }
  // Readable while Starved() holds: a thread lingering on its connection polls it beside the
  // socket, so that it waits without waking up to look and still gives way at once.
  int StarvedFd() const { return starvedFd_; }
  std::size_t MaxThreads() const;
  std::size_t MaxQueued() const;

  // Runs what is queued, then waits for every thread to end.
  void Stop();

 private:
  // Short: a quiet service goes back to its few threads soon; starting one costs little.
  static constexpr std::chrono::seconds kIdleThreadLife{2};

  void Work();
  void Watch();
  // Starts `count` threads for waiting jobs, counted as starting before the lock is let go:
  // creating a thread may wait on the C library's own locks (threads ending at the same
  // time), and nobody waits for the pool's lock meanwhile. Called with the lock held, and
  // returns with it held; false when a thread could not be started.
  bool StartThreads(std::unique_lock<std::mutex>& lock, std::size_t count);

  struct Waiting {
    Job run;
    Job expire;
    std::chrono::steady_clock::time_point deadline;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::condition_variable watch_;
  std::deque<Waiting> jobs_;
  std::chrono::steady_clock::duration maxWait_ = kDefaultHandlerWait;
  bool watching_ = false;  // the watch thread runs
  std::size_t maxThreads_ = kDefaultMaxHandlerThreads;
  std::size_t maxQueued_ = static_cast<std::size_t>(kDefaultQueuedRequests);
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // started, not yet looking for work
  bool stopping_ = false;
  std::atomic<bool> starved_{false};
  std::atomic<int> niceIncrement_{0};
  std::atomic<std::size_t> lingering_{0};
  const int starvedFd_;  // an eventfd, -1 when none could be made

  // Called with the lock held.
  void UpdateStarved();
};

}  // namespace http::detail
