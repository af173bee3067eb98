/*
 * Request threads update series through relaxed atomics, and a scrape turns those series into
 * metric families. Bucket counts are kept separately per bucket and become cumulative only while a
 * snapshot is taken, so an observation touches a single bucket. Exemplars don't fit in an atomic,
 * so each sits in its own slot behind a spin lock. The Collect methods walk the series map under
 * its shared lock, so updates go on during a scrape and a snapshot may catch one half done.
 */
#include "metrics/metric_vec.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace metrics {
namespace {

// Exemplar timestamps need no better than millisecond precision, and the coarse clock costs a
// fraction of the precise one on the request path.
double NowUnixSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Tries the exchange first, then waits on plain loads, so waiting threads don't keep pulling the
// cache line away from the holder. After 64 failed checks it yields on each further one, which
// lets a preempted holder run.
void SpinLock::lock() noexcept {
  for (int spins = 0;; ++spins) {
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    while (locked_.load(std::memory_order_relaxed)) {
      if (++spins > 64) std::this_thread::yield();
    }
  }
}

// The clock is read before the lock is taken to keep the locked part short. Two racing writers may
// therefore leave the slightly older timestamp in the slot.
void ExemplarSlot::Store(const ExemplarLabels& labels, double value) {
  const double now = NowUnixSeconds();
  std::lock_guard lock(lock_);
  exemplar_.labels = labels;
  exemplar_.value = value;
  exemplar_.timestampSeconds = now;
  set_ = true;
}

std::optional<Exemplar> ExemplarSlot::Load() const {
  std::lock_guard lock(lock_);
  // Until the first Store there is no exemplar to report, rather than an empty one.
  if (!set_) return std::nullopt;
  return exemplar_;
}

namespace detail {

void BuildSeriesKey(std::span<const std::string_view> values, std::string& key) {
  key.clear();
  for (auto value : values) {
    key.append(value);
    // The separator also follows the last value, so {"ab", "c"} and {"a", "bc"} give different
    // keys, and so do empty values in different positions.
    key.push_back('\xff');
  }
}

template <class Series>
Labels VecBase<Series>::LabelsOf(const std::vector<std::string>& values) const {
  Labels labels;
  labels.reserve(values.size());
  // Pairs by position, which is sound because SeriesMap::Get refuses a value list of the wrong
  // length. Sorting has to come after the pairing.
  for (std::size_t i = 0; i < values.size(); ++i) labels.push_back({labelNames_[i], values[i]});
  std::sort(labels.begin(), labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return labels;
}

// LabelsOf is defined in this source file, so a vector over a new series type needs its own
// instantiation here or it won't link.
template class VecBase<Counter>;
template class VecBase<Histogram>;
template class VecBase<Summary>;

}  // namespace detail

void Counter::Add(double amount) {
  // Written as a negated comparison so that NaN is dropped as well; `amount < 0` would let it
  // through and spoil the total for good.
  if (!(amount >= 0)) return;
  value_.fetch_add(amount, std::memory_order_relaxed);
}

void Counter::AddWithExemplar(double amount, const ExemplarLabels& exemplar) {
  if (!(amount >= 0)) return;
  value_.fetch_add(amount, std::memory_order_relaxed);
  // The exemplar carries this increment, not the running total.
  exemplar_.Store(exemplar, amount);
}

core::Result<void> CounterVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family = EmptyFamily();
  series_.ForEach([&](const std::vector<std::string>& values, const Counter& counter) {
    MetricSnapshot snapshot;
    snapshot.labels = LabelsOf(values);
    snapshot.value = counter.Value();
    snapshot.exemplar = counter.LastExemplar();
    family.metrics.push_back(std::move(snapshot));
  });
  // A family without any series yet is still appended, with no metrics in it.
  out.push_back(std::move(family));
  return {};
}

// Keeps a reference to the bounds, so the caller's vector must outlive the histogram and stay
// unchanged. The additional slot in both arrays is the +Inf bucket.
Histogram::Histogram(const std::vector<double>& upperBounds)
    : upperBounds_(upperBounds),
      counts_(new std::atomic<std::uint64_t>[upperBounds.size() + 1]),
      exemplars_(new ExemplarSlot[upperBounds.size() + 1]) {
  for (std::size_t i = 0; i <= upperBounds.size(); ++i) counts_[i].store(0);
}

std::size_t Histogram::BucketOf(double value) const {
  // Upper bounds are inclusive; NaN and values past the last bound land in +Inf.
  if (std::isnan(value)) return upperBounds_.size();
  // Finds the first bound not below the value: with bounds 0.1 and 0.15, 0.15 gives index 1 and
  // 0.2 gives index 2, the +Inf slot. NaN would compare its way to index 0, hence the check
  // before.
  const auto it = std::lower_bound(upperBounds_.begin(), upperBounds_.end(), value);
  return static_cast<std::size_t>(it - upperBounds_.begin());
}

void Histogram::Observe(double value) {
  counts_[BucketOf(value)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::ObserveWithExemplar(double value, const ExemplarLabels& exemplar) {
  const std::size_t bucket = BucketOf(value);
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  exemplars_[bucket].Store(exemplar, value);
}

void Histogram::Snapshot(MetricSnapshot& out) const {
  std::uint64_t cumulative = 0;
  out.buckets.clear();
  out.buckets.reserve(upperBounds_.size() + 1);
  for (std::size_t i = 0; i <= upperBounds_.size(); ++i) {
    // Raw counts 2, 1, 3 come out as 2, 3, 6, and the count is then 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const double bound =
        i < upperBounds_.size() ? upperBounds_[i] : std::numeric_limits<double>::infinity();
    out.buckets.push_back(Bucket{bound, cumulative, exemplars_[i].Load()});
  }
  out.count = cumulative;
  // Read after the buckets, so the sum may include observations that the count lacks.
  out.sum = sum_.load(std::memory_order_relaxed);
}

core::Result<void> HistogramVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family = EmptyFamily();
  series_.ForEach([&](const std::vector<std::string>& values, const Histogram& histogram) {
    MetricSnapshot snapshot;
    snapshot.labels = LabelsOf(values);
    histogram.Snapshot(snapshot);
    family.metrics.push_back(std::move(snapshot));
  });
  out.push_back(std::move(family));
  return {};
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  // Rounded to 15 significant digits so that 0.1 * 1.5 is the bound 0.15 and prints as such,
  // not as 0.15000000000000002.
  std::vector<double> bounds;
  double bound = start;
  // Only the stored copy is rounded; the running bound keeps full precision, so rounding errors
  // don't build up. A count of zero or less gives no bounds.
  for (int i = 0; i < count; ++i, bound *= factor) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", bound);
    bounds.push_back(std::strtod(text, nullptr));
  }
  return bounds;
}

// Sum and count are two independent updates, so a scrape in between sees the new sum with the old
// count.
void Summary::Observe(double value) {
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

core::Result<void> SummaryVec::Collect(std::vector<MetricFamily>& out) const {
  MetricFamily family = EmptyFamily();
  series_.ForEach([&](const std::vector<std::string>& values, const Summary& summary) {
    MetricSnapshot snapshot;
    snapshot.labels = LabelsOf(values);
    snapshot.sum = summary.Sum();
    snapshot.count = summary.Count();
    family.metrics.push_back(std::move(snapshot));
  });
  out.push_back(std::move(family));
  return {};
}

}  // namespace metrics
