/*
 * Runs a size-limited log file against real temporary directories and checks what is on disk
 * afterwards: names, contents and permissions. A write that would take the file past its maximum
 * first moves the file to a name carrying the UTC time; compressing and thinning out such backups
 * goes on in the background. Tests that look at backups therefore call WaitForBackgroundWork()
 * before they list the directory. TimeOfName and NameAt convert between a time and a rotated name,
 * the one to check names the class made, the other to plant backups of a chosen age.
 */
#include "logging/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/temp_dir.h"

namespace {

using logging::RotatingFile;
using logging::RotationOptions;
using logging_test::ListNames;
using logging_test::PermissionsOf;
using logging_test::ReadFile;
using logging_test::ReadGzipFile;
using logging_test::TempDir;

// Rotated name of app.log: app-YYYY-MM-DDTHH-MM-SS.mmm.log
const std::regex kRotatedName(R"(app-(\d{4})-(\d\d)-(\d\d)T(\d\d)-(\d\d)-(\d\d)\.(\d{3})\.log)");

// The UTC time written in a rotated name.
std::chrono::system_clock::time_point TimeOfName(const std::string& name) {
  std::smatch m;
  // Other names give the epoch, which lies before any time a test measures.
  if (!std::regex_match(name, m, kRotatedName)) return {};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC; mktime would apply the local zone and shift the result
  // wherever that zone is not UTC.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) +
         std::chrono::milliseconds(std::stoi(m[7]));
}

// The reverse of TimeOfName: 1715941353123 ms after the epoch gives
// "app-2024-05-17T10-22-33.123.log".
std::string NameAt(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = ms.count() / 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "app-%Y-%m-%dT%H-%M-%S", &tm);
  char full[96];
  // The milliseconds are padded to three digits, 7 to "007", so that the names match the pattern
  // and sort by time.
  std::snprintf(full, sizeof(full), "%s.%03d.log", buf, static_cast<int>(ms.count() % 1000));
  return full;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Sets only path and size; the other options keep their defaults, and several tests rely on
  // these: compression is on, three backups are kept, and backups of 30 days and more are removed.
  RotationOptions Options(std::uint64_t maxSize) const {
    return RotationOptions{.path = dir_ / "app.log", .maxSizeBytes = maxSize};
  }
  TempDir dir_;
};

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldNotFitAndCompressesTheOldFile) {
  RotationOptions options = Options(100);
  RotatingFile file(options);
  const std::string first(60, 'a');
  const std::string second(60, 'b');
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(file.Write(first).has_value());
  // 60 + 60 = 120 bytes would exceed 100, so the first text is moved away before this one is
  // written, and the current file holds the second text alone.
  ASSERT_TRUE(file.Write(second).has_value());
  const auto after = std::chrono::system_clock::now();
  file.WaitForBackgroundWork();

  EXPECT_EQ(ReadFile(options.path), second);
  const auto names = ListNames(dir_.path(), "app.log");
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(names[0].ends_with(".log.gz")) << names[0];
  // Takes off ".gz", three characters, to leave the name that the pattern describes.
  const std::string rotated = names[0].substr(0, names[0].size() - 3);
  ASSERT_TRUE(std::regex_match(rotated, kRotatedName)) << rotated;
  // The name carries the UTC time of the rotation, to the millisecond.
  EXPECT_GE(TimeOfName(rotated), std::chrono::floor<std::chrono::milliseconds>(before));
  // The name drops everything below a millisecond, which can only move its time back. That is why
  // the lower bound is floored, while the upper one can be used as it is.
  EXPECT_LE(TimeOfName(rotated), after);
  EXPECT_EQ(ReadGzipFile(dir_ / names[0]), first);
  EXPECT_EQ(PermissionsOf(dir_ / names[0]), 0600u);
}

