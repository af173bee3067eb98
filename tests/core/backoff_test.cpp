/*
 * Checks the growing delay between retries against fixed tables, and how a retry waits, logs and
 * ends. Most steps use a context that is already cancelled: such a retry returns without sleeping
 * but still counts, so a test can move far along the curve at once. Log messages arrive on another
 * thread, so tests collect them in Messages and wait for the number they expect.
 */
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Collects the messages that the backoff hands to its logger thread.
struct Messages {
  // Guards texts, which the logger thread fills while a test reads it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;

  // The returned function holds a pointer to this object, so the object must outlive the backoff
  // that logs through it.
  core::BackoffLogger Logger() {
    return [this](const core::Context&, std::string_view m) {
      std::lock_guard lock(mutex);
      texts.emplace_back(m);
      cv.notify_all();
    };
  }
  // Returns a copy made under the lock, after n messages or after 10 s. On a timeout it is
  // shorter, so callers check the size.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 10s, [&] { return texts.size() >= n; });
    return texts;
  }
};

core::Context Cancelled() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel();
  return ctx;
}

TEST(BackoffTest, DelayTableAndAttemptsCountWhenCancelled) {
  // The index is the number of attempts already made: with a 15 s maximum the delay is 2 s after
  // ten attempts and 8 s after fifteen.
  const int want15[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 5, 6, 8, 10, 11, 13, 14, 14, 15};
  const int want5[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5, 5};
  struct Case {
    std::chrono::seconds max;
    const int* want;
    std::size_t n;
  };
  for (const Case& c : {Case{15s, want15, std::size(want15)}, Case{5s, want5, std::size(want5)}}) {
    auto b = core::NewBackoff(c.max, {core::BackoffWithLogger(nullptr)});
    const core::Context done = Cancelled();
    for (std::size_t n = 0; n < 200; ++n) {
      // Past the end of its table the delay stays at the maximum, so attempt 22 and later expect
      // 15 or 5.
      const long long want = n < c.n ? c.want[n] : c.max.count();
      // Reading the delay does not count as an attempt; only the retry below moves the count on.
      EXPECT_EQ(b->NextDelay().count(), want) << "max " << c.max.count() << " n " << n;
      core::Error err = b->BackoffRetry(done);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
      EXPECT_TRUE(err.Is(core::ContextCanceled()));
      EXPECT_EQ(b->Attempts(), static_cast<double>(n + 1));  // the attempt still counts
    }
  }
}

TEST(BackoffTest, FractionalMaximumIsKept) {
  auto b = core::NewBackoff(2.5s, {core::BackoffWithLogger(nullptr)});
  const core::Context done = Cancelled();
  for (int i = 0; i < 40; ++i) b->BackoffRetry(done);
  // With the maximum cut to 2 s the same formula would stay just below 3 and truncate to 2 s.
  EXPECT_EQ(b->NextDelay(), 3s);  // 2.5 / (1 + e^-12.5) + 1, truncated
}

TEST(BackoffTest, LogsDurationTextAndWaitsForLiveContexts) {
  Messages messages;
  auto b = core::NewBackoff(15s, {core::BackoffWithLogger(messages.Logger())});
  EXPECT_FALSE(b->BackoffRetry(core::Context::Background()));  // waits its 1 s, then succeeds
  EXPECT_EQ(messages.WaitFor(1), (std::vector<std::string>{"Retrying in 1s\n"}));

  // Deep in the curve: cancelling mid-wait ends the call with the wrapped cancellation.
  const core::Context done = Cancelled();
  // These bring the count from 1 to 26, where the delay has reached 15 s.
  for (int i = 0; i < 25; ++i) b->BackoffRetry(done);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  core::Error err = b->BackoffRetry(ctx);  // would wait 15 s
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(core::ContextCanceled()));
  auto texts = messages.WaitFor(27);  // n = 0, 1..25 cancelled, 26
  ASSERT_EQ(texts.size(), 27u);
  // The index equals the attempt number, so these match entries 9, 10 and 15 of the 15 s table.
  // Cancelled retries log as well.
  EXPECT_EQ(texts[9], "Retrying in 1s\n");
  EXPECT_EQ(texts[10], "Retrying in 2s\n");
  EXPECT_EQ(texts[15], "Retrying in 8s\n");
  EXPECT_EQ(texts.back(), "Retrying in 15s\n");
}

// Leading units that are zero are left out, but smaller ones stay: 3600 s is "1h0m0s", and 3723 s
// is 3600 + 120 + 3.
TEST(BackoffTest, DurationText) {
  EXPECT_EQ(core::WholeSecondsText(0s), "0s");
  EXPECT_EQ(core::WholeSecondsText(8s), "8s");
  EXPECT_EQ(core::WholeSecondsText(60s), "1m0s");
  EXPECT_EQ(core::WholeSecondsText(61s), "1m1s");
  EXPECT_EQ(core::WholeSecondsText(3600s), "1h0m0s");
  EXPECT_EQ(core::WholeSecondsText(3723s), "1h2m3s");
}

}  // namespace
