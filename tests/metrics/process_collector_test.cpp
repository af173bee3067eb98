/*
 * Runs the process and runtime collectors over a made-up proc tree and checks that ticks, pages
 * and limits come out as seconds, bytes and counts. Each test on the made-up tree writes its files
 * first and then builds a collector on that root. Values turns the collected families into a map
 * from name to number, which the tests compare. The last test reads the real process instead, so
 * it can check only loose bounds.
 */
#include "metrics/process_collector.h"

#include <gtest/gtest.h>

#include <map>

#include "procstat/fake_proc.h"
#include "procstat/proc_reader.h"

namespace metrics {
namespace {

using procstat_test::FakeProc;

// Expects exactly one metric per family and keeps its value under the family name. An empty family
// is reported and skipped, so its name is absent and a later at() throws instead of giving 0.
std::map<std::string, double> Values(const Collector& collector) {
  std::vector<MetricFamily> families;
  auto ok = collector.Collect(families);
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(ok) << ok.error().Text();
  std::map<std::string, double> values;
  for (const auto& family : families) {
    EXPECT_EQ(family.metrics.size(), 1u) << family.name;
    if (!family.metrics.empty()) values[family.name] = family.metrics[0].value;
  }
  return values;
}

TEST(ProcessCollector, ReportsTheFiguresOfTheProcFiles) {
  FakeProc proc;
  // Tick rate and page size differ between machines, so inputs and expected values are built from
  // the host's own figures.
  const long hz = procstat::ClockTicksPerSecond();
  const long page = procstat::PageSizeBytes();
  // With 100 ticks a second, fields 14 and 15 hold 300 and 50 ticks, which makes 3.5 s of CPU
  // time. Adding field 42 by mistake would give 10.5 s.
  proc.WriteStat({{14, std::to_string(3 * hz)},  // 3 s user
                  {15, std::to_string(hz / 2)},  // 0.5 s system
                  {20, "9"},
                  {22, std::to_string(50 * hz)},  // started 50 s after boot
                  {23, "123456789"},
                  {24, "1000"},
                  {42, std::to_string(7 * hz)}});  // block-I/O wait is not CPU time
  // The start time is boot time plus field 22 in seconds: 1700000000 + 50 = 1700000050.
  proc.Write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  // The two numeric columns differ so that the test can tell that the first, 2048, is the one
  // reported.
  proc.Write(std::string(FakeProc::kPid) + "/limits",
             "Max open files            2048                 4096                 files\n"
             "Max address space         unlimited            unlimited            bytes\n");
  for (const char* fd : {"0", "1", "2"}) proc.Write(std::string(FakeProc::kPid) + "/fd/" + fd, "");

  auto collector = NewProcessCollector(proc.Root(), FakeProc::kPid);
  const auto values = Values(*collector);
  // Families that share a name would collapse into one map entry, so equal sizes also show that
  // the names are distinct.
  EXPECT_EQ(values.size(), collector->Describe().size());
  EXPECT_DOUBLE_EQ(values.at("process_cpu_seconds_total"), 3.5);
  EXPECT_EQ(values.at("process_open_fds"), 3);
  EXPECT_EQ(values.at("process_max_fds"), 2048);
  EXPECT_EQ(values.at("process_virtual_memory_bytes"), 123456789);
  // "unlimited" is reported as the largest 64-bit unsigned number, which as a double rounds to 2
  // to the 64th.
  EXPECT_EQ(values.at("process_virtual_memory_max_bytes"), 18446744073709551615.0);
  EXPECT_EQ(values.at("process_resident_memory_bytes"), 1000.0 * page);
  EXPECT_EQ(values.at("process_start_time_seconds"), 1700000050);

  const auto runtime = Values(*NewRuntimeCollector(proc.Root(), FakeProc::kPid));
  EXPECT_EQ(runtime.at("process_threads"), 9);
  // The heap figures come from the allocator (zero under a sanitizer's allocator).
  EXPECT_TRUE(runtime.contains("runtime_heap_sys_bytes"));
}

// The stat file of the process exists, yet the collection as a whole must fail because other
// sources are absent.
TEST(ProcessCollector, AnUnreadableFileFailsTheCollection) {
  FakeProc proc;
  proc.WriteStat({});
  auto collector = NewProcessCollector(proc.Root(), FakeProc::kPid);
  std::vector<MetricFamily> families;
  auto failed = collector->Collect(families);
  ASSERT_FALSE(failed);  // no fd folder contents issue: limits and btime are missing
  EXPECT_TRUE(failed.error().Text().starts_with("metrics ProcessCollector Collect failed: "))
      << failed.error().Text();
}

// Without arguments the collectors read the running process. The lower bound of 1.5e9 tells
// seconds since the epoch from ticks or seconds since boot.
TEST(ProcessCollector, ReadsTheRealOwnProcess) {
  const auto values = Values(*NewProcessCollector());
  EXPECT_GT(values.at("process_open_fds"), 2);
  EXPECT_GE(values.at("process_max_fds"), values.at("process_open_fds"));
  EXPECT_GT(values.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(values.at("process_start_time_seconds"), 1.5e9);
  EXPECT_GE(Values(*NewRuntimeCollector()).at("process_threads"), 1);
}

}  // namespace
}  // namespace metrics
