#pragma once
// Counters, histograms and summaries partitioned by label values. A series is created on
// first use and lives as long as its family; updating it is a few atomic operations, and
// finding it takes the family's shared lock only (no global lock, no allocation once the
// series exists).
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/registry.h"

namespace metrics {

// Guards one exemplar slot. Writers hold it for a copy of about 150 bytes, so spinning is
// cheaper than a mutex and keeps a histogram's per-bucket slots small.
class SpinLock {
 public:
  void lock() noexcept;
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

class ExemplarSlot {
 public:
  void Store(const ExemplarLabels& labels, double value);
  std::optional<Exemplar> Load() const;

 private:
  mutable SpinLock lock_;
  bool set_ = false;
  Exemplar exemplar_;
};

struct MetricOpts {
  std::string name;
  std::string help;
};

namespace detail {

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// The label values -> series map shared by the vectors.
template <class Series>
class SeriesMap {
 public:
  explicit SeriesMap(std::size_t labelCount) : labelCount_(labelCount) {}

  // nullptr when the number of values is not the number of label names.
  template <class... Args>
  Series* Get(std::span<const std::string_view> values, const Args&... args);

  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    for (const auto& [key, entry] : series_) fn(entry->labelValues, entry->series);
  }

 private:
  struct Entry {
    template <class... Args>
    explicit Entry(std::vector<std::string> values, const Args&... args)
        : labelValues(std::move(values)), series(args...) {}
    std::vector<std::string> labelValues;
    Series series;
  };

  std::size_t labelCount_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Entry>, TransparentHash, std::equal_to<>> series_;
};

// Joins label values into one map key. 0xff never occurs in UTF-8, so keys are unambiguous.
void BuildSeriesKey(std::span<const std::string_view> values, std::string& key);

template <class Series>
template <class... Args>
Series* SeriesMap<Series>::Get(std::span<const std::string_view> values, const Args&... args) {
  if (values.size() != labelCount_) return nullptr;
  thread_local std::string key;  // reused: no allocation per lookup once warm
  BuildSeriesKey(values, key);
  {
    std::shared_lock lock(mutex_);
    if (auto it = series_.find(std::string_view(key)); it != series_.end()) {
      return &it->second->series;
    }
  }
  std::unique_lock lock(mutex_);
  auto [it, inserted] = series_.try_emplace(key, nullptr);
  if (inserted) {
    it->second =
        std::make_unique<Entry>(std::vector<std::string>(values.begin(), values.end()), args...);
  }
  return &it->second->series;
}

// The parts common to every vector: name, help, label names, the series map.
template <class Series>
class VecBase : public Collector {
 public:
  VecBase(MetricOpts opts, MetricType type, std::vector<std::string> labelNames)
      : opts_(std::move(opts)),
        type_(type),
        labelNames_(std::move(labelNames)),
        series_(labelNames_.size()) {}

  std::vector<Descriptor> Describe() const override {
    return {Descriptor{opts_.name, type_, labelNames_, {}}};
  }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }

 protected:
  MetricFamily EmptyFamily() const { return MetricFamily{opts_.name, opts_.help, type_, {}}; }
  Labels LabelsOf(const std::vector<std::string>& values) const;

  MetricOpts opts_;
  MetricType type_;
  std::vector<std::string> labelNames_;
  SeriesMap<Series> series_;
};

}  // namespace detail

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter only goes up.
  void Add(double amount);
  void AddWithExemplar(double amount, const ExemplarLabels& exemplar);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  std::optional<Exemplar> LastExemplar() const { return exemplar_.Load(); }

 private:
  std::atomic<double> value_{0};
  ExemplarSlot exemplar_;
};

class CounterVec final : public detail::VecBase<Counter> {
 public:
  CounterVec(MetricOpts opts, std::vector<std::string> labelNames)
      : VecBase(std::move(opts), MetricType::kCounter, std::move(labelNames)) {}

  // The series with these values, in label-name order; nullptr when the count is wrong.
  Counter* WithLabelValues(std::span<const std::string_view> values) { return series_.Get(values); }
  Counter* WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override;
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& upperBounds);
  void Observe(double value);
  void ObserveWithExemplar(double value, const ExemplarLabels& exemplar);
  // Cumulative buckets, the last one +Inf; count is the +Inf bucket, so the two agree.
  void Snapshot(MetricSnapshot& out) const;

 private:
  std::size_t BucketOf(double value) const;

  const std::vector<double>& upperBounds_;  // owned by the vector, without +Inf
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::unique_ptr<ExemplarSlot[]> exemplars_;
  std::atomic<double> sum_{0};
};

class HistogramVec final : public detail::VecBase<Histogram> {
 public:
  // Upper bounds must be ascending; +Inf is implied. Bad bounds make Register fail.
  HistogramVec(MetricOpts opts, std::vector<double> upperBounds,
               std::vector<std::string> labelNames)
      : VecBase(std::move(opts), MetricType::kHistogram, std::move(labelNames)),
        upperBounds_(std::move(upperBounds)) {}

  Histogram* WithLabelValues(std::span<const std::string_view> values) {
    return series_.Get(values, upperBounds_);
  }
  Histogram* WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  const std::vector<double>& UpperBounds() const { return upperBounds_; }
  std::vector<Descriptor> Describe() const override {
    return {Descriptor{opts_.name, type_, labelNames_, upperBounds_}};
  }
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::vector<double> upperBounds_;
};

// n buckets starting at `start`, each `factor` times the previous one.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// A summary without quantiles: sum and count only. It takes no exemplars.
class Summary {
 public:
  void Observe(double value);
  double Sum() const { return sum_.load(std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> sum_{0};
  std::atomic<std::uint64_t> count_{0};
};

class SummaryVec final : public detail::VecBase<Summary> {
 public:
  SummaryVec(MetricOpts opts, std::vector<std::string> labelNames)
      : VecBase(std::move(opts), MetricType::kSummary, std::move(labelNames)) {}

  Summary* WithLabelValues(std::span<const std::string_view> values) { return series_.Get(values); }
  Summary* WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override;
};

}  // namespace metrics