TEST_F(RotatingFileTest, WriteLargerThanTheMaximumIsRefused) {
  RotatingFile file(Options(100));
  auto written = file.Write(std::string(101, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "write length 101 exceeds maximum file size 100");
  // The refusal comes before anything is created, so not even an empty log file is left behind.
  EXPECT_TRUE(ListNames(dir_.path()).empty());
  // Exactly the maximum fits.
  EXPECT_TRUE(file.Write(std::string(100, 'x')).has_value());
}

TEST_F(RotatingFileTest, CreatesDirectoryAndFileWithRestrictedPermissions) {
  // The process mask takes bits away from the modes given to mkdir and open. With 022 the expected
  // 0755 does not depend on the mask of whoever runs the tests. The old mask is put back below,
  // because it applies to the whole process.
  const mode_t oldMask = ::umask(022);
  const std::string path = dir_ / "nested/deeper/app.log";
  {
    RotatingFile file(RotationOptions{.path = path, .maxSizeBytes = 1000});
    ASSERT_TRUE(file.Write("line\n").has_value());
  }
  ::umask(oldMask);
  EXPECT_EQ(PermissionsOf(dir_ / "nested"), 0755u);
  EXPECT_EQ(PermissionsOf(dir_ / "nested/deeper"), 0755u);
  EXPECT_EQ(PermissionsOf(path), 0600u);
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndKeepsItsPermissionsOnRotation) {
  const std::string path = dir_ / "app.log";
  logging_test::WriteFile(path, "old\n");
  ::chmod(path.c_str(), 0640);
  RotatingFile file(Options(10));
  // 4 + 4 = 8 bytes still fit in 10, so the text is appended to the existing file.
  ASSERT_TRUE(file.Write("new\n").has_value());
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  ASSERT_TRUE(file.Write("more\n").has_value());  // 8 + 5 > 10
  EXPECT_EQ(ReadFile(path), "more\n");
  // The file created by the rotation takes the mode of the one it replaces, not the 0600 that a
  // first file gets.
  EXPECT_EQ(PermissionsOf(path), 0640u);
}

// An existing file is rotated at open by the same rule as on the write path: only when the
// first write would take it beyond the maximum, not when it would just reach it.
TEST_F(RotatingFileTest, ExistingFileIsRotatedAtOpenOnlyWhenTheFirstWriteWouldNotFit) {
  struct Case {
    const char* write;
    const char* fileAfter;
    bool rotated;
  } cases[] = {
      {"xy", "ooooooooxy", false},  // 8 + 2 reaches the maximum of 10
      {"xyz", "xyz", true},         // 8 + 3 exceeds it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    // A directory of its own for each case, so that the backup of one case is not counted in the
    // next.
    TempDir dir;
    const std::string path = dir / "app.log";
    logging_test::WriteFile(path, std::string(8, 'o'));
    RotationOptions options{.path = path, .maxSizeBytes = 10};
    // Leaves the backup as plain text, which ReadFile can compare directly.
    options.compress = false;
    RotatingFile file(options);
    ASSERT_TRUE(file.Write(c.write).has_value());
    file.WaitForBackgroundWork();
    EXPECT_EQ(ReadFile(path), c.fileAfter);
    const auto names = ListNames(dir.path(), "app.log");
    ASSERT_EQ(names.size(), c.rotated ? 1u : 0u);
    if (c.rotated) {
      EXPECT_EQ(ReadFile(dir / names[0]), std::string(8, 'o'));
    }
  }
}

TEST_F(RotatingFileTest, KeepsTheNewestThreeBackupsWithoutLosingAnyWithinAMillisecond) {
  RotationOptions options = Options(1000);
  RotatingFile file(options);
  // Rotations in quick succession (often within one millisecond) must each keep their data.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(file.Write("generation " + std::to_string(i) + "\n").has_value());
    // Rotates by request: these short lines come nowhere near the limit of 1000 bytes. Two
    // rotations within one millisecond would ask for the same name, and the second must not
    // overwrite the first.
    ASSERT_TRUE(file.Rotate().has_value());
  }
  file.WaitForBackgroundWork();
  const auto names = ListNames(dir_.path(), "app.log");
  // Six backups were made and three remain. The current file is left out of the listing.
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& name : names) {
    EXPECT_TRUE(name.ends_with(".gz")) << name;
    contents.push_back(ReadGzipFile(dir_ / name));
  }
  // Names sort by time: the three newest generations remain, oldest first.
  EXPECT_EQ(contents,
            (std::vector<std::string>{"generation 3\n", "generation 4\n", "generation 5\n"}));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanTheMaximumAgeOnFirstOpen) {
  const auto now = std::chrono::system_clock::now();
  const std::string old = NameAt(now - std::chrono::hours(24 * 40));
  const std::string recent = NameAt(now - std::chrono::hours(24));
  // Exactly 30 days before "now", and thus slightly older by the time the file is opened. With
  // only three backups planted, the limit on their number is not exceeded, so it is age that
  // removes two of them.
  const std::string oldCompressed = NameAt(now - std::chrono::hours(24 * 30)) + ".gz";
  logging_test::WriteFile(dir_ / old, "old\n");
  // The content is no valid gzip data, and the file still has to go: the age is taken from the
  // name.
  logging_test::WriteFile(dir_ / oldCompressed, "not really gzip");
  logging_test::WriteFile(dir_ / recent, "recent\n");
  // This name holds no time and the next one has another prefix, so neither counts as a backup of
  // app.log, however old it looks.
  logging_test::WriteFile(dir_ / "app-notatime.log", "unrelated\n");
  logging_test::WriteFile(dir_ / "other-2020-01-01T00-00-00.000.log", "unrelated\n");

  RotatingFile file(Options(1000));
  // The file is opened by the first write, and that open starts the cleaning.
  ASSERT_TRUE(file.Write("x\n").has_value());
  file.WaitForBackgroundWork();

  // The recent backup was planted uncompressed, so the first open also compresses what it finds
  // and keeps.
  EXPECT_EQ(ListNames(dir_.path(), "app.log"),
            (std::vector<std::string>{recent + ".gz", "app-notatime.log",
                                      "other-2020-01-01T00-00-00.000.log"}));
  EXPECT_EQ(ReadGzipFile(dir_ / (recent + ".gz")), "recent\n");
}

