#pragma once
// Metrics of the service's state beyond its HTTP requests, for the on-call: gauges read at
// scrape time from their owner, and the data volume the plugin routes send. Like the server
// refusals, the families live for the process and are registered with each metrics factory's
// registerer (and so carry its service label).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metric_vec.h"
#include "metrics/registry.h"

namespace metrics {

// A gauge of one series whose value is asked for on every scrape.
class GaugeFunc final : public Collector {
 public:
  // `labels` are the series' fixed labels (any order).
  GaugeFunc(MetricOpts opts, Labels labels, std::function<double()> value);
  std::vector<Descriptor> Describe() const override;
  core::Result<void> Collect(std::vector<MetricFamily>& out) const override;

 private:
  MetricOpts opts_;
  Labels labels_;  // sorted by name
  std::function<double()> value_;
};

// database_vertica_build_info{version} = 1.
std::shared_ptr<const Collector> BuildInfo(std::string version);

// plugin_rows_streamed_total{route} and plugin_bytes_streamed_total{route}: the rows and body
// bytes the data routes (load-data, get-rows, the aggregate answers) wrote, by route pattern.
std::shared_ptr<CounterVec> PluginRowsStreamed();
std::shared_ptr<CounterVec> PluginBytesStreamed();
// Counts one answer (or one chunk of a stream) written on `route`.
void CountStreamed(std::string_view route, double rows, double bytes);

}  // namespace metrics
