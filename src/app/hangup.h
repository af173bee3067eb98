#pragma once
// HangupWatcher: SIGHUP reopens the log files (the convention for a rotation done outside the
// service, such as logrotate's move-and-signal) and is logged; it never ends the process.
//
// SIGHUP must be blocked in every thread (the program's start-up does so before any thread
// starts); the watcher takes it with sigwait on a thread of its own, for as long as it lives.
#include <atomic>
#include <memory>
#include <thread>

namespace app {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> closing_;
  std::thread watcher_;
};

}  // namespace app
