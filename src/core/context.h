#pragma once
// Context: a node in a cancellation tree with an optional deadline and a few values.
// Cancelling a parent cancels every child at once. Blocking code either waits on the
// context (WaitFor) or registers a std::stop_callback on StopToken() that unblocks it,
// e.g. by shutting a socket down.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace core {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// The errors a context ends with; compare with Error::Is.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

// What the process's one deadline thread holds: deadlines armed now, and how many were armed
// and unlinked since the start. Each armed deadline is unlinked exactly once; tests check it.
struct DeadlineTimerCounts {
  std::size_t live = 0;
  std::uint64_t armed = 0;
  std::uint64_t unlinked = 0;
};
DeadlineTimerCounts CurrentDeadlineTimerCounts();

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration after);
  // Same cancellation as the parent, plus one value under `key`.
  static Context WithValue(const Context& parent, std::string key, std::any value);

  Context();  // same as Background()

  bool Done() const;
  // Empty while the context runs; ContextCanceled() or ContextDeadlineExceeded() after.
  Error Err() const;
  std::stop_token StopToken() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes. Returns true when the context ended.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point at) const;
  void Wait() const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct CancelState;
  struct ValueNode;

 private:
  Context(std::shared_ptr<CancelState> cancel, std::shared_ptr<const ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<Clock::time_point> deadline);

  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace core
