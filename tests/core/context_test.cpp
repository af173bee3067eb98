/*
 * Checks that a core::Context ends by cancellation or deadline, hands that end down to the
 * contexts derived from it, and carries values along the same chain. The later tests compare the
 * counts of the shared deadline timer before and after, to show that entries are released once.
 * The last one keeps a detached thread running through process exit to show that the sentinel
 * errors are still usable then.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/channel.h"

using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
  core::Context bg = core::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  // WaitFor returns whether the context ended, so running out of the 1 ms gives false.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancellingParentCancelsWholeSubtree) {
  auto [root, cancelRoot] = core::Context::WithCancel(core::Context::Background());
  auto [child, cancelChild] = core::Context::WithCancel(root);
  // A value context has no cancel function of its own. Placed in the middle of the chain, it shows
  // that cancellation passes through it to the grandchild.
  core::Context valued = core::Context::WithValue(child, "k", 1);
  auto [grandchild, cancelGrand] = core::Context::WithTimeout(valued, 1h);

  std::atomic<bool> callbackRan{false};
  // The flag is checked right after cancelRoot returns with no waiting, so the callback has to run
  // before the cancel call is over.
  std::stop_callback cb(grandchild.StopToken(), [&] { callbackRan = true; });

  cancelRoot();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(callbackRan);
  // The grandchild has a deadline of its own an hour away, but its error names what really ended
  // it, the cancelled root.
  EXPECT_TRUE(grandchild.Err().Is(core::ContextCanceled()));
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [root, cancelRoot] = core::Context::WithCancel(core::Context::Background());
  auto [child, cancelChild] = core::Context::WithCancel(root);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
  cancelRoot();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 5 s are only an upper bound: the wait returns true as soon as the 30 ms deadline ends the
  // context.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  cancel();  // after the end: keeps the first reason
  EXPECT_TRUE(ctx.Err().Is(core::ContextDeadlineExceeded()));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, c1] = core::Context::WithTimeout(core::Context::Background(), 20ms);
  auto [child, c2] = core::Context::WithTimeout(parent, 1h);
  // The earlier of the two deadlines wins: 20 ms from the parent against the hour asked for here.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(core::ContextDeadlineExceeded()));
}

TEST(Context, DerivedFromEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  auto [child, c2] = core::Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  // A deadline one second in the past ends the context during its creation, so its error is there
  // without any wait.
  auto [late, c3] =
      core::Context::WithDeadline(core::Context::Background(), core::Clock::now() - 1s);
  EXPECT_TRUE(late.Err().Is(core::ContextDeadlineExceeded()));
}

TEST(Context, ValuesShadowAndInherit) {
  core::Context a =
      core::Context::WithValue(core::Context::Background(), "user", std::string("u1"));
  core::Context b = core::Context::WithValue(a, "trace", 42);
  core::Context c = core::Context::WithValue(b, "user", std::string("u2"));
  // ValueAs gives a pointer, and the nearest context with the key answers. The value set in c
  // hides the one from a, while b, which lies above c, still sees u1.
  EXPECT_EQ(*c.ValueAs<std::string>("user"), "u2");
  EXPECT_EQ(*b.ValueAs<std::string>("user"), "u1");
  EXPECT_EQ(*c.ValueAs<int>("trace"), 42);
  EXPECT_EQ(c.ValueAs<int>("user"), nullptr);  // wrong type
  EXPECT_EQ(a.Value("missing"), nullptr);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The thread gets its own copy of cancel through the init capture.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
}

TEST(Context, ManyShortLivedDeadlinesAreReleased) {
  // The counts belong to the whole process, so the checks use differences from this starting point
  // and not absolute numbers.
  const core::DeadlineTimerCounts start = core::CurrentDeadlineTimerCounts();
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1h);
    ASSERT_EQ(core::CurrentDeadlineTimerCounts().live, start.live + 1);
    // Even rounds cancel and odd rounds only drop the context, 5000 of each. Both ways must unlink
    // the timer entry, or the live count would be off at the check of the next round.
    if (i % 2 == 0) cancel();  // the others are released by dropping the context
  }
  const core::DeadlineTimerCounts end = core::CurrentDeadlineTimerCounts();
  EXPECT_EQ(end.live, start.live);
  EXPECT_EQ(end.armed - start.armed, 10000u);
  EXPECT_EQ(end.unlinked - start.unlinked, 10000u);
}

// Contexts dropped right as their deadline comes due race the timer thread, which may find
// an entry whose context is already being destroyed. Each entry must be unlinked once.
// Bounded in time; the timer's counts show a double unlink (or a crash does).
TEST(Context, ContextsDroppedAtTheirDeadlineAreUnlinkedOnce) {
  const core::DeadlineTimerCounts start = core::CurrentDeadlineTimerCounts();
  constexpr int kThreads = 4;
  constexpr int kBatch = 32;
  const auto stopAt = core::Clock::now() + 1500ms;
  std::vector<std::thread> threads;
  std::atomic<long> rounds{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; core::Clock::now() < stopAt; ++i) {
        // The delay runs from 20 to 60 microseconds and differs by thread and round, so the drops
        // hit the timer thread at varying moments. Round 3 of thread 1 gives (21 + 13) % 41 = 34,
        // so 54.
        const auto after = std::chrono::microseconds(20 + (i * 7 + t * 13) % 41);
        // Taken before the batch is made, so the 32 deadlines fall at this moment or slightly
        // after it, just when the batch is cleared.
        const auto due = core::Clock::now() + after;
        std::vector<core::Context> batch;
        for (int k = 0; k < kBatch; ++k) {
          batch.push_back(core::Context::WithTimeout(core::Context::Background(), after).first);
        }
        // Spins because a sleep could overshoot by more than the few microseconds in which the
        // race happens.
        while (core::Clock::now() < due) {
        }
        batch.clear();
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_GT(rounds.load(), 0);
  const core::DeadlineTimerCounts end = core::CurrentDeadlineTimerCounts();
  EXPECT_GT(end.armed, start.armed);  // some due too soon were never armed
  // An entry unlinked twice would make the left side larger, and one never unlinked would make it
  // smaller.
  EXPECT_EQ(end.unlinked - start.unlinked, end.armed - start.armed);
  EXPECT_EQ(end.live, start.live);
}

// Threads still running at exit (the deadline timer, hooks abandoned at a stop) copy the
// sentinel errors while the process ends; they must still be there. A sanitizer build
// reports a use after free otherwise.
void CopySentinelsWhileTheProcessExits() {
  // The detached thread refers to this local. That holds because std::exit ends the process
  // without unwinding this frame.
  std::atomic<bool> started{false};
  std::thread([&started] {
    started = true;
    for (;;) {
      core::Error a = core::ContextCanceled();
      core::Error b = core::ContextDeadlineExceeded();
      core::Error c = core::ChannelClosed();
      // Reading the text touches the memory behind each copy. An abort here ends the child with a
      // signal, so the expected exit code 0 is missed.
      if (a.Text().empty() || b.Text().empty() || c.Text().empty()) std::abort();
    }
  }).detach();
  while (!started) {
  }
  // Static objects are destroyed during this call while the thread above is still copying the
  // errors.
  std::exit(0);
}

TEST(ContextDeathTest, SentinelErrorsOutliveTheEndOfTheProcess) {
  // In this style the child process runs the test program afresh instead of continuing from a
  // plain fork, which matters as other tests in this process have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EXIT(CopySentinelsWhileTheProcessExits(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
