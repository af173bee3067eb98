/*
 * Checks the readers of process and system figures against small files written for each case, with
 * one test on the live test process. A test makes its own fake root, writes the file its reader
 * parses, and passes the root, and the pid where needed. A reader reports failure through a result
 * that tests false, so successes are asserted before the value is used.
 */
#include "procstat/proc_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "procstat/fake_proc.h"

namespace procstat {
namespace {

using procstat_test::FakeProc;

TEST(ReadProcessStat, ReadsFieldsAfterACommandNameWithBlanksAndParentheses) {
  FakeProc proc;
  // A name holding both blanks and closing parentheses defeats splitting on blanks or stopping at
  // the first ")"; field 3 starts after the last one.
  proc.WriteStat({{14, "250"},
                  {15, "50"},
                  {20, "7"},
                  {22, "12345"},
                  {23, "987654321"},
                  {24, "300"},
                  {42, "11"}},
                 "my (odd) name) x");
  auto stat = ReadProcessStat(proc.Root(), FakeProc::kPid);
  ASSERT_TRUE(stat) << stat.error().Text();
  EXPECT_EQ(stat->userTicks, 250u);
  EXPECT_EQ(stat->systemTicks, 50u);
  EXPECT_EQ(stat->threads, 7);
  EXPECT_EQ(stat->startTicks, 12345u);
  EXPECT_EQ(stat->virtualBytes, 987654321u);
  EXPECT_EQ(stat->residentPages, 300);
  EXPECT_EQ(stat->blockIoTicks, 11u);
}

TEST(ReadProcessStat, FailsOnMissingTruncatedOrGarbledFiles) {
  FakeProc proc;
  EXPECT_FALSE(ReadProcessStat(proc.Root(), FakeProc::kPid));  // no file yet

  // This line stops at field 6, short of the tick counts that begin at field 14.
  proc.Write(std::string(FakeProc::kPid) + "/stat", "4242 (svc) S 1 2 3\n");
  EXPECT_FALSE(ReadProcessStat(proc.Root(), FakeProc::kPid));

  // The field count is complete here, so the text in field 14 is the sole cause of failure.
  proc.WriteStat({{14, "abc"}});
  EXPECT_FALSE(ReadProcessStat(proc.Root(), FakeProc::kPid));

  proc.Write(std::string(FakeProc::kPid) + "/stat", "no parenthesis at all");
  EXPECT_FALSE(ReadProcessStat(proc.Root(), FakeProc::kPid));
}

TEST(ReadProcessStat, ReadsTheRealOwnProcess) {
  auto stat = ReadProcessStat(kProcRoot, std::to_string(::getpid()));
  ASSERT_TRUE(stat) << stat.error().Text();
  // Live figures differ from run to run, so lower bounds are what can be checked.
  EXPECT_GE(stat->threads, 1);
  EXPECT_GT(stat->residentPages, 0);
  EXPECT_GT(stat->virtualBytes, 0u);
}

TEST(ReadMemTotalBytes, ConvertsKibibytes) {
  FakeProc proc;
  proc.WriteMemTotalKib(16384);
  auto total = ReadMemTotalBytes(proc.Root());
  ASSERT_TRUE(total) << total.error().Text();
  EXPECT_EQ(*total, 16384u * 1024);

  // A readable file without a MemTotal line is a failure, not a total of 0.
  proc.Write("meminfo", "MemFree: 10 kB\n");
  EXPECT_FALSE(ReadMemTotalBytes(proc.Root()));
}

TEST(ReadBootTimeSeconds, FindsTheBtimeLine) {
  FakeProc proc;
  // The btime line stands third, so it has to be found by its key rather than its position.
  proc.Write("stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 9\n");
  auto boot = ReadBootTimeSeconds(proc.Root());
  ASSERT_TRUE(boot) << boot.error().Text();
  EXPECT_EQ(*boot, 1700000000u);
}

TEST(ReadProcessLimits, ReadsSoftLimitsAndUnlimited) {
  FakeProc proc;
  proc.Write(std::string(FakeProc::kPid) + "/limits",
             "Limit                     Soft Limit           Hard Limit           Units     \n"
             "Max open files            1024                 4096                 files     \n"
             "Max address space         unlimited            unlimited            bytes     \n");
  auto limits = ReadProcessLimits(proc.Root(), FakeProc::kPid);
  ASSERT_TRUE(limits) << limits.error().Text();
  // The soft limit 1024 is expected, not the hard 4096 beside it; "unlimited" becomes the largest
  // 64-bit value.
  EXPECT_EQ(limits->openFiles, 1024u);
  EXPECT_EQ(limits->addressSpaceBytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(CountOpenFiles, CountsTheEntriesOfTheFdFolder) {
  FakeProc proc;
  for (const char* fd : {"0", "1", "2", "7"}) {
    proc.Write(std::string(FakeProc::kPid) + "/fd/" + fd, "");
  }
  auto count = CountOpenFiles(proc.Root(), FakeProc::kPid);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 4u);
  // A process without a folder is an error, distinct from a count of 0.
  EXPECT_FALSE(CountOpenFiles(proc.Root(), "999999"));
}

}  // namespace
}  // namespace procstat
