/*
 * Turns the text files under a proc root into numbers. Most readers build a path with PathOf, load
 * the whole file with ReadSmallFile, cut the text into fields and parse them strictly, so a
 * malformed figure becomes an error that names the path and not a silent zero. CountOpenFiles
 * lists a directory instead. No file content is kept between calls; just the two sysconf values
 * are fixed on first use. Ticks and pages are returned raw, and the caller converts them.
 */
#include "procstat/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace procstat {
namespace {

// An empty pid leaves out the process level: "/proc", "" and "meminfo" give "/proc/meminfo".
std::string PathOf(std::string_view root, std::string_view pid, std::string_view file) {
  std::string path(root);
  path += '/';
  if (!pid.empty()) {
    path += pid;
    path += '/';
  }
  path += file;
  return path;
}

// Call this before any other system call, since errno holds just the latest failure.
core::Error SyscallError(std::string_view op, const std::string& path) {
  return core::Error::New(std::string(op) + " " + path + ": " + std::strerror(errno));
}

template <class T>
bool ParseNumber(std::string_view text, T& value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "12kB". Leading blanks, a plus sign and out-of-range numbers fail too.
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The fields are views into `text`, which must outlive them. Runs of blanks yield no empty fields.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// The value after `key` on the line that starts with it, e.g. "MemTotal:" in meminfo.
std::string_view ValueAfterKey(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A last line without a newline ends at the text size; pos then passes the size and the loop
    // stops.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with(key)) return line.substr(key.size());
    pos = end + 1;
  }
  return {};
}

// Takes the first field after the name, the soft limit: "Max open files 1024 4096 files" gives
// 1024.
core::Result<std::uint64_t> ParseLimit(std::string_view text, std::string_view name,
                                       const std::string& path) {
  const auto rest = SplitFields(ValueAfterKey(text, name));
  if (rest.empty()) return core::Fail("no \"" + std::string(name) + "\" in " + path);
  if (rest[0] == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  if (!ParseNumber(rest[0], value))
    return core::Fail("bad \"" + std::string(name) + "\" in " + path);
  return value;
}

}  // namespace

core::Result<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SyscallError("open", path));
  std::string content;
  char buffer[4096];
  // Files under /proc commonly report size 0, so the end is found by reading until nothing comes;
  // a short read is not the end.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal came before any data was read, so repeating loses nothing.
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      auto err = SyscallError("read", path);
      ::close(fd);
      return core::Fail(err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

core::Result<ProcessStat> ReadProcessStat(std::string_view procRoot, std::string_view pid) {
  const std::string path = PathOf(procRoot, pid, "stat");
  auto content = ReadSmallFile(path);
  if (!content) return core::Fail(content.error());
  // The command name in parentheses may hold blanks and parentheses: fields start after the
  // last ')'. Index 0 is then field 3 (state) of proc(5).
  const auto close = content->rfind(')');
  if (close == std::string::npos) return core::Fail("malformed " + path);
  // For "7 (a) b) S 1" the fields are "S" and "1".
  const auto fields = SplitFields(std::string_view(*content).substr(close + 1));
  constexpr std::size_t kFirst = 3;
  auto field = [&](std::size_t number) { return fields[number - kFirst]; };
  // The highest field used is 42, at index 39, so at least 40 fields are needed. `field` checks no
  // bounds, so this test must come before its first call.
  if (fields.size() <= 42 - kFirst) return core::Fail("short " + path);
  ProcessStat stat;
  if (!ParseNumber(field(14), stat.userTicks) || !ParseNumber(field(15), stat.systemTicks) ||
      !ParseNumber(field(20), stat.threads) || !ParseNumber(field(22), stat.startTicks) ||
      !ParseNumber(field(23), stat.virtualBytes) || !ParseNumber(field(24), stat.residentPages) ||
      !ParseNumber(field(42), stat.blockIoTicks)) {
    return core::Fail("malformed " + path);
  }
  return stat;
}

core::Result<std::uint64_t> ReadMemTotalBytes(std::string_view procRoot) {
  const std::string path = PathOf(procRoot, "", "meminfo");
  auto content = ReadSmallFile(path);
  if (!content) return core::Fail(content.error());
  const auto fields = SplitFields(ValueAfterKey(*content, "MemTotal:"));
  std::uint64_t kib = 0;
  // Zero is refused because the memory percentage divides by this total.
  if (fields.empty() || !ParseNumber(fields[0], kib) || kib == 0) {
    return core::Fail("no MemTotal in " + path);
  }
  // meminfo counts in units of 1024 bytes: 16 becomes 16384.
  return kib * 1024;
}

core::Result<std::uint64_t> ReadBootTimeSeconds(std::string_view procRoot) {
  const std::string path = PathOf(procRoot, "", "stat");
  auto content = ReadSmallFile(path);
  if (!content) return core::Fail(content.error());
  // The blank in the key keeps longer words that start with "btime" from matching.
  const auto fields = SplitFields(ValueAfterKey(*content, "btime "));
  std::uint64_t seconds = 0;
  if (fields.empty() || !ParseNumber(fields[0], seconds)) return core::Fail("no btime in " + path);
  return seconds;
}

core::Result<std::uint64_t> CountOpenFiles(std::string_view procRoot, std::string_view pid) {
  const std::string path = PathOf(procRoot, pid, "fd");
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return core::Fail(SyscallError("opendir", path));
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // These two entries are the directory itself and its parent, not descriptors.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count;
}

core::Result<ProcessLimits> ReadProcessLimits(std::string_view procRoot, std::string_view pid) {
  const std::string path = PathOf(procRoot, pid, "limits");
  auto content = ReadSmallFile(path);
  if (!content) return core::Fail(content.error());
  auto openFiles = ParseLimit(*content, "Max open files", path);
  if (!openFiles) return core::Fail(openFiles.error());
  auto addressSpace = ParseLimit(*content, "Max address space", path);
  if (!addressSpace) return core::Fail(addressSpace.error());
  return ProcessLimits{*openFiles, *addressSpace};
}

long ClockTicksPerSecond() {
  // Initialised once, even with concurrent first callers. sysconf returns -1 on failure, and the
  // fallback keeps the divisor positive.
  static const long ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 100;
  }();
  return ticks;
}

long PageSizeBytes() {
  static const long size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? value : 4096;
  }();
  return size;
}

}  // namespace procstat
