#pragma once
// Channel<T>: an unbuffered hand-off between threads. Send waits until a receiver has taken
// the value or the sender's context ends; Receive waits until a value arrives, the channel is
// closed or the receiver's context ends. Select waits on several channels (of any value types)
// and a context at once and takes exactly one value.
//
//   core::Channel<Chunk> chunks;
//   core::Channel<core::Error> failures;
//   auto which = core::Select(ctx,
//       core::OnReceive(chunks, [&](std::optional<Chunk> c) { ... }),
//       core::OnReceive(failures, [&](std::optional<core::Error> e) { ... }));
//   if (!which) return which.error();  // the context ended first
//
// std::nullopt given to a receive means "closed": the channel will never deliver again.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace core {

// The error of a Send on a closed channel.
const Error& ChannelClosed();  // "send on closed channel"

namespace detail {

// One waiting receiver (or select). Channels signal it when a sender arrives or they close.
struct ChannelWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;

  void Signal() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    cv.notify_all();
  }
  // Waits for a signal or the end of `ctx`; clears the signal. False when ctx ended.
  bool Wait(const Context& ctx) {
    std::stop_callback onStop(ctx.StopToken(), [this] { Signal(); });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return signalled || ctx.Done(); });
    signalled = false;
    return !ctx.Done();
  }
};

// Type-independent part of a channel's registration, used by Select.
class ChannelBase {
 public:
  virtual ~ChannelBase() = default;
  virtual void AddWaiter(const std::shared_ptr<ChannelWaiter>& w) = 0;
  virtual void RemoveWaiter(const std::shared_ptr<ChannelWaiter>& w) = 0;
};

}  // namespace detail

template <class T>
class Channel : public detail::ChannelBase {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes `value`. Fails with the context's error when it ends first
  // (the value was then not delivered), or with ChannelClosed().
  Error Send(const Context& ctx, T value) {
    auto op = std::make_shared<SendOp>();
    op->value.emplace(std::move(value));
    {
      std::lock_guard lock(mutex_);
      if (closed_) return ChannelClosed();
      senders_.push_back(op);
      SignalWaitersLocked();
    }
    std::stop_callback onStop(ctx.StopToken(), [&] {
      std::lock_guard lock(op->mutex);
      op->cv.notify_all();
    });
    {
      std::unique_lock lock(op->mutex);
      op->cv.wait(lock, [&] { return op->state != SendOp::kWaiting || ctx.Done(); });
      if (op->state == SendOp::kTaken) return {};
      if (op->state == SendOp::kClosed) return ChannelClosed();
    }
    // The context ended: withdraw the value unless a receiver took it in the meantime.
    std::lock_guard lock(mutex_);
    std::lock_guard opLock(op->mutex);
    if (op->state == SendOp::kTaken) return {};
    std::erase(senders_, op);
    return ctx.Err();
  }

  // A value, std::nullopt once the channel is closed, or the context's error.
  Result<std::optional<T>> Receive(const Context& ctx) {
    auto waiter = std::make_shared<detail::ChannelWaiter>();
    AddWaiter(waiter);
    struct Unregister {
      Channel* ch;
      std::shared_ptr<detail::ChannelWaiter> w;
      ~Unregister() { ch->RemoveWaiter(w); }
    } unregister{this, waiter};
    while (true) {
      // An ended context wins over a ready sender, so a busy sender cannot keep it waiting.
      if (ctx.Done()) return Fail(ctx.Err());
      if (auto got = TryReceive()) return std::move(*got);
      if (!waiter->Wait(ctx)) return Fail(ctx.Err());
    }
  }

  // Takes a value from a waiting sender without blocking. Outer nullopt: nothing to take;
  // inner nullopt: closed.
  std::optional<std::optional<T>> TryReceive() {
    std::shared_ptr<SendOp> op;
    {
      std::lock_guard lock(mutex_);
      if (senders_.empty()) {
        if (closed_) return std::optional<T>();
        return std::nullopt;
      }
      op = senders_.front();
      senders_.pop_front();
      std::lock_guard opLock(op->mutex);
      op->state = SendOp::kTaken;
      std::optional<T> value = std::move(op->value);
      op->cv.notify_all();
      return value;
    }
  }

  // No more values: waiting and later senders fail with ChannelClosed(), receivers get
  // std::nullopt. Closing twice does nothing.
  void Close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (auto& op : senders_) {
      std::lock_guard opLock(op->mutex);
      op->state = SendOp::kClosed;
      op->cv.notify_all();
    }
    senders_.clear();
    SignalWaitersLocked();
  }

  void AddWaiter(const std::shared_ptr<detail::ChannelWaiter>& w) override {
    std::lock_guard lock(mutex_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(const std::shared_ptr<detail::ChannelWaiter>& w) override {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, w);
  }

 private:
  struct SendOp {
    enum State { kWaiting, kTaken, kClosed };
    std::mutex mutex;
    std::condition_variable cv;
    State state = kWaiting;
    std::optional<T> value;
  };

  void SignalWaitersLocked() {
    for (auto& w : waiters_) w->Signal();
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::shared_ptr<SendOp>> senders_;
  std::vector<std::shared_ptr<detail::ChannelWaiter>> waiters_;
};

// One receive case of Select: the channel and what to do with what it gives.
template <class T>
struct ReceiveCase {
  Channel<T>* channel;
  std::function<void(std::optional<T>)> handler;
};

template <class T, class F>
ReceiveCase<T> OnReceive(Channel<T>& channel, F&& handler) {
  return ReceiveCase<T>{&channel, std::function<void(std::optional<T>)>(std::forward<F>(handler))};
}

// Waits until one of the channels delivers (or is closed) and runs that case's handler, then
// returns its index. When several are ready the first listed wins. Fails with the context's
// error when it has ended (also when a channel is ready then); no handler runs then.
template <class... T>
Result<std::size_t> Select(const Context& ctx, ReceiveCase<T>... cases) {
  auto waiter = std::make_shared<detail::ChannelWaiter>();
  std::vector<detail::ChannelBase*> channels{cases.channel...};
  for (auto* ch : channels) ch->AddWaiter(waiter);
  struct Unregister {
    std::vector<detail::ChannelBase*>& chs;
    std::shared_ptr<detail::ChannelWaiter>& w;
    ~Unregister() {
      for (auto* ch : chs) ch->RemoveWaiter(w);
    }
  } unregister{channels, waiter};

  auto tuple = std::make_tuple(std::move(cases)...);
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::optional<std::size_t> chosen;
    std::apply(
        [&](auto&... c) {
          std::size_t index = 0;
          auto attempt = [&](auto& one) {
            if (!chosen) {
              if (auto got = one.channel->TryReceive()) {
                chosen = index;
                if (one.handler) one.handler(std::move(*got));
              }
            }
            ++index;
          };
          (attempt(c), ...);
        },
        tuple);
    if (chosen) return *chosen;
    if (!waiter->Wait(ctx)) return Fail(ctx.Err());
  }
}

}  // namespace core