// What a process that was killed while compressing leaves: the rotated file, a partial
// temporary copy, and (from older versions, which wrote the .gz in place) a truncated .gz.
// The first open removes the partial file and compresses the rotated file again, whole.
TEST_F(RotatingFileTest, LeftoversOfAnInterruptedCompressionAreReplacedByACompleteCopy) {
  const auto now = std::chrono::system_clock::now();
  const std::string withPartial = NameAt(now - std::chrono::hours(2));
  const std::string withTruncated = NameAt(now - std::chrono::hours(1));
  logging_test::WriteFile(dir_ / withPartial, "first rotated\n");
  // Starts with the two bytes that mark gzip data, followed by text that cannot be unpacked, like
  // a copy cut short.
  logging_test::WriteFile(dir_ / (withPartial + ".gz.tmp"), "\x1f\x8b half");
  logging_test::WriteFile(dir_ / withTruncated, "second rotated\n");
  logging_test::WriteFile(dir_ / (withTruncated + ".gz"), "\x1f\x8b half");

  RotatingFile file(Options(1000));
  ASSERT_TRUE(file.Write("x\n").has_value());
  file.WaitForBackgroundWork();

  // Four planted files become two: the temporary copy is gone, and each plain backup has been
  // replaced by its compressed form.
  EXPECT_EQ(ListNames(dir_.path(), "app.log"),
            (std::vector<std::string>{withPartial + ".gz", withTruncated + ".gz"}));
  EXPECT_EQ(ReadGzipFile(dir_ / (withPartial + ".gz")), "first rotated\n");
  EXPECT_EQ(ReadGzipFile(dir_ / (withTruncated + ".gz")), "second rotated\n");
}

TEST_F(RotatingFileTest, ReportsWhyTheFileCannotBeOpened) {
  const std::string blocker = dir_ / "blocker";
  logging_test::WriteFile(blocker, "a file, not a directory");
  struct Case {
    std::string path;
    std::string error;
  };
  // The two paths fail at different steps. In the first the file does not exist, so the
  // directories are to be made and mkdir fails. In the second a plain file stands where a
  // directory is needed, so the stat call itself fails with another error, which is reported
  // directly.
  const Case cases[] = {
      // /proc refuses new directories, even to root.
      {"/proc/dv-logging-test/logs/app.log",
       "can't make directories for new logfile: mkdir /proc/dv-logging-test: no such file or "
       "directory"},
      {blocker + "/logs/app.log",
       "error getting log file info: stat " + blocker + "/logs/app.log: not a directory"},
  };
  for (const Case& c : cases) {
    // Constructing the object reports nothing; the error comes from the first write, which opens
    // the file.
    RotatingFile file(RotationOptions{.path = c.path});
    auto written = file.Write("x\n");
    ASSERT_FALSE(written.has_value()) << c.path;
    EXPECT_EQ(written.error().Text(), c.error);
  }
}

TEST_F(RotatingFileTest, RetriesOpeningOnTheNextWrite) {
  const std::string blocker = dir_ / "blocker";
  logging_test::WriteFile(blocker, "a file, not a directory");
  RotatingFile file(RotationOptions{.path = blocker + "/logs/app.log"});
  ASSERT_FALSE(file.Write("x\n").has_value());
  // Once the obstacle is gone, the next write succeeds.
  std::filesystem::remove(blocker);
  // A failed open is not remembered: the same object tries again and creates the directories in
  // place of the removed file.
  ASSERT_TRUE(file.Write("y\n").has_value());
  EXPECT_EQ(ReadFile(blocker + "/logs/app.log"), "y\n");
}

TEST_F(RotatingFileTest, ConcurrentWritersNeverSplitOrLoseLines) {
  RotationOptions options = Options(4096);
  options.maxBackups = 0;  // keep everything, to count the lines
  options.compress = true;
  // Each line has 32 to 34 bytes, so 4 * 500 lines come to 67560 bytes. At 4096 bytes a file that
  // forces at least 16 rotations while the threads are writing.
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    RotatingFile file(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line =
              "thread=" + std::to_string(t) + " line=" + std::to_string(i) + " padding........\n";
          ASSERT_TRUE(file.Write(line).has_value());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // A backup must be either plain or compressed when the directory is listed; one caught halfway
    // could be read twice and spoil the count.
    file.WaitForBackgroundWork();
  }
  std::string all;
  for (const auto& name : ListNames(dir_.path())) {
    all += name.ends_with(".gz") ? ReadGzipFile(dir_ / name) : ReadFile(dir_ / name);
  }
  std::istringstream lines(all);
  std::string line;
  std::vector<int> perThread(kThreads, 0);
  // Demands the full line with exactly eight dots, so a line cut by a rotation or mixed with
  // another one fails to match.
  const std::regex shape(R"(thread=(\d) line=(\d+) padding\.{8})");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++perThread[std::stoi(m[1])];
  }
  // Four elements of 500: each thread must find all its lines again. The order of the lines is not
  // checked.
  EXPECT_EQ(perThread, std::vector<int>(kThreads, kLines));
}

}  // namespace
