#pragma once
// Helpers shared by the exposition tests: gunzip, and the outside consumers of a scrape
// (promtool, and the OpenMetrics parser of the Python client library) run on a temp file.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace metrics_test {

inline std::optional<std::string> Gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

struct CommandResult {
  int exitCode = -1;
  std::string output;
};

// Runs `command < file-with-input` through the shell and captures stdout and stderr.
inline CommandResult RunWithInput(const std::string& command, const std::string& input) {
  char path[] = "/tmp/scrape-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream(path) << input;
  CommandResult result;
  if (FILE* pipe = ::popen((command + " < " + path + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return result;
}

inline bool HavePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

inline constexpr const char* kPython = "/usr/bin/python3";
inline bool HavePythonOpenMetricsParser() {
  return std::system(
             "/usr/bin/python3 -c 'import prometheus_client.openmetrics.parser' "
             ">/dev/null 2>&1") == 0;
}

// Exit code 0 when the Python client's OpenMetrics parser reads the whole input.
inline CommandResult ParseWithPythonClient(const std::string& scrape) {
  return RunWithInput(
      std::string(kPython) +
          " -c 'import sys\n"
          "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
          "families = list(text_string_to_metric_families(sys.stdin.read()))\n"
          "print(len(families), \"families\")'",
      scrape);
}

}  // namespace metrics_test
