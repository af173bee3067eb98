#include "amqp/shipping_queue.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "metrics/metric_vec.h"
#include "metrics/registry.h"

namespace amqp {
namespace {

using namespace std::chrono_literals;

// Waits between attempts while the broker does not take lines: short at first (a channel
// being re-opened), then once a second, so lines go out within about a second of the
// connection's return without a busy loop during a long outage.
constexpr std::chrono::milliseconds kFirstRetryDelay{50};
constexpr std::chrono::milliseconds kLongestRetryDelay{1000};
// Lines sent in one request to the connection: one round trip to its owner thread for many.
constexpr std::size_t kBatch = 256;

void WriteToStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct DroppedMetric {
  std::shared_ptr<metrics::CounterVec> vec;
  metrics::Counter* series = nullptr;
};

metrics::Counter& DroppedCounter() {
  // Never destroyed: lines may be dropped while the process ends.
  static DroppedMetric* metric = [] {
    auto* m = new DroppedMetric;
    m->vec = std::make_shared<metrics::CounterVec>(
        metrics::MetricOpts{"logs_shipping_dropped_records_total",
                            "Log records not shipped to the message bus because the waiting "
                            "queue was full."},
        std::vector<std::string>{});
    m->series = m->vec->WithLabelValues({});
    // A registry that already holds the name (a second registry made the default later) keeps
    // its own; the count goes on here regardless.
    (void)metrics::DefaultRegisterer()->Register(m->vec);
    return m;
  }();
  return *metric->series;
}

}  // namespace

void CountDroppedLogRecord() { DroppedCounter().Inc(); }
double DroppedLogRecords() { return DroppedCounter().Value(); }

ShippingQueue::ShippingQueue(PublishFunc publish, ShippingLimits limits, ReportFunc report,
                             DropFunc onDrop)
    : publish_(std::move(publish)),
      limits_(limits),
      report_(report ? std::move(report) : ReportFunc(WriteToStandardError)),
      onDrop_(onDrop ? std::move(onDrop) : DropFunc(CountDroppedLogRecord)) {
  (void)DroppedCounter();  // the metric shows 0 from the start of shipping
  task_ = std::thread([this] { Run(); });
}

ShippingQueue::~ShippingQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
}

bool ShippingQueue::Push(std::string line) {
  bool dropped = false;
  bool report = false;
  std::size_t records = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (lines_.size() + inFlight_.size() >= limits_.maxRecords ||
        bytes_ + line.size() > limits_.maxBytes) {
      ++dropped_;
      dropped = true;
      report = !reportedOutage_;
      reportedOutage_ = true;
      records = lines_.size() + inFlight_.size();
      bytes = bytes_;
    } else {
      bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
  }
  if (dropped) {
    onDrop_();
    if (report) {
      report_("log shipping: " + std::to_string(records) + " records (" + std::to_string(bytes) +
              " bytes) wait for the message bus, the most that is kept (" +
              std::to_string(limits_.maxRecords) + " records, " + std::to_string(limits_.maxBytes) +
              " bytes): further records stay in the log file only until the queue has room "
              "again; the metric logs_shipping_dropped_records_total counts them\n");
    }
    return false;
  }
  changed_.notify_all();
  return true;
}

bool ShippingQueue::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return lines_.empty() && inFlight_.empty(); });
}

std::size_t ShippingQueue::Waiting() const {
  std::lock_guard lock(mu_);
  return lines_.size() + inFlight_.size();
}

std::size_t ShippingQueue::WaitingBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t ShippingQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void ShippingQueue::Run() {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !lines_.empty() || !inFlight_.empty(); });
    if (stopping_) return;
    // Lines that failed last time go first; then up to a batch from the front of the queue.
    while (inFlight_.size() < kBatch && !lines_.empty()) {
      inFlight_.push_back(std::move(lines_.front()));
      lines_.pop_front();
    }
    lock.unlock();
    core::Error err;
    std::size_t sent = std::min(publish_(inFlight_, err), inFlight_.size());
    lock.lock();
    for (std::size_t i = 0; i < sent; ++i) bytes_ -= inFlight_[i].size();
    inFlight_.erase(inFlight_.begin(), inFlight_.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!err) {
      delay = kFirstRetryDelay;
      if (lines_.empty() && inFlight_.empty()) {
        reportedOutage_ = false;  // the outage is over: a later one is reported again
        changed_.notify_all();    // Flush
      }
      continue;
    }
    if (sent > 0) delay = kFirstRetryDelay;
    changed_.wait_for(lock, delay, [this] { return stopping_; });
    delay = std::min(delay * 2, kLongestRetryDelay);
  }
}

}  // namespace amqp
