/*
 * Supplies process and heap gauges, plus a CPU time counter, that are measured afresh at each
 * scrape. Both collectors hold just a proc root and a pid, and Collect reads the current figures
 * through procstat, or from the allocator for the heap. Reads that can fail come before the first
 * family is appended, so a failed Collect leaves the output as it was and returns a wrapped error.
 * Metric names and types appear in both Describe and Collect and have to be changed together.
 */
#include "metrics/process_collector.h"

#include <malloc.h>

#include <utility>

#include "procstat/proc_reader.h"

namespace metrics {
namespace {

// Builds a family with one series and no labels, which suits values that exist once per process.
MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  MetricSnapshot snapshot;
  snapshot.value = value;
  return MetricFamily{std::move(name), std::move(help), type, {std::move(snapshot)}};
}

// Reports CPU time, descriptors, memory and start time of the process given by pid. It has no
// mutable state, so Collect can run repeatedly without carrying anything over.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector(std::string procRoot, std::string pid)
      : procRoot_(std::move(procRoot)), pid_(std::move(pid)) {}

  std::vector<Descriptor> Describe() const override {
    return {
        {"process_cpu_seconds_total", MetricType::kCounter, {}, {}},
        {"process_open_fds", MetricType::kGauge, {}, {}},
        {"process_max_fds", MetricType::kGauge, {}, {}},
        {"process_virtual_memory_bytes", MetricType::kGauge, {}, {}},
        {"process_virtual_memory_max_bytes", MetricType::kGauge, {}, {}},
        {"process_resident_memory_bytes", MetricType::kGauge, {}, {}},
        {"process_start_time_seconds", MetricType::kGauge, {}, {}},
    };
  }

  core::Result<void> Collect(std::vector<MetricFamily>& out) const override {
    // One stat reading serves the CPU, memory and start time metrics, so these figures belong to
    // the same moment. The descriptor count and the limits are read separately.
    auto stat = procstat::ReadProcessStat(procRoot_, pid_);
    if (!stat) return Failed(stat.error());
    auto openFiles = procstat::CountOpenFiles(procRoot_, pid_);
    if (!openFiles) return Failed(openFiles.error());
    auto limits = procstat::ReadProcessLimits(procRoot_, pid_);
    if (!limits) return Failed(limits.error());
    auto bootTime = procstat::ReadBootTimeSeconds(procRoot_);
    if (!bootTime) return Failed(bootTime.error());

    // Converted to double so that the divisions below keep fractions of a second: 175 ticks at 100
    // per second are 1.75 seconds, not 1.
    const double ticks = static_cast<double>(procstat::ClockTicksPerSecond());
    out.push_back(Single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                         static_cast<double>(stat->userTicks + stat->systemTicks) / ticks));
    out.push_back(Single("process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
                         static_cast<double>(*openFiles)));
    out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::kGauge, static_cast<double>(limits->openFiles)));
    out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::kGauge, static_cast<double>(stat->virtualBytes)));
    out.push_back(Single("process_virtual_memory_max_bytes",
                         "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
                         static_cast<double>(limits->addressSpaceBytes)));
    // The resident size arrives in pages while the virtual size is already in bytes, so only this
    // one is multiplied: 2560 pages of 4096 bytes are 10485760 bytes.
    out.push_back(Single(
        "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
        static_cast<double>(stat->residentPages) * static_cast<double>(procstat::PageSizeBytes())));
    // Start ticks count from boot, so the boot time turns them into a Unix time: boot at
    // 1700000000 with 12345 ticks at 100 per second gives 1700000123.45.
    out.push_back(
        Single("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
               static_cast<double>(*bootTime) + static_cast<double>(stat->startTicks) / ticks));
    return {};
  }

 private:
  // Names the collector in the error, so a failed scrape can be traced to it whichever of the
  // reads failed.
  static std::unexpected<core::Error> Failed(const core::Error& err) {
    return core::Fail(core::Error::Wrap(err, "metrics ProcessCollector Collect failed"));
  }

  std::string procRoot_;
  std::string pid_;
};

// Combines two sources: the thread count is read for the configured pid, while the heap figures
// describe the process this code runs in, whatever the pid says.
class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector(std::string procRoot, std::string pid)
      : procRoot_(std::move(procRoot)), pid_(std::move(pid)) {}

  std::vector<Descriptor> Describe() const override {
    return {
        {"process_threads", MetricType::kGauge, {}, {}},
        {"runtime_heap_alloc_bytes", MetricType::kGauge, {}, {}},
        {"runtime_heap_free_bytes", MetricType::kGauge, {}, {}},
        {"runtime_heap_sys_bytes", MetricType::kGauge, {}, {}},
    };
  }

  core::Result<void> Collect(std::vector<MetricFamily>& out) const override {
    auto stat = procstat::ReadProcessStat(procRoot_, pid_);
    if (!stat) {
      return core::Fail(core::Error::Wrap(stat.error(), "metrics RuntimeCollector Collect failed"));
    }
    // mallinfo2 walks the allocator's arenas under their locks: fine once per scrape.
    const struct mallinfo2 heap = ::mallinfo2();
    out.push_back(Single("process_threads", "Number of OS threads in the process.",
                         MetricType::kGauge, static_cast<double>(stat->threads)));
    // Chunks that malloc maps directly are counted in hblkhd and not in uordblks, so they are
    // added here and again in the system total. With 700 bytes used and 300 free in the arenas and
    // 200 mapped, the three gauges read 900, 300 and 1200, so allocated plus free equals the
    // system figure.
    out.push_back(Single("runtime_heap_alloc_bytes",
                         "Bytes of heap memory in use by allocations, mapped chunks included.",
                         MetricType::kGauge, static_cast<double>(heap.uordblks + heap.hblkhd)));
    out.push_back(Single("runtime_heap_free_bytes",
                         "Bytes of heap memory held by the allocator but free.", MetricType::kGauge,
                         static_cast<double>(heap.fordblks)));
    out.push_back(Single("runtime_heap_sys_bytes",
                         "Bytes of memory the allocator obtained from the system.",
                         MetricType::kGauge, static_cast<double>(heap.arena + heap.hblkhd)));
    return {};
  }

 private:
  std::string procRoot_;
  std::string pid_;
};

}  // namespace

// The concrete class stays private to this source file. Nothing is read here, so a problem with
// the root or the pid shows up as an error from Collect, not at construction.
std::shared_ptr<const Collector> NewProcessCollector(std::string procRoot, std::string pid) {
  return std::make_shared<ProcessCollector>(std::move(procRoot), std::move(pid));
}

std::shared_ptr<const Collector> NewRuntimeCollector(std::string procRoot, std::string pid) {
  return std::make_shared<RuntimeCollector>(std::move(procRoot), std::move(pid));
}

}  // namespace metrics
