/*
 * Collectors are checked once when registered and merged on every gather. Register takes a
 * collector's descriptors, validates them and claims their names under the mutex. Gather copies
 * the collector list under that same mutex, then collects, sorts and looks for duplicate families
 * without holding it. A wrapping registerer decorates the collector itself, so its constant labels
 * appear both in the descriptors checked at registration and in the series collected later. The
 * process-wide defaults sit behind a mutex of their own and start as one Registry playing both
 * roles.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace metrics {

// Names and values are packed back to back, and ends_ records where each piece stops. Adding
// ("id", "7") and then ("a", "bc") stores "id7abc" with ends 2, 3, 4, 6. Both limits are checked
// before the first write, which is what leaves a refused set unchanged.
bool ExemplarLabels::Add(std::string_view name, std::string_view value) {
  const std::size_t used = pairs_ == 0 ? 0 : ends_[2 * pairs_ - 1];
  if (pairs_ == kMaxPairs || used + name.size() + value.size() > kMaxChars) return false;
  std::copy(name.begin(), name.end(), chars_.begin() + used);
  std::copy(value.begin(), value.end(), chars_.begin() + used + name.size());
  // The narrowing loses nothing: offsets stop at kMaxChars, 128, which fits in eight bits.
  ends_[2 * pairs_] = static_cast<std::uint8_t>(used + name.size());
  ends_[2 * pairs_ + 1] = static_cast<std::uint8_t>(used + name.size() + value.size());
  ++pairs_;
  return true;
}

// Names are the even pieces and values the odd ones. With ends 2, 3, 4, 6, piece 2 spans 3 to 4,
// the second name. The piece must be below 2 * size(), and the view points into this object's
// buffer, so it must not outlive it.
std::string_view ExemplarLabels::Slice(std::size_t piece) const {
  const std::size_t begin = piece == 0 ? 0 : ends_[piece - 1];
  return std::string_view(chars_.data() + begin, ends_[piece] - begin);
}

std::string_view ExemplarLabels::Name(std::size_t i) const { return Slice(2 * i); }
std::string_view ExemplarLabels::Value(std::size_t i) const { return Slice(2 * i + 1); }

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

core::Error Invalid(std::string message) {
  return core::Error::New("metrics Registry Register failed: " + std::move(message));
}

// Reports the first problem found. Bounds are checked whatever the metric type, and an empty list
// of them passes.
core::Result<void> Validate(const Descriptor& d) {
  if (!IsValidMetricName(d.name))
    return core::Fail(Invalid("invalid metric name \"" + d.name + "\""));
  std::set<std::string_view> seen;
  for (const auto& label : d.labelNames) {
    if (!IsValidLabelName(label)) {
      return core::Fail(Invalid("invalid label name \"" + label + "\" of " + d.name));
    }
    if (!seen.insert(label).second) {
      return core::Fail(Invalid("label \"" + label + "\" repeated in " + d.name));
    }
    // Each name is reserved only for the type that writes it on its own lines; a counter may still
    // have a label "le".
    if ((d.type == MetricType::kHistogram && label == "le") ||
        (d.type == MetricType::kSummary && label == "quantile")) {
      return core::Fail(Invalid("label \"" + label + "\" is reserved in " + d.name));
    }
  }
  // NaN and both infinities are refused, so +Inf cannot be listed explicitly. Equal neighbours
  // fail too: 0.1, 0.5, 0.5 stops at index 2.
  for (std::size_t i = 0; i < d.upperBounds.size(); ++i) {
    if (!std::isfinite(d.upperBounds[i]) || (i > 0 && d.upperBounds[i] <= d.upperBounds[i - 1])) {
      return core::Fail(Invalid("bucket bounds of " + d.name + " are not strictly ascending"));
    }
  }
  return {};
}

// Compares pair by pair, name before value; when one label set is a prefix of the other, the
// shorter sorts first.
bool LabelsLess(const MetricSnapshot& a, const MetricSnapshot& b) { return a.labels < b.labels; }

// Adds the wrapper's constant labels to everything the inner collector yields.
class LabelledCollector final : public Collector {
 public:
  LabelledCollector(Labels labels, std::shared_ptr<const Collector> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  std::vector<Descriptor> Describe() const override {
    auto descriptors = inner_->Describe();
    for (auto& d : descriptors) {
      for (const auto& label : labels_) d.labelNames.push_back(label.name);
    }
    return descriptors;
  }

  core::Result<void> Collect(std::vector<MetricFamily>& out) const override {
    // The vector may already hold families of collectors that ran earlier; only those appended
    // from here on get the constant labels.
    const std::size_t first = out.size();
    // On failure, families already appended stay in the vector without the constant labels. Gather
    // drops the whole vector in that case.
    if (auto ok = inner_->Collect(out); !ok) return ok;
    for (std::size_t i = first; i < out.size(); ++i) {
      for (auto& metric : out[i].metrics) {
        metric.labels.insert(metric.labels.end(), labels_.begin(), labels_.end());
        // Appending breaks the by-name order that snapshots promise and that LabelsLess relies on
        // to compare series, so it is restored here.
        std::sort(metric.labels.begin(), metric.labels.end(),
                  [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      }
    }
    return {};
  }

 private:
  Labels labels_;
  std::shared_ptr<const Collector> inner_;
};

class WrappingRegisterer final : public Registerer {
 public:
  WrappingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  core::Result<void> Register(std::shared_ptr<const Collector> collector) override {
    // Repeated label names (a constant one clashing with the collector's) are refused by
    // the registry's validation of the wrapped descriptors.
    return inner_->Register(std::make_shared<LabelledCollector>(labels_, std::move(collector)));
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> inner_;
};

struct Defaults {
  // Guards the two pointers, not the objects they point to.
  std::mutex mutex;
  std::shared_ptr<Registerer> registerer;
  std::shared_ptr<const Gatherer> gatherer;
};

Defaults& TheDefaults() {
  // Built on first use, and initialised once even when several threads arrive together, so it also
  // works from the initialisers of other static objects.
  static Defaults* defaults = [] {
    auto* d = new Defaults;  // never destroyed: metrics may be touched during exit
    auto registry = std::make_shared<Registry>();
    d->registerer = registry;
    d->gatherer = registry;
    return d;
  }();
  return *defaults;
}

}  // namespace

// Colons are allowed anywhere, even first: "job:requests" passes, while "2xx" fails on its leading
// digit.
bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

// Stricter than metric names: no colons, and no leading "__", which Prometheus keeps for internal
// labels. A single leading underscore is fine.
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsNameStart(c) || IsDigit(c); });
}

core::Result<void> Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return core::Fail(Invalid("no collector"));
  // Describe runs before the lock is taken, so collector code does not execute while mutex_ is
  // held.
  const auto descriptors = collector->Describe();
  std::set<std::string_view> own;
  for (const auto& d : descriptors) {
    if (auto ok = Validate(d); !ok) return ok;
    if (!own.insert(d.name).second) {
      return core::Fail(Invalid("metric \"" + d.name + "\" described twice"));
    }
  }
  std::lock_guard lock(mutex_);
  // All names are checked before one is inserted: if the third of three is taken, the first two
  // are not left claimed. Checking and inserting under one lock also stops two threads from both
  // registering the same name.
  for (const auto& d : descriptors) {
    if (names_.contains(d.name)) {
      return core::Fail(Invalid("metric \"" + d.name + "\" is already registered"));
    }
  }
  for (const auto& d : descriptors) names_.insert(d.name);
  collectors_.push_back(std::move(collector));
  return {};
}

core::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    // The copied pointers keep the collectors alive, and a slow Collect then blocks neither
    // registration nor other scrapes.
    std::lock_guard lock(mutex_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  for (const auto& collector : collectors) {
    if (auto ok = collector->Collect(families); !ok) {
      return core::Fail(core::Error::Wrap(ok.error(), "metrics Registry Gather Collect failed"));
    }
  }
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Sorting has made equal names adjacent, so comparing neighbours suffices. Registration compares
  // only the descriptors, so this catches a collector that yields a family twice or one it did not
  // describe.
  for (std::size_t i = 1; i < families.size(); ++i) {
    if (families[i].name == families[i - 1].name) {
      return core::Fail("metrics Registry Gather failed: metric family \"" + families[i].name +
                        "\" collected twice");
    }
  }
  for (auto& family : families) {
    std::sort(family.metrics.begin(), family.metrics.end(), LabelsLess);
  }
  return families;
}

std::shared_ptr<Registerer> WrapRegistererWith(Labels constantLabels,
                                               std::shared_ptr<Registerer> inner) {
  std::sort(constantLabels.begin(), constantLabels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return std::make_shared<WrappingRegisterer>(std::move(constantLabels), std::move(inner));
}

std::shared_ptr<Registerer> DefaultRegisterer() {
  auto& d = TheDefaults();
  std::lock_guard lock(d.mutex);
  // The caller gets its own shared reference, which stays valid if SetDefaults swaps the default
  // afterwards.
  return d.registerer;
}

std::shared_ptr<const Gatherer> DefaultGatherer() {
  auto& d = TheDefaults();
  std::lock_guard lock(d.mutex);
  return d.gatherer;
}

// Both are replaced under one lock, but nothing is carried over: collectors registered earlier
// stay with the previous registerer.
void SetDefaults(std::shared_ptr<Registerer> registerer, std::shared_ptr<const Gatherer> gatherer) {
  auto& d = TheDefaults();
  std::lock_guard lock(d.mutex);
  d.registerer = std::move(registerer);
  d.gatherer = std::move(gatherer);
}

}  // namespace metrics
