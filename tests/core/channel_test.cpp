/*
 * Checks how core::Channel and core::Select hand values between threads. A channel holds no
 * buffer, so a sending thread gets on only when a receiver takes its value, and a close or an
 * ended context releases whoever is waiting. The tests run producers on their own threads, drive
 * the receiving side from the test's thread, and join before they compare results that the other
 * threads wrote.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(ChannelTest, SendWaitsForTheReceiverAndValuesArriveInOrder) {
  core::Channel<int> ch;
  std::atomic<int> delivered{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_FALSE(ch.Send(core::Context::Background(), i));
      delivered = i + 1;  // Send returned: the receiver holds value i
    }
    ch.Close();
  });
  std::vector<int> got;
  while (true) {
    auto v = ch.Receive(core::Context::Background());
    ASSERT_TRUE(v);
    // A good result holding an empty optional means the channel was closed, as opposed to a failed
    // result, which carries the context's error. Close runs after the last Send returned, so no
    // value is left behind.
    if (!*v) break;
    // Unbuffered: the producer is never more than one value ahead of what was received.
    EXPECT_LE(delivered.load(), static_cast<int>(got.size()) + 1);
    // The push comes after the check above: on receiving value 5, got holds 5 values, and
    // delivered is 5, or already 6 if the producer's Send has returned.
    got.push_back(**v);
  }
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, SendWithoutReceiverEndsWithItsContext) {
  core::Channel<std::string> ch;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 30ms);
  // Nobody receives, so this blocks until the 30 ms are over and must then take its value back out
  // of the channel.
  core::Error err = ch.Send(ctx, "lost");
  EXPECT_TRUE(err.Is(core::ContextDeadlineExceeded()));
  // The withdrawn value is not delivered later.
  EXPECT_FALSE(ch.TryReceive().has_value());
  cancel();
}

TEST(ChannelTest, ReceiveEndsWithItsContextAndClosedChannels) {
  core::Channel<int> ch;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = ch.Receive(ctx);
  t.join();
  // Ending by context gives a failed result, while the close further down gives a good result
  // without a value. Callers tell the two apart this way.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ContextCanceled()));

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  auto closed = ch.Receive(core::Context::Background());
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value());
  EXPECT_TRUE(ch.Send(core::Context::Background(), 1).Is(core::ChannelClosed()));
}

TEST(ChannelTest, CloseReleasesBlockedSenders) {
  core::Channel<int> ch;
  // A waiter that takes nothing: the channel signals it once the sender is queued.
  auto queued = std::make_shared<core::detail::ChannelWaiter>();
  ch.AddWaiter(queued);
  core::Error err;
  std::thread sender([&] { err = ch.Send(core::Context::Background(), 7); });
  auto [limit, stopWaiting] = core::Context::WithTimeout(core::Context::Background(), 10s);
  EXPECT_TRUE(queued->Wait(limit)) << "the sender was never queued";
  // The waiter took nothing, so the sender is still blocked with its 7 when the channel is closed
  // on the next line.
  ch.RemoveWaiter(queued);
  ch.Close();
  sender.join();
  // The queued sender is released with the error.
  EXPECT_TRUE(err.Is(core::ChannelClosed()));
}

TEST(SelectTest, TakesFromWhicheverChannelDelivers) {
  core::Channel<int> numbers;
  core::Channel<core::Error> failures;
  // Each Send blocks until Select has taken its value, which fixes the order of the three events:
  // the number, the error, then the close of numbers.
  std::thread producer([&] {
    numbers.Send(core::Context::Background(), 1);
    failures.Send(core::Context::Background(), core::Error::New("boom"));
    numbers.Close();
  });
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto which = core::Select(
        core::Context::Background(),
        core::OnReceive(numbers,
                        [&](std::optional<int> v) {
                          seen.push_back(v ? std::string("n").append(std::to_string(*v))
                                           : "closed");
                        }),
        core::OnReceive(failures, [&](std::optional<core::Error> e) {
          seen.push_back(e ? std::string("e:").append(e->Text()) : "failures closed");
        }));
    ASSERT_TRUE(which);
  }
  producer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"n1", "e:boom", "closed"}));
}

TEST(SelectTest, EndsWithTheContextWithoutRunningHandlers) {
  core::Channel<int> a;
  core::Channel<std::string> b;
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 20ms);
  bool ran = false;
  // Both channels stay silent, so only the context can end the Select, and neither handler may be
  // called with an empty optional in that case.
  auto which = core::Select(ctx, core::OnReceive(a, [&](std::optional<int>) { ran = true; }),
                            core::OnReceive(b, [&](std::optional<std::string>) { ran = true; }));
  ASSERT_FALSE(which);
  EXPECT_TRUE(which.error().Is(core::ContextDeadlineExceeded()));
  EXPECT_FALSE(ran);

  // A sender blocked on a channel that nobody selects any more gives up with its own context.
  auto [sendCtx, sendCancel] = core::Context::WithTimeout(core::Context::Background(), 20ms);
  EXPECT_TRUE(a.Send(sendCtx, 1).Is(core::ContextDeadlineExceeded()));
  cancel();
  sendCancel();
}

TEST(SelectTest, ManyProducersOneConsumerUnderCancellation) {
  core::Channel<int> ch;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, ctx = ctx] {
      for (int i = 0; i < 1000; ++i) {
        // An error converts to true, so the first refused send ends this producer. With 4000
        // values on offer and only 500 taken, no producer can finish its 1000, hence exactly 4
        // refusals.
        if (ch.Send(ctx, i)) {
          ++refused;
          return;
        }
        ++sent;
      }
    });
  }
  int received = 0;
  while (received < 500) {
    auto v = ch.Receive(ctx);
    ASSERT_TRUE(v);
    ++received;
  }
  cancel();
  for (auto& t : producers) t.join();
  // Every successful send was received exactly once; the rest were refused, none lost.
  EXPECT_EQ(sent.load(), received);
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
