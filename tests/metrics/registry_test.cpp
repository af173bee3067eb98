/*
 * Checks how metrics are registered, counted and gathered. Registration judges a collector by the
 * descriptors it declares, and a later Gather asks the registered collectors for their families,
 * so the registry tests register first, then update series, then gather. A stub collector supplies
 * malformed descriptors and failures that real metrics would not produce, while the counter,
 * histogram and exemplar tests use those types directly, without a registry. State is local to
 * each test except in the last one, which swaps the process-wide defaults and puts them back.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "metrics/metric_vec.h"

namespace metrics {
namespace {

// A collector that yields fixed descriptors and fails or succeeds on demand.
class FixedCollector final : public Collector {
 public:
  // The failure flag affects Collect alone: Describe still returns the descriptors, so a failing
  // collector can be registered and breaks only at Gather.
  explicit FixedCollector(std::vector<Descriptor> descriptors, bool fail = false)
      : descriptors_(std::move(descriptors)), fail_(fail) {}
  std::vector<Descriptor> Describe() const override { return descriptors_; }
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override {
    // Fails before anything is appended, so `out` is left as it was.
    if (fail_) return core::Fail("source unreadable");
    for (const auto& d : descriptors_) {
      // One default snapshot per descriptor, without labels even when the descriptor declares
      // label names.
      out.push_back(MetricFamily{d.name, "help", d.type, {MetricSnapshot{}}});
    }
    return {};
  }

 private:
  std::vector<Descriptor> descriptors_;
  bool fail_;
};

// Covers the common case of one descriptor and no failure; tests that need several descriptors or
// a failing Collect build FixedCollector themselves.
std::shared_ptr<FixedCollector> Fixed(std::string name, MetricType type,
                                      std::vector<std::string> labels = {},
                                      std::vector<double> bounds = {}) {
  return std::make_shared<FixedCollector>(
      std::vector<Descriptor>{{std::move(name), type, std::move(labels), std::move(bounds)}});
}

TEST(Registry, RefusesBadDescriptors) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    std::shared_ptr<FixedCollector> collector;
  } cases[] = {
      {"empty name", Fixed("", MetricType::kGauge)},
      {"name starting with a digit", Fixed("1abc", MetricType::kGauge)},
      {"name with a dash", Fixed("http-requests", MetricType::kGauge)},
      {"label with a colon", Fixed("g", MetricType::kGauge, {"a:b"})},
      {"reserved label prefix", Fixed("g", MetricType::kGauge, {"__name"})},
      {"repeated label", Fixed("g", MetricType::kGauge, {"path", "path"})},
      {"le on a histogram", Fixed("h", MetricType::kHistogram, {"le"})},
      {"quantile on a summary", Fixed("s", MetricType::kSummary, {"quantile"})},
      {"bounds not ascending", Fixed("h", MetricType::kHistogram, {}, {0.5, 0.1})},
      {"bounds repeated", Fixed("h", MetricType::kHistogram, {}, {0.1, 0.1})},
      {"infinite bound", Fixed("h", MetricType::kHistogram, {}, {0.1, inf})},
      {"same name twice in one collector",
       std::make_shared<FixedCollector>(std::vector<Descriptor>{
           {"g", MetricType::kGauge, {}, {}}, {"g", MetricType::kGauge, {}, {}}})},
  };
  for (const auto& c : cases) {
    // A fresh registry per case: several cases reuse the names "g" and "h", and a shared registry
    // could refuse them as already taken instead of for the fault under test.
    Registry registry;
    EXPECT_FALSE(registry.Register(c.collector)) << c.what;
  }
}

TEST(Registry, AcceptsValidNamesAndRefusesAFamilyNameTaken) {
  Registry registry;
  // The reserved labels depend on the type: "le" is refused on a histogram but fine on a counter,
  // and "quantile" is refused on a summary but fine on a histogram. A colon is likewise allowed in
  // a metric name, though not in a label name.
  ASSERT_TRUE(registry.Register(Fixed("ns:sub_metric_total", MetricType::kCounter, {"le"})));
  ASSERT_TRUE(registry.Register(Fixed("h", MetricType::kHistogram, {"quantile"}, {0.1, 0.2})));
  // Differs from the registered "h" in type, labels and bounds, so the name alone decides the
  // refusal.
  auto again = registry.Register(Fixed("h", MetricType::kGauge));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "metrics Registry Register failed: metric \"h\" is already registered");
  // A null collector is reported as a failed registration.
  EXPECT_FALSE(registry.Register(nullptr));
}

TEST(Registry, GatherSortsFamiliesAndSeriesAndReportsCollectorFailures) {
  auto registry = std::make_shared<Registry>();
  auto counter = std::make_shared<CounterVec>(MetricOpts{"zeta_total", "z"},
                                              std::vector<std::string>{"path", "code"});
  ASSERT_TRUE(registry->Register(counter));
  ASSERT_TRUE(registry->Register(Fixed("alpha", MetricType::kGauge)));
  // The series are created in an order that differs from the sorted one, and "zeta_total" was
  // registered before "alpha", so creation order cannot satisfy the checks below.
  counter->WithLabelValues({"/b", "200"})->Inc();
  counter->WithLabelValues({"/a", "500"})->Inc();
  counter->WithLabelValues({"/a", "200"})->Add(2);

  auto families = registry->Gather();
  ASSERT_TRUE(families) << families.error().Text();
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name, "alpha");
  const auto& series = (*families)[1].metrics;
  ASSERT_EQ(series.size(), 3u);
  // Labels sorted by name within a series (code before path), series by their labels.
  EXPECT_EQ(series[0].labels, (Labels{{"code", "200"}, {"path", "/a"}}));
  // Only this series was raised by 2, which shows that values move together with their labels when
  // sorted.
  EXPECT_EQ(series[0].value, 2);
  EXPECT_EQ(series[1].labels, (Labels{{"code", "200"}, {"path", "/b"}}));
  EXPECT_EQ(series[2].labels, (Labels{{"code", "500"}, {"path", "/a"}}));

  // One failing collector fails the whole Gather, although the two registered earlier still work,
  // and its own error text ends the message.
  ASSERT_TRUE(registry->Register(std::make_shared<FixedCollector>(
      std::vector<Descriptor>{{"broken", MetricType::kGauge, {}, {}}}, true)));
  auto failed = registry->Gather();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "metrics Registry Gather Collect failed: source unreadable");
}

TEST(WrapRegistererWith, AddsConstantLabelsAndRefusesAClash) {
  auto registry = std::make_shared<Registry>();
  // Registration goes through the wrapper, but the families are gathered from the registry beneath
  // it. The constant labels are merged with the series' own and sorted by name, giving az, m,
  // service.
  auto wrapped = WrapRegistererWith({{"service", "svc"}, {"az", "1"}}, registry);
  auto counter =
      std::make_shared<CounterVec>(MetricOpts{"c_total", "c"}, std::vector<std::string>{"m"});
  ASSERT_TRUE(wrapped->Register(counter));
  counter->WithLabelValues({"x"})->Inc();
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ((*families)[0].metrics.size(), 1u);
  EXPECT_EQ((*families)[0].metrics[0].labels,
            (Labels{{"az", "1"}, {"m", "x"}, {"service", "svc"}}));

  // The variable label "service" would collide with the constant one, so the wrapper refuses the
  // collector.
  auto clash =
      std::make_shared<CounterVec>(MetricOpts{"d_total", "d"}, std::vector<std::string>{"service"});
  EXPECT_FALSE(wrapped->Register(clash));
}

TEST(CounterVec, CountsPerLabelValuesAndRefusesAWrongNumberOfValues) {
  CounterVec counter(MetricOpts{"c_total", "c"}, {"a", "b"});
  // A wrong number of values yields null, so callers with a variable number of values must check
  // the pointer.
  EXPECT_EQ(counter.WithLabelValues({"x"}), nullptr);
  EXPECT_EQ(counter.WithLabelValues({"x", "y", "z"}), nullptr);
  Counter* series = counter.WithLabelValues({"x", "y"});
  ASSERT_NE(series, nullptr);
  EXPECT_EQ(counter.WithLabelValues({"x", "y"}), series);
  // Values that would join to the same text stay apart.
  EXPECT_NE(counter.WithLabelValues({"xy", ""}), series);
  series->Inc();
  series->Add(2.5);
  series->Add(-1);  // a counter never goes down
  series->Add(std::nan(""));
  // 1 + 2.5 = 3.5: the negative and NaN additions leave the value untouched.
  EXPECT_EQ(series->Value(), 3.5);
}

TEST(Histogram, BoundsAreInclusiveAndCountIsTheInfBucket) {
  HistogramVec vec(MetricOpts{"h", "h"}, {0.1, 0.5}, {});
  Histogram* histogram = vec.WithLabelValues(std::span<const std::string_view>{});
  ASSERT_NE(histogram, nullptr);
  // 0.0 and 0.1 fall in the first bucket (2), 0.10000001 and 0.5 in the second (4 cumulative), and
  // 0.7 and NaN only in the infinite one (6). NaN therefore still counts as an observation.
  for (double v : {0.0, 0.1, 0.10000001, 0.5, 0.7, std::nan("")}) histogram->Observe(v);
  MetricSnapshot snapshot;
  histogram->Snapshot(snapshot);
  ASSERT_EQ(snapshot.buckets.size(), 3u);
  EXPECT_EQ(snapshot.buckets[0].upperBound, 0.1);
  EXPECT_EQ(snapshot.buckets[0].cumulativeCount, 2u);
  EXPECT_EQ(snapshot.buckets[1].cumulativeCount, 4u);
  EXPECT_TRUE(std::isinf(snapshot.buckets[2].upperBound));
  EXPECT_EQ(snapshot.buckets[2].cumulativeCount, 6u);
  EXPECT_EQ(snapshot.count, 6u);
}

TEST(Histogram, KeepsTheLatestExemplarOfEachBucket) {
  HistogramVec vec(MetricOpts{"h", "h"}, {1}, {});
  Histogram* histogram = vec.WithLabelValues(std::span<const std::string_view>{});
  ExemplarLabels first, second;
  ASSERT_TRUE(first.Add("traceID", "aa"));
  ASSERT_TRUE(second.Add("traceID", "bb"));
  // With the single bound 1, 0.5 and 0.7 share the first bucket, where the later exemplar replaces
  // the earlier, while 3 lands in the infinite bucket and keeps its own.
  histogram->ObserveWithExemplar(0.5, first);
  histogram->ObserveWithExemplar(0.7, second);
  histogram->ObserveWithExemplar(3, first);
  MetricSnapshot snapshot;
  histogram->Snapshot(snapshot);
  ASSERT_TRUE(snapshot.buckets[0].exemplar);
  EXPECT_EQ(snapshot.buckets[0].exemplar->labels.Value(0), "bb");
  EXPECT_EQ(snapshot.buckets[0].exemplar->value, 0.7);
  EXPECT_GT(snapshot.buckets[0].exemplar->timestampSeconds, 1.6e9);
  ASSERT_TRUE(snapshot.buckets[1].exemplar);
  EXPECT_EQ(snapshot.buckets[1].exemplar->value, 3);
}

TEST(ExemplarLabels, HoldsAtMost128CharactersAndFourPairs) {
  ExemplarLabels labels;
  EXPECT_TRUE(labels.Add("traceID", std::string(32, 'a')));
  // Names and values both count: "traceID" plus 32 characters is 39, and "x" plus 89 makes 129.
  // The next call, with 88, reaches exactly 128, so the refused pair must have left nothing
  // behind.
  EXPECT_FALSE(labels.Add("x", std::string(128 - 39, 'b')));  // one character too many
  EXPECT_TRUE(labels.Add("x", std::string(128 - 40, 'b')));
  EXPECT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels.Name(0), "traceID");
  EXPECT_EQ(labels.Value(0), std::string(32, 'a'));
  EXPECT_EQ(labels.Name(1), "x");
  EXPECT_EQ(labels.Value(1).size(), 88u);

  ExemplarLabels small;
  // These pairs total 8 characters, so the fifth is refused for the number of pairs, not for size.
  // Repeated names are accepted.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(small.Add("a", "b"));
  EXPECT_FALSE(small.Add("a", "b"));
}

TEST(Registry, RegistrationAndGatheringMayOverlap) {
  auto registry = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "svc"}}, registry);
  constexpr int kThreads = 3;
  constexpr int kPerThread = 100;
  std::atomic<bool> done{false};
  std::atomic<int> failedGathers{0};
  std::thread gatherer([&] {
    while (!done.load()) {
      if (!registry->Gather()) ++failedGathers;
    }
  });
  std::vector<std::thread> registrars;
  std::atomic<int> failedRegistrations{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; what is captured
    // by reference outlives them, as they are joined below.
    registrars.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto counter = std::make_shared<CounterVec>(
            MetricOpts{"c_" + std::to_string(t) + "_" + std::to_string(i) + "_total", "c"},
            std::vector<std::string>{"path"});
        // Names are unique per thread and index, so a failure here cannot be a duplicate name. The
        // series is created only after registration, so a concurrent Gather may meet a counter
        // that has none yet.
        if (!wrapped->Register(counter)) ++failedRegistrations;
        counter->WithLabelValues({"/x"})->Inc();
      }
    });
  }
  // The registrars are joined before `done` is set, so gathering goes on throughout registration;
  // joining the gatherer before setting `done` would hang.
  for (auto& registrar : registrars) registrar.join();
  done = true;
  gatherer.join();
  EXPECT_EQ(failedGathers.load(), 0);
  EXPECT_EQ(failedRegistrations.load(), 0);
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(families->size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(DefaultRegisterer, CanBeReplacedAtStartUp) {
  const auto previousRegisterer = DefaultRegisterer();
  const auto previousGatherer = DefaultGatherer();
  auto registry = std::make_shared<Registry>();
  // One registry serves as both registerer and gatherer, so what is registered through the default
  // can be gathered from it directly.
  SetDefaults(registry, registry);
  ASSERT_TRUE(DefaultRegisterer()->Register(Fixed("elsewhere", MetricType::kGauge)));
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 1u);
  EXPECT_EQ((*families)[0].name, "elsewhere");
  SetDefaults(previousRegisterer, previousGatherer);
}

}  // namespace
}  // namespace metrics
