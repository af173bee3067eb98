// The service binary stopped while it compresses a rotated log: a .gz beside the log is always
// complete (gunzip -t passes), or there is none and the rotated file is still there.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service rotates its log past 500 MiB.
constexpr std::uint64_t kRotationSize = 500ull << 20;

// Text that compresses slowly (pseudo-random hexadecimal lines), a little over the rotation
// size, so the first record of the service moves it aside and the compression takes seconds.
void WriteLargeLog(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::string line;
  std::uint64_t written = 0;
  static const char kHex[] = "0123456789abcdef";
  while (written < kRotationSize + (1 << 20)) {
    line.clear();
    line += "time=\"2024-01-01T00:00:00Z\" logLevel=info message=\"";
    for (int i = 0; i < 160; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      line.push_back(kHex[state & 15]);
    }
    line += "\"\n";
    out << line;
    written += line.size();
  }
}

std::vector<fs::path> FilesEndingWith(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

bool GunzipTestPasses(const fs::path& gz) {
  std::string command = "gunzip -t '" + gz.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST(LogCompressionAtStop, AStopDuringTheCompressionLeavesACompleteGzOrNone) {
  std::string pattern = (fs::temp_directory_path() / "dv-gz-stop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path log = dir / "service.log";
  WriteLargeLog(log);
  {
    testsupport::ServiceProcess service(
        DV_SERVICE_BINARY, {.config = {{"log", {{"path", log.string()}}}},
                            .dirPrefix = "dv-gz-stop-run",
                            .endSignal = SIGTERM,
                            .endGrace = 40s});
    // The first record moves the large file aside; its compression starts in the background.
    bool compressing = false;
    for (int i = 0; i < 2000 && !compressing && !service.Exited(); ++i) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".log.gz") != std::string::npos) compressing = true;
      }
      if (!compressing) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(compressing) << "no compression started: " << service.Stderr();
    auto status = service.Stop(SIGTERM);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << service.Stderr();
  }
  for (const auto& gz : FilesEndingWith(dir, ".gz")) {
    EXPECT_TRUE(GunzipTestPasses(gz)) << gz << " is incomplete";
  }
  EXPECT_TRUE(FilesEndingWith(dir, ".gz.tmp").empty()) << "a partial file was left behind";
  // Nothing of the old log is lost: the rotated file or its complete compressed copy is there.
  std::size_t rotated = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("service-") && (name.ends_with(".log") || name.ends_with(".log.gz"))) ++rotated;
  }
  EXPECT_GE(rotated, 1u);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
