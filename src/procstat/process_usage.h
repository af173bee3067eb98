#pragma once
// The service's own CPU and memory use in percent, as GET /api/v1/metrics reports them.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "procstat/proc_reader.h"

namespace procstat {

// One reading: Cpu is the share of one CPU used since the previous reading (so it can pass
// 100 on several CPUs; the first reading is 0), Memory is resident memory over the
// machine's total memory, both in percent.
struct Desc {
  double Cpu = 0;
  double Memory = 0;
};

// Where degraded readings are reported (the service's logger, at error level).
using ErrorLogger = std::function<void(const core::Context& ctx, const std::string& message)>;

struct ServiceOptions {
  std::string procRoot = std::string(kProcRoot);
  std::string pid;  // empty: this process
  // Clock of the CPU measurement; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  ErrorLogger logError;  // empty: failures are not logged
};

class Service {
 public:
  // Finds the own process; on failure logs "metrics_service NewService NewProcess failed: ..."
  // and tries again on the next DoStats.
  explicit Service(ServiceOptions options = {});

  // Serialised: concurrent callers take turns, so each sees the previous caller's reading.
  // Fails only when the own process cannot be found; a figure that cannot be read is logged
  // and reported as 0.
  core::Result<Desc> DoStats(const core::Context& ctx);

 private:
  struct CpuReading {
    double seconds = 0;  // user + system + block-I/O wait
    std::chrono::steady_clock::time_point at;
  };
  struct ProcessHandle {
    std::string pid;
    std::optional<CpuReading> previous;
  };

  core::Result<ProcessHandle> NewProcess() const;
  core::Result<double> CpuPercent(ProcessHandle& handle, const core::Result<ProcessStat>& stat);
  core::Result<float> MemoryPercent(const core::Result<ProcessStat>& stat) const;
  void LogError(const core::Context& ctx, const std::string& message) const;

  ServiceOptions options_;
  std::mutex mutex_;
  std::optional<ProcessHandle> selfProcessInfo_;
};

std::unique_ptr<Service> NewService(ServiceOptions options = {});

// The body of GET /api/v1/metrics: {"cpu":<Cpu>,"memory":<Memory>}.
std::string RenderResponseMetrics(const Desc& desc);

// A JSON number in the shortest form that reads back to the same double: plain decimal
// notation unless |x| < 1e-6 or |x| >= 1e21 (then 1e-7, 1.5e+21). Non-finite values, which
// JSON cannot hold, are written as 0.
std::string FormatJsonNumber(double value);

}  // namespace procstat
