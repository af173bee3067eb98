#pragma once
// The metrics registry: collectors are registered once at start-up and gathered into
// snapshots on every scrape. A snapshot is plain data that the exposition encoders render.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kSummary };

struct LabelPair {
  std::string name;
  std::string value;
  friend auto operator<=>(const LabelPair&, const LabelPair&) = default;
};
using Labels = std::vector<LabelPair>;

// The labels of one exemplar. OpenMetrics caps an exemplar's label names and values at 128
// characters in all, so the set fits a fixed buffer and recording one allocates nothing.
class ExemplarLabels {
 public:
  static constexpr std::size_t kMaxChars = 128;
  static constexpr std::size_t kMaxPairs = 4;

  // False (and the set unchanged) when the pair would break one of the limits.
  bool Add(std::string_view name, std::string_view value);

  std::size_t size() const { return pairs_; }
  bool empty() const { return pairs_ == 0; }
  std::string_view Name(std::size_t i) const;
  std::string_view Value(std::size_t i) const;

 private:
  std::string_view Slice(std::size_t piece) const;

  std::array<char, kMaxChars> chars_{};
  std::array<std::uint8_t, 2 * kMaxPairs> ends_{};  // end offset of each name and value
  std::uint8_t pairs_ = 0;
};

struct Exemplar {
  ExemplarLabels labels;
  double value = 0;
  double timestampSeconds = 0;  // Unix time of the observation
};

struct Bucket {
  double upperBound = 0;
  std::uint64_t cumulativeCount = 0;
  std::optional<Exemplar> exemplar;
};

// One series at gather time.
struct MetricSnapshot {
  Labels labels;                     // sorted by name
  double value = 0;                  // counter, gauge
  std::optional<Exemplar> exemplar;  // counter
  std::vector<Bucket> buckets;       // histogram: ascending, the last one is +Inf
  double sum = 0;                    // histogram, summary
  std::uint64_t count = 0;           // histogram, summary
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<MetricSnapshot> metrics;
};

// What a collector promises to yield: checked when it is registered.
struct Descriptor {
  std::string name;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;  // variable and constant ones
  std::vector<double> upperBounds;      // histogram buckets without +Inf
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector yields; fixed for its lifetime.
  virtual std::vector<Descriptor> Describe() const = 0;
  // Appends the current families. Called concurrently by scrapes.
  virtual core::Result<void> Collect(std::vector<MetricFamily>& out) const = 0;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual core::Result<void> Register(std::shared_ptr<const Collector> collector) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name, series sorted by their labels.
  virtual core::Result<std::vector<MetricFamily>> Gather() const = 0;
};

class Registry final : public Registerer, public Gatherer {
 public:
  // Refuses invalid metric or label names, repeated label names, a family name already
  // taken, a histogram or summary with a label reserved for its own lines ("le",
  // "quantile"), and histogram bounds that are not finite and strictly ascending.
  core::Result<void> Register(std::shared_ptr<const Collector> collector) override;
  core::Result<std::vector<MetricFamily>> Gather() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::set<std::string, std::less<>> names_;
};

// A registerer that adds constant labels to every metric registered through it.
std::shared_ptr<Registerer> WrapRegistererWith(Labels constantLabels,
                                               std::shared_ptr<Registerer> inner);

// The process-wide default registerer and gatherer, where components that have no factory
// of their own register their metrics. Start-up may replace them.
std::shared_ptr<Registerer> DefaultRegisterer();
std::shared_ptr<const Gatherer> DefaultGatherer();
void SetDefaults(std::shared_ptr<Registerer> registerer, std::shared_ptr<const Gatherer> gatherer);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace metrics
