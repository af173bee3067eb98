/*
 * Runs a thread that takes SIGHUP synchronously and reopens the log files, and ends that thread
 * with the same signal.
 */
#include "app/hangup.h"

#include <pthread.h>
#include <signal.h>

#include "logging/system_logger.h"
#include "textfmt/format.h"

namespace app {

HangupWatcher::HangupWatcher() : closing_(std::make_shared<std::atomic<bool>>(false)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // The watcher inherits the mask; sigwait needs the signal blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([closing = closing_, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (closing->load()) return;
      const std::size_t files = logging::ReopenLogFiles();
      logging::ProcessLogger().LogWithCtx(
          logging::Level::kInfo, core::Context::Background(),
          textfmt::Sprintf("SIGHUP received: %d log file(s) reopened, the service goes on", files));
    }
  });
}

HangupWatcher::~HangupWatcher() {
  // The flag must be set before the signal goes out: the woken thread then returns instead of
  // reopening files and waiting again, which would leave join blocked.
  closing_->store(true);
  pthread_kill(watcher_.native_handle(), SIGHUP);
  watcher_.join();
}

}  // namespace app
