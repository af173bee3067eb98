/*
 * Exercises a terminator that owns an application context and, once the context given to Wait
 * ends, runs the registered hooks one after another by order number. The run context is derived
 * from the terminator's own, so a signal or a direct cancel can start the stop. Time is bounded
 * twice, by a limit for the single hook and by one for the whole stop. A hook that overruns or
 * throws is reported through the logger, while an overrun of the whole stop is the error Wait
 * returns.
 */
#include "app/terminator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <regex>

#include "logging/system_logger.h"
#include "logging/test_sinks.h"

using namespace std::chrono_literals;

namespace {

// The signal of the test below must be blocked in every thread, as the program's start-up
// does for SIGINT and SIGTERM; this runs before any thread exists.
const bool kSignalBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  // Threads inherit the mask of the thread that creates them. Unblocked and unhandled, SIGUSR2
  // would end the test process by its default action.
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

class Lines {
 public:
  void Add(const std::string& l) {
    std::lock_guard lock(mu_);
    lines_.push_back(l);
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread adds
  // lines.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Replaces the durations in a hook line by "D", so the line can be compared.
std::string WithoutTimes(const std::string& line) {
  // " in 50.1ms (out of maximum 1s)" becomes " in D (out of maximum 1s)": the limit follows
  // neither " in " nor " after ", so it stays comparable. In UTF-8 "µ" is two bytes, which the
  // repeated set matches one by one.
  static const std::regex kDuration(R"(( in | after )[0-9.]+[a-zµ]+)");
  return std::regex_replace(line, kDuration, "$1D");
}

TEST(Terminator, HooksRunByOrderWithTheirOwnLimits) {
  auto [parent, cancel] = core::Context::WithCancel(core::Context::Background());
  app::Terminator t(parent, {});
  Lines lines;
  t.SetLogger([&](const std::string& l) { lines.Add(WithoutTimes(l)); });
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondSawFirst{false};
  std::atomic<bool> hookCtxEnded{false};
  // Registered ahead of order 1 on purpose, so that the order number and not the sequence of calls
  // must decide. The 50ms sleep in the other hook would expose an overlap.
  t.Register(2, "httpServer", 1s, [&](const core::Context&) { secondSawFirst = firstDone.load(); });
  t.Register(1, "serviceRegistry", 1s, [&](const core::Context& ctx) {
    std::this_thread::sleep_for(50ms);
    firstDone = true;
    hookCtxEnded = ctx.Done();
  });
  // A name of blanks counts as nameless. The wait ends when the 100ms limit ends the hook's
  // context, and the further 200ms make the hook overrun. It captures nothing, so running on
  // touches no local of the test.
  t.Register(3, "  ", 100ms, [](const core::Context& ctx) {
    ctx.WaitFor(10s);
    std::this_thread::sleep_for(200ms);
  });
  t.Register(4, "broken", 1s,
             [](const core::Context&) { throw std::runtime_error("nil pointer"); });

  auto [runCtx, cancelRun] = core::Context::WithCancel(t.Context());
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancelRun();
  });
  core::Error err = t.Wait(runCtx, 5s);
  stopper.join();
  // Neither the timed-out hook nor the throwing one turns into an error of Wait; they show up in
  // the log lines alone.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(secondSawFirst);
  EXPECT_FALSE(hookCtxEnded) << "a hook's context does not descend from the run context";
  EXPECT_EQ(lines.Get(),
            (std::vector<std::string>{
                "registered hook finished termination in D (out of maximum 1s) for component: "
                "\"serviceRegistry\" (order: 1)",
                "registered hook finished termination in D (out of maximum 1s) for component: "
                "\"httpServer\" (order: 2)",
                "registered hook timed out after D for nameless component (order: 3)",
                "registered hook panicked after D for component: \"broken\" (order: 4), "
                "recovered: nil pointer"}));
  // The limit itself is what the time-out line names.
  cancel();
}

TEST(Terminator, TheWholeStopHasALimit) {
  app::Terminator t(core::Context::Background(), {});
  t.SetLogger([](const std::string&) {});
  // The hook's own limit of 2s lies far beyond the 200ms for the whole stop, so the latter has to
  // strike first.
  t.Register(1, "slow", 2s, [](const core::Context& ctx) { ctx.WaitFor(2s); });
  auto [runCtx, cancelRun] = core::Context::WithCancel(t.Context());
  cancelRun();
  core::Error err = t.Wait(runCtx, 200ms);
  EXPECT_EQ(err.Text(), "termination timed out after 200ms");
}

// The terminator keeps the logger entry it was given: a process logger replaced afterwards
// (as registration does, adding the instance id) does not reach its lines.
TEST(Terminator, LogsThroughTheEntryItWasGiven) {
  auto hook = std::make_shared<logging_test::CountingHook>();
  // Kept to restore the process logger at the end. The hook is added to the logger beneath this
  // entry, which the entries derived with WithField share.
  const logging::Entry before = logging::ProcessLogger().Dup();
  before.GetLogger()->AddHook(hook);
  logging::ProcessLogger().Replace(before.WithField("instanceID", "start-up"));
  {
    app::Terminator t(core::Context::Background(), {});
    t.SetLogger(logging::ProcessLogger().Dup());
    logging::ProcessLogger().Replace(before.WithField("instanceID", "registered"));
    t.Register(1, "quick", 1s, [](const core::Context&) {});
    auto [runCtx, cancelRun] = core::Context::WithCancel(t.Context());
    cancelRun();
    EXPECT_FALSE(t.Wait(runCtx, 5s));
  }
  logging::ProcessLogger().Replace(before);
  before.GetLogger()->ReplaceHooks({});
  std::lock_guard lock(hook->mu_);
  ASSERT_EQ(hook->lines.size(), 1u);
  EXPECT_NE(hook->lines[0].find("registered hook finished termination"), std::string::npos)
      << hook->lines[0];
  EXPECT_NE(hook->lines[0].find("start-up"), std::string::npos) << hook->lines[0];
  // The closing quote matters: the message itself begins with "registered hook", whereas only the
  // field value would put a quote right after the word.
  EXPECT_EQ(hook->lines[0].find("registered\""), std::string::npos) << hook->lines[0];
}

TEST(Terminator, ASignalCancelsTheApplicationContext) {
  ASSERT_TRUE(kSignalBlocked);
  app::Terminator t(core::Context::Background(), {SIGUSR2});
  EXPECT_FALSE(t.Context().Done());
  ::kill(::getpid(), SIGUSR2);
  // The signal is picked up asynchronously, so the test waits for the cancellation instead of
  // checking at once.
  EXPECT_TRUE(t.Context().WaitFor(5s));
  ::kill(::getpid(), SIGUSR2);  // a second one changes nothing
  EXPECT_TRUE(t.Context().Done());
}

}  // namespace
