/*
 * The tests run a usage service against a fake proc directory and check the CPU and memory
 * percentages it returns. The fixture hands the service its proc root, process id, clock and log
 * function, so a test changes the files or the clock and then calls DoStats. CPU depends on the
 * previous call to the same service, so the order of clock moves, tick writes and calls matters.
 * The last tests read the real process and pin the number and JSON text written for the figures.
 */
#include "procstat/process_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "procstat/fake_proc.h"

namespace procstat {
namespace {

using procstat_test::FakeProc;
using namespace std::chrono_literals;

// A fake process whose CPU ticks and clock the test moves by hand.
class ProcessUsageTest : public ::testing::Test {
 protected:
  ProcessUsageTest() {
    SetTicks(0, 0, 0);
    proc_.WriteMemTotalKib(8000000);
  }

  // The keys are field numbers of a proc stat line: 14 and 15 are user and system ticks, 24 is
  // resident pages, 42 is block-I/O delay. Ticks are cumulative, and a call that leaves out
  // residentPages sets it to zero.
  void SetTicks(long user, long system, long blockIo, long residentPages = 0) {
    proc_.WriteStat({{14, std::to_string(user)},
                     {15, std::to_string(system)},
                     {24, std::to_string(residentPages)},
                     {42, std::to_string(blockIo)}});
  }

  ServiceOptions Options() {
    ServiceOptions options;
    options.procRoot = proc_.Root();
    options.pid = FakeProc::kPid;
    // Reads now_ at each call, so moving it after the service is built still takes effect. The
    // lambdas capture this, so the service must not outlive the fixture.
    options.now = [this] { return now_; };
    options.logError = [this](const core::Context&, const std::string& message) {
      logged_.push_back(message);
    };
    return options;
  }

  FakeProc proc_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  std::vector<std::string> logged_;
  const core::Context ctx_ = core::Context::Background();
};

TEST_F(ProcessUsageTest, CpuIsZeroFirstThenTheShareOfOneCpuSinceThePreviousCall) {
  Service service(Options());
  const long hz = ClockTicksPerSecond();

  auto first = service.DoStats(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Cpu, 0);

  struct Step {
    std::chrono::milliseconds elapsed;
    long user, system, blockIo;  // cumulative ticks
    double cpu;
  };
  // Tick totals run hz, 3 hz, 3 hz and 6 hz, and each row is charged only its difference from the
  // row before: the last is 3 hz over 4 s, or 75. The integer hz / 2 is exact only for an even
  // tick rate.
  const Step steps[] = {
      {2000ms, hz / 2, hz / 2, 0, 50},       // 1 s of CPU in 2 s
      {1000ms, hz, hz, hz, 200},             // user + system + block-I/O: 2 s in 1 s
      {500ms, hz, hz, hz, 0},                // idle
      {4000ms, 2 * hz, 2 * hz, 2 * hz, 75},  // 3 s in 4 s
  };
  for (const auto& step : steps) {
    now_ += step.elapsed;
    SetTicks(step.user, step.system, step.blockIo);
    auto stats = service.DoStats(ctx_);
    ASSERT_TRUE(stats) << stats.error().Text();
    EXPECT_NEAR(stats->Cpu, step.cpu, 1e-9) << "after " << step.elapsed.count() << " ms";
  }
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ProcessUsageTest, NoElapsedTimeGivesZeroRatherThanAnInfinity) {
  Service service(Options());
  ASSERT_TRUE(service.DoStats(ctx_));
  // The clock stays put, so these 100 ticks would be divided by zero seconds.
  SetTicks(100, 0, 0);
  auto stats = service.DoStats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Cpu, 0);
}

TEST_F(ProcessUsageTest, MemoryIsResidentOverTotalInSinglePrecision) {
  // 12345 pages resident out of three times as much memory: a third.
  SetTicks(0, 0, 0, 12345);
  // With 4096-byte pages this comes to 148140 KiB.
  proc_.WriteMemTotalKib(3 * 12345 * PageSizeBytes() / 1024);
  Service service(Options());
  auto stats = service.DoStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Text();
  // 100/3 at float resolution (the nearest float is 33.33333206...), not at double's.
  EXPECT_EQ(stats->Memory, 33.333332061767578125);
  EXPECT_NE(stats->Memory, 100.0 / 3);
}

TEST_F(ProcessUsageTest, UnreadableFiguresAreLoggedAndReportedAsZero) {
  SetTicks(10, 0, 0, 500);
  Service service(Options());
  // Removed after the service has its process handle, so only the memory figure fails and one
  // message is logged.
  proc_.Remove("meminfo");
  auto stats = service.DoStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->Memory, 0);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with(
      "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: "))
      << logged_[0];

  // The stat file goes bad: both figures degrade, the call still succeeds.
  proc_.Write(std::string(FakeProc::kPid) + "/stat", "garbage");
  // Cleared so that the count covers the second call only. Its first message is the CPU one, so
  // CPU is handled before memory.
  logged_.clear();
  stats = service.DoStats(ctx_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Cpu, 0);
  EXPECT_EQ(stats->Memory, 0);
  ASSERT_EQ(logged_.size(), 2u);
  EXPECT_TRUE(logged_[0].starts_with(
      "metrics_service Service DoStats selfProcessInfo.Percent failed: malformed "))
      << logged_[0];
}

