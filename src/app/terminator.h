#pragma once
// Terminator: turns SIGINT/SIGTERM into the cancellation of the application context, and runs
// the registered stop hooks once that context (or the run context given to Wait) ends.
//
// Hooks run by ascending order; hooks of one order run at the same time, each on its own
// thread with a fresh context limited to the hook's time limit, and the next order starts
// only when all of them returned or ran out of time. A hook that runs out of time is
// abandoned (it may keep running); one that throws counts as returned. Each outcome is one
// log line. The signals stay captured until the process ends, so a second signal during the
// stop changes nothing.
//
// The signals must be blocked in every thread (the program's start-up does so before any
// thread starts); the terminator takes them with sigwait on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace app {

using StopHook = std::function<void(const core::Context& ctx)>;

class Terminator {
 public:
  Terminator(const core::Context& parent, std::vector<int> signals);
  ~Terminator();
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  // Cancelled when one of the signals arrives (or the parent ends).
  const core::Context& Context() const { return appCtx_; }

  // Where the hook outcome lines go (info level).
  void SetLogger(std::function<void(const std::string& line)> log);
  // The lines go to a copy of `entry` taken now, with the application context: a process
  // logger replaced later (registration adds the instance id) does not change them.
  void SetLogger(const logging::Entry& entry);

  // Registers a hook; waits while a stop sequence is running.
  void Register(int order, std::string name, std::chrono::nanoseconds limit, StopHook hook);

  // Runs the stop sequence once `ctx` ends, and blocks until it completed. Fails with
  // "termination timed out after <limit>" when the sequence needs more than `limit` from the
  // moment `ctx` ended.
  core::Error Wait(const core::Context& ctx, std::chrono::nanoseconds limit);

  // "component: \"httpServer\" (order: 2)", or "nameless component (order: 1)".
  static std::string Describe(const std::string& name, int order);

  struct State;

 private:
  std::shared_ptr<State> state_;
  core::Context appCtx_;
  core::CancelFunc cancelApp_;
  std::vector<int> signals_;
  std::thread watcher_;
};

}  // namespace app
