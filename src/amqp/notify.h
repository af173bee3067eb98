#pragma once
// NotifyQueue: a subscriber's queue for one notification (an error value, empty for success)
// followed by its close. Queues made with the same Waiter can be waited on together.
//
//   auto waiter = std::make_shared<amqp::Waiter>();
//   auto closed = conn->NotifyClose(amqp::NotifyQueue::Make(waiter));
//   auto reconnected = conn->NotifyReconnect(amqp::NotifyQueue::Make(waiter));
//   auto [which, err] = amqp::WaitAny(ctx, {closed, reconnected});
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace amqp {

// The lock and wake-up shared by the queues of one subscriber.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // the subscriber is blocked in WaitAny
};

class NotifyQueue {
 public:
  static std::shared_ptr<NotifyQueue> Make(std::shared_ptr<Waiter> waiter) {
    return std::shared_ptr<NotifyQueue>(new NotifyQueue(std::move(waiter)));
  }
  // Without waiting: the value is kept only when the subscriber waits at this moment (a
  // queue without buffer); otherwise it is lost.
  void Offer(core::Error err) {
    std::lock_guard lock(waiter_->mu);
    if (waiter_->waiting && !value_ && !closed_) value_ = std::move(err);
    waiter_->cv.notify_all();
  }
  // Kept until taken (a queue with room for one value).
  void Put(core::Error err) {
    std::lock_guard lock(waiter_->mu);
    if (!value_ && !closed_) value_ = std::move(err);
    waiter_->cv.notify_all();
  }
  void Close() {
    std::lock_guard lock(waiter_->mu);
    closed_ = true;
    waiter_->cv.notify_all();
  }

 private:
  friend struct WaitResult;
  friend std::optional<std::pair<std::size_t, core::Error>> WaitAny(
      const core::Context&, const std::vector<std::shared_ptr<NotifyQueue>>&);
  explicit NotifyQueue(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}

  std::shared_ptr<Waiter> waiter_;
  std::optional<core::Error> value_;
  bool closed_ = false;
};

// Waits until one of the queues (all made with the same Waiter) delivers a value or is found
// closed, which counts as no error. Returns its index and the value; nullopt when ctx ends.
// When several are ready the first listed wins.
inline std::optional<std::pair<std::size_t, core::Error>> WaitAny(
    const core::Context& ctx, const std::vector<std::shared_ptr<NotifyQueue>>& queues) {
  if (queues.empty()) return std::nullopt;
  Waiter& w = *queues.front()->waiter_;
  std::stop_callback onStop(ctx.StopToken(), [&] {
    std::lock_guard lock(w.mu);
    w.cv.notify_all();
  });
  std::unique_lock lock(w.mu);
  w.waiting = true;
  while (true) {
    for (std::size_t i = 0; i < queues.size(); ++i) {
      NotifyQueue& q = *queues[i];
      if (q.value_) {
        core::Error err = std::move(*q.value_);
        q.value_.reset();
        q.closed_ = true;  // one value, then closed
        w.waiting = false;
        return std::pair{i, err};
      }
      if (q.closed_) {
        w.waiting = false;
        return std::pair{i, core::Error()};
      }
    }
    if (ctx.Done()) {
      w.waiting = false;
      return std::nullopt;
    }
    w.cv.wait(lock);
  }
}

}  // namespace amqp
