/*
 * Measures the CPU and memory share of one process and renders it as JSON. DoStats takes a single
 * stat reading under the mutex and hands it to both CpuPercent and MemoryPercent, so the two
 * figures describe the same moment. CPU use is the difference between two readings, which makes
 * the handle in selfProcessInfo_ the state that links one call to the next.
 */
#include "procstat/process_usage.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

namespace procstat {

Service::Service(ServiceOptions options) : options_(std::move(options)) {
  if (options_.pid.empty()) options_.pid = std::to_string(::getpid());
  auto handle = NewProcess();
  if (handle) {
    selfProcessInfo_ = std::move(*handle);
  } else {
    LogError(core::Context::Background(),
             "metrics_service NewService NewProcess failed: " + handle.error().Text());
  }
}

core::Result<Service::ProcessHandle> Service::NewProcess() const {
  // The process exists while its stat file can be read.
  auto stat = ReadProcessStat(options_.procRoot, options_.pid);
  if (!stat) return core::Fail(stat.error());
  // Without a previous reading, the first CpuPercent on this handle returns 0.
  return ProcessHandle{options_.pid, std::nullopt};
}

void Service::LogError(const core::Context& ctx, const std::string& message) const {
  // Calling an empty std::function would throw.
  if (options_.logError) options_.logError(ctx, message);
}

core::Result<double> Service::CpuPercent(ProcessHandle& handle,
                                         const core::Result<ProcessStat>& stat) {
  // A failed reading leaves `previous` alone, so the next good one covers the whole gap.
  if (!stat) return core::Fail(stat.error());
  const auto now = options_.now ? options_.now() : std::chrono::steady_clock::now();
  const double seconds =
      static_cast<double>(stat->userTicks + stat->systemTicks + stat->blockIoTicks) /
      static_cast<double>(ClockTicksPerSecond());
  const std::optional<CpuReading> previous = handle.previous;
  // Stored before the early returns, so the first reading also serves as the base of the next.
  handle.previous = CpuReading{seconds, now};
  if (!previous) return 0.0;
  const double elapsed = std::chrono::duration<double>(now - previous->at).count();
  // A supplied clock may stand still or step back; this also avoids dividing by zero.
  if (elapsed <= 0) return 0.0;
  // From 2.5 to 4.0 CPU seconds within one second gives 150.
  return (seconds - previous->seconds) / elapsed * 100;
}

core::Result<float> Service::MemoryPercent(const core::Result<ProcessStat>& stat) const {
  if (!stat) return core::Fail(stat.error());
  auto total = ReadMemTotalBytes(options_.procRoot);
  if (!total) return core::Fail(total.error());
  // The page count is signed; a negative one would become a huge number when cast, so it is raised
  // to 0 first.
  const auto resident = static_cast<std::uint64_t>(std::max<std::int64_t>(stat->residentPages, 0)) *
                        static_cast<std::uint64_t>(PageSizeBytes());
  // Single precision on purpose: the reported figure has always had float resolution.
  return 100 * static_cast<float>(resident) / static_cast<float>(*total);
}

core::Result<Desc> Service::DoStats(const core::Context& ctx) {
  // Held across the file reads too, because CpuPercent reads and replaces the previous reading.
  std::lock_guard lock(mutex_);
  if (!selfProcessInfo_) {
    auto handle = NewProcess();
    if (!handle) {
      return core::Fail(
          core::Error::Wrap(handle.error(), "metrics_service Service DoStats NewProcess failed"));
    }
    selfProcessInfo_ = std::move(*handle);
  }
  // A failure is not returned here: both figures report it, which gives two log entries.
  const auto stat = ReadProcessStat(options_.procRoot, selfProcessInfo_->pid);
  Desc desc;
  if (auto cpu = CpuPercent(*selfProcessInfo_, stat)) {
    desc.Cpu = *cpu;
  } else {
    LogError(ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: " +
                      cpu.error().Text());
  }
  if (auto memory = MemoryPercent(stat)) {
    desc.Memory = static_cast<double>(*memory);
  } else {
    LogError(ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: " +
                      memory.error().Text());
  }
  return desc;
}

std::unique_ptr<Service> NewService(ServiceOptions options) {
  return std::make_unique<Service>(std::move(options));
}

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return "0";
  if (value == 0) return "0";  // also for -0
  const double magnitude = std::fabs(value);
  const bool scientific = magnitude < 1e-6 || magnitude >= 1e21;
  // Fixed notation is used just from 1e-6 up to 1e21, so the shortest form fits easily and `ec`
  // needs no check.
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, end);
  if (scientific) {
    // "1e-07" -> "1e-7": a two-digit negative exponent loses its leading zero.
    const auto e = text.find("e-0");
    // In "1e-07" e is 1 and the size 5, so the character at index 3, the zero, is removed.
    if (e != std::string::npos && text.size() == e + 4) text.erase(e + 2, 1);
  }
  return text;
}

std::string RenderResponseMetrics(const Desc& desc) {
  return "{\"cpu\":" + FormatJsonNumber(desc.Cpu) + ",\"memory\":" + FormatJsonNumber(desc.Memory) +
         "}";
}

}  // namespace procstat
