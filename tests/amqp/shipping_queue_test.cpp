// The shipping queue's byte bound, with a publisher the test switches between an outage and a
// working broker: the lines of a failed attempt (in flight, kept to try again) still take up
// room, a line past the bound is dropped and counted, and each outage is reported once.
#include "amqp/shipping_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace amqp {
namespace {

using namespace std::chrono_literals;

// Stands in for the broker connection: takes every line while up, none while down.
struct Broker {
  std::mutex mutex;
  std::condition_variable attempted;
  bool down = false;
  std::size_t largestAttempt = 0;  // the most lines handed to one attempt
  std::vector<std::string> shipped;

  std::size_t Publish(std::span<const std::string> lines, core::Error& err) {
    std::lock_guard lock(mutex);
    largestAttempt = std::max(largestAttempt, lines.size());
    attempted.notify_all();
    if (down) {
      err = core::Error::New("broker down");
      return 0;
    }
    shipped.insert(shipped.end(), lines.begin(), lines.end());
    return lines.size();
  }
  void SetDown(bool value) {
    std::lock_guard lock(mutex);
    down = value;
    largestAttempt = 0;
  }
  bool WaitForAttemptWith(std::size_t lines) {
    std::unique_lock lock(mutex);
    return attempted.wait_for(lock, 10s, [&] { return largestAttempt >= lines; });
  }
};

// Ten bytes each.
std::string Line(int i) {
  std::string line = "line " + std::to_string(100 + i);
  line.resize(9, ' ');
  return line + "\n";
}

TEST(ShippingQueue, LinesInFlightCountAgainstTheByteBoundAndEachOutageIsReported) {
  Broker broker;
  std::vector<std::string> reports;  // written by Push, on this thread
  int drops = 0;
  ShippingQueue queue([&](std::span<const std::string> lines,
                          core::Error& err) { return broker.Publish(lines, err); },
                      {.maxRecords = 1000, .maxBytes = 100},
                      [&](const std::string& text) { reports.push_back(text); },
                      [&] { ++drops; });

  broker.SetDown(true);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.Push(Line(i)));
  // A failed attempt has taken all six: they wait in flight, to be tried again.
  ASSERT_TRUE(broker.WaitForAttemptWith(6));
  for (int i = 6; i < 10; ++i) ASSERT_TRUE(queue.Push(Line(i))) << "100 bytes fit exactly";
  EXPECT_FALSE(queue.Push("x")) << "the 60 bytes in flight take up room";
  EXPECT_FALSE(queue.Push("y"));
  EXPECT_EQ(queue.Dropped(), 2u);
  EXPECT_EQ(drops, 2);
  ASSERT_EQ(reports.size(), 1u) << "one report per outage";
  EXPECT_EQ(reports[0],
            "log shipping: 10 records (100 bytes) wait for the message bus, the most that is kept "
            "(1000 records, 100 bytes): further records stay in the log file only until the queue "
            "has room again; the metric logs_shipping_dropped_records_total counts them\n");

  // The broker is back: the ten kept lines go out in order and make room again.
  broker.SetDown(false);
  ASSERT_TRUE(queue.Flush(10s));
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back(Line(i));
  {
    std::lock_guard lock(broker.mutex);
    EXPECT_EQ(broker.shipped, want);
  }
  EXPECT_TRUE(queue.Push("z\n"));
  ASSERT_TRUE(queue.Flush(10s));

  // A second outage fills the queue again and is reported again.
  broker.SetDown(true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.Push(Line(i)));
  EXPECT_FALSE(queue.Push("x"));
  EXPECT_EQ(queue.Dropped(), 3u);
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace amqp
