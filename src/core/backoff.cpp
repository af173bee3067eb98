/*
 * Computes growing retry delays and waits them out. BackoffRetry takes the delay from NextDelay,
 * counts the attempt, hands the message to a process-wide queue and then blocks on the context.
 * The queue's own thread calls the logger, so a logger has to cope with being called from another
 * thread.
 */
#include "core/backoff.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/console_log.h"

namespace core {
namespace {

// Delivers retry messages off the waiting thread, in order, so a slow logger never stretches
// a delay. One thread for the whole process, started on first use.
class MessageQueue {
 public:
  static MessageQueue& Instance() {
    // Not destroyed at exit, because the detached thread goes on using the mutex and the queue.
    static MessageQueue* q = new MessageQueue();  // lives for the whole process
    return *q;
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  MessageQueue() {
    std::thread([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          // The condition is tested under the lock, so a job posted before the wait began is not
          // missed and a spurious wake-up does no harm.
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs after the lock is released; otherwise a slow logger would block Post, and with it
        // the retry loops.
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

BackoffLogger ConsoleBackoffLogger() {
  return [](const Context&, std::string_view message) { ConsoleLog("info", message); };
}

std::string WholeSecondsText(std::chrono::seconds d) {
  long long s = d.count();
  std::string out;
  if (s < 0) {
    out += '-';
    s = -s;
  }
  if (s >= 3600) {
    out += std::to_string(s / 3600) + "h";
    s %= 3600;
    // Minutes are written even when zero once there are hours: 3605 gives "1h0m5s".
    out += std::to_string(s / 60) + "m";
    s %= 60;
  } else if (s >= 60) {
    out += std::to_string(s / 60) + "m";
    s %= 60;
  }
  out += std::to_string(s) + "s";
  return out;
}

SigmoidBackoff::SigmoidBackoff(std::chrono::duration<double> maxTimeout)
    : maxTimeout_(maxTimeout.count()), logger_(ConsoleBackoffLogger()) {}

std::chrono::seconds SigmoidBackoff::NextDelay() const {
  // With a maximum of 15, attempt 0 gives about 1.008, so 1 second; attempt 10 gives 2.14, so 2;
  // attempt 15 gives 8.5, so 8. The cast below cuts the fraction off.
  double d = maxTimeout_ / (1 + std::exp(-c1_ * (attempts_ - c2_))) + 1;
  // Far along the curve the exponential underflows and d would be exactly max + 1; the
  // delay stays below it.
  if (d >= maxTimeout_ + 1) d = std::nextafter(maxTimeout_ + 1, 0.0);
  return std::chrono::seconds(static_cast<long long>(d));
}

Error SigmoidBackoff::BackoffRetry(const Context& ctx) {
  const std::chrono::seconds delay = NextDelay();
  attempts_ += 1;
  if (logger_) {
    MessageQueue::Instance().Post(
        [logger = logger_, ctx, message = "Retrying in " + WholeSecondsText(delay) + "\n"] {
          logger(ctx, message);
        });
  }
  if (ctx.WaitFor(delay)) {
    return Error::Wrap(ctx.Err(), "tools sigmoidBackoff BackoffRetry Done failed");
  }
  return {};
}

BackoffOption BackoffWithLogger(BackoffLogger logger) {
  return [logger = std::move(logger)](SigmoidBackoff& b) { b.SetLogger(logger); };
}

std::unique_ptr<SigmoidBackoff> NewBackoff(std::chrono::duration<double> maxTimeout,
                                           const std::vector<BackoffOption>& options) {
  auto b = std::make_unique<SigmoidBackoff>(maxTimeout);
  for (const auto& option : options) option(*b);
  return b;
}

}  // namespace core