TEST_F(ProcessUsageTest, AMissingProcessIsLoggedAtStartAndFailsEachCallUntilFound) {
  proc_.Remove(FakeProc::kPid);
  Service service(Options());
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("metrics_service NewService NewProcess failed: open "))
      << logged_[0];

  auto stats = service.DoStats(ctx_);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(
      stats.error().Text().starts_with("metrics_service Service DoStats NewProcess failed: open "))
      << stats.error().Text();

  // Once the process can be found, the handle is made and the first reading is 0.
  std::filesystem::create_directories(proc_.Root() + "/" + FakeProc::kPid);
  // These 500 ticks do not show up as CPU, since the new handle has no earlier reading to
  // subtract.
  SetTicks(500, 0, 0, 10);
  stats = service.DoStats(ctx_);
  ASSERT_TRUE(stats) << stats.error().Text();
  EXPECT_EQ(stats->Cpu, 0);
  EXPECT_GT(stats->Memory, 0);
}

TEST_F(ProcessUsageTest, ConcurrentCallersTakeTurnsOnThePreviousReading) {
  // Each call advances the clock by 1 s under the service's lock, and the ticks never move,
  // so any overlap of two calls would show as a non-zero or non-finite CPU figure.
  std::atomic<long> clockCalls{0};
  ServiceOptions options = Options();
  options.now = [&] { return now_ + std::chrono::seconds(clockCalls.fetch_add(1)); };
  // logged_ has no lock of its own for four threads to append under.
  options.logError = nullptr;
  Service service(options);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto stats = service.DoStats(ctx_);
        if (!stats || stats->Cpu != 0 || !std::isfinite(stats->Memory)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads times 50 calls: the clock is read once per DoStats and not at construction.
  EXPECT_EQ(clockCalls.load(), 200);
}

TEST(ProcessUsage, TheRealProcessReportsPlausibleFigures) {
  Service service;
  const auto ctx = core::Context::Background();
  auto first = service.DoStats(ctx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Cpu, 0);
  EXPECT_GT(first->Memory, 0);
  EXPECT_LT(first->Memory, 100);
  auto second = service.DoStats(ctx);
  ASSERT_TRUE(second) << second.error().Text();
  // There is no upper bound here, because a process with several threads can use more than one
  // CPU.
  EXPECT_GE(second->Cpu, 0);
}

TEST(FormatJsonNumber, WritesTheShortestRoundTripForm) {
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. Negative zero loses its sign, and NaN becomes 0 because JSON has no NaN.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},  // a float widened to double
      {123456789012, "123456789012"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-3.25, "-3.25"},
      {std::nan(""), "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatJsonNumber(c.value), c.text) << c.value;
  }
}

TEST(RenderResponseMetrics, WritesCpuThenMemory) {
  EXPECT_EQ(RenderResponseMetrics(Desc{0, 0.25}), R"({"cpu":0,"memory":0.25})");
  EXPECT_EQ(RenderResponseMetrics(Desc{101.5, static_cast<double>(1.2345f)}),
            R"({"cpu":101.5,"memory":1.2345000505447388})");
}

}  // namespace
}  // namespace procstat
