#pragma once
// Readers of the Linux process information files. Every reader takes the root of the proc
// file system so that tests can point it at a folder of fixture files.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace procstat {

inline constexpr std::string_view kProcRoot = "/proc";

// The fields of <root>/<pid>/stat that the service reports.
struct ProcessStat {
  std::uint64_t userTicks = 0;
  std::uint64_t systemTicks = 0;
  std::uint64_t blockIoTicks = 0;  // aggregated block-I/O delay
  std::int64_t threads = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t virtualBytes = 0;
  std::int64_t residentPages = 0;
};

// pid is a process id in decimal or "self".
core::Result<ProcessStat> ReadProcessStat(std::string_view procRoot, std::string_view pid);
// MemTotal of <root>/meminfo in bytes.
core::Result<std::uint64_t> ReadMemTotalBytes(std::string_view procRoot);
// btime of <root>/stat: the boot time in seconds since the Unix epoch.
core::Result<std::uint64_t> ReadBootTimeSeconds(std::string_view procRoot);
// Entries of <root>/<pid>/fd (for the own process, the one open while counting included).
core::Result<std::uint64_t> CountOpenFiles(std::string_view procRoot, std::string_view pid);

// Soft limits from <root>/<pid>/limits; "unlimited" reads as the largest 64-bit value.
struct ProcessLimits {
  std::uint64_t openFiles = 0;
  std::uint64_t addressSpaceBytes = 0;
};
core::Result<ProcessLimits> ReadProcessLimits(std::string_view procRoot, std::string_view pid);

long ClockTicksPerSecond();
long PageSizeBytes();

// Reads a whole (small) file.
core::Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace procstat
