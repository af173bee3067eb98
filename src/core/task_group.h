#pragma once
// TaskGroup: tasks on their own threads sharing one child context. The first task to fail
// cancels that context, so its siblings stop; Wait joins them all and returns the first
// error. The destructor cancels and joins whatever still runs.
//
//   core::TaskGroup group(runCtx);
//   group.Go([&](const core::Context& ctx) { return server.Serve(ctx); });
//   group.Go([&](const core::Context& ctx) { return registration.Run(ctx); });
//   core::Error err = group.Wait();
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace core {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: cancelled by the first failure, by Wait's end, or by the parent.
  const Context& Ctx() const { return ctx_; }

  // Starts `task` on a new thread with the group's context. An exception escaping the task
  // counts as its error ("task failed: <what>").
  void Go(std::function<Error(const Context&)> task);

  // Joins every task started so far, cancels the group's context and returns the first
  // error (empty when all succeeded).
  Error Wait();

 private:
  void Record(Error err);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mutex_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace core
