/*
 * Runs tasks on threads under one cancellable context. Each thread hands its outcome to Record,
 * which keeps the first error and cancels. Wait joins the threads in batches.
 */
#include "core/task_group.h"

#include <exception>

namespace core {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  Wait();
}

void TaskGroup::Record(Error err) {
  if (!err) return;
  {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = std::move(err);
  }
  // Called after unlocking, because cancelling runs stop callbacks on this thread.
  cancel_();
}

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(ctx_);
    } catch (const std::exception& e) {
      err = Error::New(std::string("task failed: ") + e.what());
    } catch (...) {
      err = Error::New("task failed: unknown exception");
    }
    Record(std::move(err));
  });
}

Error TaskGroup::Wait() {
  // Repeats because a running task may call Go; joining happens unlocked, since finishing tasks
  // need the mutex in Record.
  while (true) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
  cancel_();
  std::lock_guard lock(mutex_);
  return first_;
}

}  // namespace core
