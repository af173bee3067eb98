#pragma once
// ShippingQueue: the waiting room of log shipping. A logging call hands its line over and
// returns at once; one publishing task sends the lines in the order they came, and keeps a
// line that the broker did not take (an outage, a reconnection under way) to try it again,
// so every line of an outage goes out, in order, once the connection is back.
//
// The queue is bounded by a number of lines and a number of bytes (the line being published
// counts too). A line that does not fit is dropped: counted, and reported once per outage
// on standard error (an outage ends when the queue has been emptied again).
//
//   ShippingQueue queue([&](std::span<const std::string> lines, core::Error& err) {
//                         return publisher->PublishBodiesOnce(ctx, key, lines, err); },
//                       {.maxRecords = 10000, .maxBytes = 16 << 20});
//   queue.Push(line);              // never waits for the broker
//   queue.Flush(5s);               // at exit: what can still go out, goes out
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace amqp {

struct ShippingLimits {
  std::size_t maxRecords = 10000;
  std::size_t maxBytes = 16u << 20;  // 16 MiB
};

class ShippingQueue {
 public:
  // One attempt to publish lines in order: returns how many went out and sets `err` when the
  // rest did not; those are tried again, first, on the next attempt.
  using PublishFunc =
      std::function<std::size_t(std::span<const std::string> lines, core::Error& err)>;
  // Where the once-per-outage drop report goes (standard error by default).
  using ReportFunc = std::function<void(const std::string& text)>;
  // Counts each dropped line (the process metric by default).
  using DropFunc = std::function<void()>;

  ShippingQueue(PublishFunc publish, ShippingLimits limits, ReportFunc report = nullptr,
                DropFunc onDrop = nullptr);
  // Ends the publishing task; lines still waiting are given up (Flush first to send them).
  ~ShippingQueue();
  ShippingQueue(const ShippingQueue&) = delete;
  ShippingQueue& operator=(const ShippingQueue&) = delete;

  // Queues one line; false when it was dropped because the queue is full.
  bool Push(std::string line);
  // Waits until every queued line has been published or `limit` has passed; true when the
  // queue is empty.
  bool Flush(std::chrono::milliseconds limit);

  std::size_t Waiting() const;
  // The bytes of the waiting lines (the one being published included).
  std::size_t WaitingBytes() const;
  std::uint64_t Dropped() const;
  const ShippingLimits& Limits() const { return limits_; }

 private:
  void Run();

  const PublishFunc publish_;
  const ShippingLimits limits_;
  const ReportFunc report_;
  const DropFunc onDrop_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  // Taken from the front of `lines_` for the attempt under way (or to try again); they still
  // count against the bound. Changed only by the publishing task, under the lock.
  std::vector<std::string> inFlight_;
  std::size_t bytes_ = 0;  // of `lines_` and `inFlight_`
  bool reportedOutage_ = false;  // the drop report of this outage has been written
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread task_;
};

// The process-wide count of log lines dropped by full shipping queues, registered once as the
// counter "logs_shipping_dropped_records_total" with the default metrics registerer.
void CountDroppedLogRecord();
double DroppedLogRecords();

}  // namespace amqp
