#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core {

// Sentinels are never destroyed: the deadline thread and threads abandoned at a stop still
// copy them while the process exits.
const Error& ContextCanceled() {
  static const Error& err = *new Error(Error::New("context canceled"));
  return err;
}

const Error& ContextDeadlineExceeded() {
  static const Error& err = *new Error(Error::New("context deadline exceeded"));
  return err;
}

struct Context::ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};

namespace {
class DeadlineTimer;
}

// One armed deadline. `state` is read only under the timer's mutex: a state being destroyed
// waits for that mutex in Disarm before its memory goes, so the raw pointer stays valid there
// even when `weak` can no longer be locked.
struct TimerEntry {
  Context::CancelState* state;
  std::weak_ptr<Context::CancelState> weak;
};

struct Context::CancelState : std::enable_shared_from_this<Context::CancelState> {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;  // keeps the parent alive while linked to it

  std::mutex mutex;
  std::condition_variable cv;
  Error err;
  bool timerArmed = false;  // guarded by the timer's mutex
  std::multimap<Clock::time_point, TimerEntry>::iterator timerEntry;

  struct Relay {
    CancelState* child;
    void operator()() const;
  };
  std::optional<std::stop_callback<Relay>> parentLink;

  ~CancelState();
  void Cancel(const Error& reason);
};

namespace {

// One thread for all deadlines of the process: sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void Arm(const std::shared_ptr<Context::CancelState>& state, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    state->timerEntry = entries_.emplace(at, TimerEntry{state.get(), state});
    state->timerArmed = true;
    ++armed_;
    if (state->timerEntry == entries_.begin()) cv_.notify_one();
  }

  void Disarm(Context::CancelState* state) {
    std::lock_guard lock(mutex_);
    if (state->timerArmed) {
      entries_.erase(state->timerEntry);
      ++unlinked_;
      state->timerArmed = false;
    }
  }

  DeadlineTimerCounts Counts() {
    std::lock_guard lock(mutex_);
    return {entries_.size(), armed_, unlinked_};
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        // A copy: the entry may be erased (Disarm) while the lock is released in the wait.
        const Clock::time_point at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      // Unlinked here and marked so, also when the state is already being destroyed:
      // its destructor's Disarm must not erase the entry a second time.
      first->second.state->timerArmed = false;
      std::shared_ptr<Context::CancelState> state = first->second.weak.lock();
      entries_.erase(first);
      ++unlinked_;
      if (state) {
        lock.unlock();
        state->Cancel(ContextDeadlineExceeded());
        state.reset();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, TimerEntry> entries_;
  std::uint64_t armed_ = 0;
  std::uint64_t unlinked_ = 0;
};

std::shared_ptr<Context::CancelState> BackgroundState() {
  // Immortal for the same reason as the sentinels: contexts outlive static destruction.
  static const auto& state =
      *new std::shared_ptr<Context::CancelState>(std::make_shared<Context::CancelState>());
  return state;
}

}  // namespace

DeadlineTimerCounts CurrentDeadlineTimerCounts() { return DeadlineTimer::Instance().Counts(); }

void Context::CancelState::Relay::operator()() const {
  Error reason;
  {
    std::lock_guard lock(child->parent->mutex);
    reason = child->parent->err;
  }
  child->Cancel(reason ? reason : ContextCanceled());
}

Context::CancelState::~CancelState() {
  parentLink.reset();
  if (deadline) DeadlineTimer::Instance().Disarm(this);
}

void Context::CancelState::Cancel(const Error& reason) {
  {
    std::lock_guard lock(mutex);
    if (err) return;
    err = reason;
  }
  if (deadline) DeadlineTimer::Instance().Disarm(this);
  source.request_stop();  // runs the children's relays and the stop callbacks of waiters
  cv.notify_all();
}

Context::Context() : cancel_(BackgroundState()) {}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  state->parent = parent.cancel_;
  std::optional<Clock::time_point> parentDeadline = parent.Deadline();
  if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) {
    deadline.reset();  // the parent ends first; its relay cancels this one
  }
  state->deadline = deadline ? deadline : parentDeadline;
  state->parentLink.emplace(parent.cancel_->source.get_token(), CancelState::Relay{state.get()});
  if (deadline) {
    if (Clock::now() >= *deadline) {
      state->Cancel(ContextDeadlineExceeded());
    } else {
      DeadlineTimer::Instance().Arm(state, *deadline);
    }
  }
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ContextCanceled());
  };
  return {Context(std::move(state), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  return Derive(parent, at);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration after) {
  return Derive(parent, Clock::now() + after);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<const ValueNode>(
      ValueNode{std::move(key), std::move(value), parent.values_});
  return Context(parent.cancel_, std::move(node));
}

bool Context::Done() const { return cancel_->source.stop_requested(); }

Error Context::Err() const {
  std::lock_guard lock(cancel_->mutex);
  return cancel_->err;
}

std::stop_token Context::StopToken() const { return cancel_->source.get_token(); }

std::optional<Clock::time_point> Context::Deadline() const { return cancel_->deadline; }

bool Context::WaitUntil(Clock::time_point at) const {
  std::unique_lock lock(cancel_->mutex);
  return cancel_->cv.wait_until(lock, at, [&] { return static_cast<bool>(cancel_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

void Context::Wait() const {
  std::unique_lock lock(cancel_->mutex);
  cancel_->cv.wait(lock, [&] { return static_cast<bool>(cancel_->err); });
}

const std::any* Context::Value(std::string_view key) const {
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

}  // namespace core
