#include "app/terminator.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "textfmt/format.h"

namespace app {

namespace {
using Clock = std::chrono::steady_clock;

struct Hook {
  int order;
  std::string name;
  std::chrono::nanoseconds limit;
  StopHook fn;
};

// What the hook's own thread reports to the thread that waits for it.
struct HookOutcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool returned = false;
  bool lateReturn = false;  // returned only after its limit had passed
  bool failed = false;
  std::string failure;
};

}  // namespace

struct Terminator::State {
  std::mutex mutex;  // the hook table; held for the whole stop sequence
  std::vector<Hook> hooks;
  std::function<void(const std::string&)> log = [](const std::string&) {};
  std::atomic<bool> closing{false};

  void RunHook(const Hook& hook, const std::function<void(const std::string&)>& logLine) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), hook.limit);
    auto outcome = std::make_shared<HookOutcome>();
    const std::string description = Describe(hook.name, hook.order);
    const auto start = Clock::now();
    // The hook may outlive its limit; it runs detached and owns what it uses.
    std::thread([fn = hook.fn, ctx = ctx, outcome] {
      bool failed = false;
      std::string failure;
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
      } catch (...) {
        failed = true;
        failure = "unknown failure";
      }
      bool late = ctx.Done();  // only the deadline can have ended it by now
      std::lock_guard lock(outcome->mutex);
      outcome->returned = true;
      outcome->lateReturn = late;
      outcome->failed = failed;
      outcome->failure = std::move(failure);
      outcome->cv.notify_all();
    }).detach();

    std::unique_lock lock(outcome->mutex);
    bool returned = outcome->cv.wait_for(lock, hook.limit, [&] { return outcome->returned; });
    auto took = Clock::now() - start;
    // A hook that gives up because its own limit ran out has timed out, whichever of the two
    // threads notices first.
    if (!returned || outcome->lateReturn) {
      logLine(
          textfmt::Sprintf("registered hook timed out after %v for %v", hook.limit, description));
    } else if (outcome->failed) {
      logLine(textfmt::Sprintf("registered hook panicked after %v for %v, recovered: %+v", took,
                               description, outcome->failure));
    } else {
      logLine(
          textfmt::Sprintf("registered hook finished termination in %v (out of maximum %v) for %v",
                           took, hook.limit, description));
    }
    lock.unlock();
    cancel();
  }

  void RunStopSequence() {
    std::lock_guard lock(mutex);
    std::set<int> orders;
    for (const auto& h : hooks) orders.insert(h.order);
    auto logLine = log;
    for (int order : orders) {
      std::vector<std::thread> waiting;
      for (const auto& h : hooks) {
        if (h.order != order) continue;
        waiting.emplace_back([this, &h, &logLine] { RunHook(h, logLine); });
      }
      for (auto& t : waiting) t.join();
    }
  }
};

std::string Terminator::Describe(const std::string& name, int order) {
  bool blank =
      std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; });
  if (blank) return textfmt::Sprintf("nameless component (order: %d)", order);
  return textfmt::Sprintf("component: %q (order: %d)", name, order);
}

Terminator::Terminator(const core::Context& parent, std::vector<int> signals)
    : state_(std::make_shared<State>()), signals_(std::move(signals)) {
  auto [ctx, cancel] = core::Context::WithCancel(parent);
  appCtx_ = ctx;
  cancelApp_ = cancel;
  if (signals_.empty()) return;

  sigset_t set;
  sigemptyset(&set);
  for (int s : signals_) sigaddset(&set, s);
  // The watcher inherits the mask; sigwait needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([st = state_, set, cancel = cancelApp_] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (st->closing.load()) return;
      cancel();  // later signals land here too and change nothing
    }
  });
}

Terminator::~Terminator() {
  if (watcher_.joinable()) {
    state_->closing.store(true);
    pthread_kill(watcher_.native_handle(), signals_.front());
    watcher_.join();
  }
  cancelApp_();
}

void Terminator::SetLogger(std::function<void(const std::string&)> log) {
  std::lock_guard lock(state_->mutex);
  state_->log = std::move(log);
}

void Terminator::SetLogger(const logging::Entry& entry) {
  SetLogger([entry = entry.WithContext(appCtx_)](const std::string& line) { entry.Info(line); });
}

void Terminator::Register(int order, std::string name, std::chrono::nanoseconds limit,
                          StopHook hook) {
  std::lock_guard lock(state_->mutex);
  state_->hooks.push_back({order, std::move(name), limit, std::move(hook)});
}

core::Error Terminator::Wait(const core::Context& ctx, std::chrono::nanoseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread sequence([st = state_, ctx, done] {
    ctx.Wait();
    st->RunStopSequence();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  ctx.Wait();
  std::unique_lock lock(done->mutex);
  if (done->cv.wait_for(lock, limit, [&] { return done->done; })) {
    lock.unlock();
    sequence.join();
    return {};
  }
  lock.unlock();
  sequence.detach();  // abandoned with the hooks it waits for; the process is ending
  return core::Error::New(textfmt::Sprintf("termination timed out after %v", limit));
}

}  // namespace app
