/*
 * Supplies the registry with gauges computed during the scrape and counters bumped as answers go
 * out. GaugeFunc holds fixed labels and a callback that Collect runs; BuildInfo is the same class
 * with a constant callback. The two counter families are function-local statics, so CountStreamed
 * adds to the same objects that other callers of those functions obtain.
 */
#include "metrics/service_metrics.h"

#include <algorithm>

namespace metrics {

GaugeFunc::GaugeFunc(MetricOpts opts, Labels labels, std::function<double()> value)
    : opts_(std::move(opts)), labels_(std::move(labels)), value_(std::move(value)) {
  // Snapshots need their labels in name order; sorting once here lets Collect copy them unchanged.
  std::sort(labels_.begin(), labels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
}

std::vector<Descriptor> GaugeFunc::Describe() const {
  std::vector<std::string> names;
  for (const auto& label : labels_) names.push_back(label.name);
  return {Descriptor{opts_.name, MetricType::kGauge, names, {}}};
}

core::Result<void> GaugeFunc::Collect(std::vector<MetricFamily>& out) const {
  MetricSnapshot snapshot;
  snapshot.labels = labels_;
  // An empty std::function would throw when called, so it reads as 0. Scrapes may overlap, so the
  // callback must tolerate concurrent calls.
  snapshot.value = value_ ? value_() : 0;
  out.push_back(MetricFamily{opts_.name, opts_.help, MetricType::kGauge, {std::move(snapshot)}});
  return {};
}

std::shared_ptr<const Collector> BuildInfo(std::string version) {
  return std::make_shared<GaugeFunc>(
      MetricOpts{"database_vertica_build_info",
                 "Always 1; the label names the version of the running program."},
      Labels{{"version", std::move(version)}}, [] { return 1.0; });
}

std::shared_ptr<CounterVec> PluginRowsStreamed() {
  static const std::shared_ptr<CounterVec> rows = std::make_shared<CounterVec>(
      MetricOpts{"plugin_rows_streamed_total",
                 "Rows written in the answers of the data routes, by route."},
      std::vector<std::string>{"route"});
  return rows;
}

std::shared_ptr<CounterVec> PluginBytesStreamed() {
  static const std::shared_ptr<CounterVec> bytes = std::make_shared<CounterVec>(
      MetricOpts{"plugin_bytes_streamed_total",
                 "Body bytes written in the answers of the data routes, by route."},
      std::vector<std::string>{"route"});
  return bytes;
}

void CountStreamed(std::string_view route, double rows, double bytes) {
  // A null counter is skipped; rows and bytes are handled independently.
  if (Counter* c = PluginRowsStreamed()->WithLabelValues({route})) c->Add(rows);
  if (Counter* c = PluginBytesStreamed()->WithLabelValues({route})) c->Add(bytes);
}

}  // namespace metrics
