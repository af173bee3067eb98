/*
 * Tests the process-wide logger, which is silent until DefaultSystemLoggerInit gives it a file, a
 * console and any extra hooks. Each later call changes that same logger in place, so code that
 * kept a reference follows along. Because this state outlives a single test, the fixture silences
 * the logger after each one, and the two cases that need a fresh or an exiting process run in a
 * child process. The last test uses a recording logger instead, to check the methods that take a
 * context by level, text and trace id.
 */
#include "logging/system_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/authentication.h"
#include "logging/recording_logger.h"
#include "logging/temp_dir.h"
#include "logging/test_sinks.h"

namespace {

using logging::ProcessLogger;
using logging::SystemLoggerOptions;
using logging_test::MemoryWriter;
using logging_test::ReadFile;
using logging_test::TempDir;

// A line feed at the end adds no empty element, so the size of the result is the number of lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SystemLoggerDeathTest, SilentBeforeInitialisation) {
  // A fresh process, so that no other test has initialised the process logger yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status: 0 if nothing reached stdout, 3 otherwise. The
  // pattern "^$" demands an empty stderr as well. std::_Exit leaves at once, without running
  // destructors of static objects.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        ProcessLogger().Info("before init");
        ProcessLogger().ErrorfWithCtx(core::Context::Background(), "failed: %v", 1);
        ProcessLogger().WithField("k", 1).Warning("x");
        const std::string out = ::testing::internal::GetCapturedStdout();
        std::_Exit(out.empty() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(SystemLoggerDeathTest, FatalIsWrittenBeforeTheProcessExits) {
  // A plain fork is needed here: the child inherits dir and writes to the path that the parent
  // reads afterwards. In the other style the child would run the test from its top and make a
  // directory of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const std::string path = dir / "service.log";
  // The real exit function runs in the child, hence status 1. The empty pattern accepts any stderr
  // output.
  EXPECT_EXIT(
      {
        logging::DefaultSystemLoggerInit(
            {.path = path, .console = std::make_shared<MemoryWriter>()});
        ProcessLogger().Fatalf("cannot bind %s", "0.0.0.0:9660");
      },
      ::testing::ExitedWithCode(1), "");
  // Read in the parent once the child has ended, so a line still waiting in a buffer at exit would
  // be missing here.
  EXPECT_NE(ReadFile(path).find("logLevel=fatal message=\"cannot bind 0.0.0.0:9660\" "),
            std::string::npos)
      << ReadFile(path);
}

class SystemLoggerTest : public ::testing::Test {
 protected:
  // Each call names the same file and the same console, so a test can initialise twice and find
  // both results in one place. The "logs" directory does not exist yet and is created by the first
  // write.
  SystemLoggerOptions Options() const {
    return {.path = dir_ / "logs/service.log", .serviceVersion = "2.8.2", .console = console_};
  }
  void TearDown() override {
    // Leave the process logger silent for the tests that follow.
    ProcessLogger().GetLogger()->ReplaceHooks({});
    // Level 4 is set again because a test may have raised it, and the level belongs to the shared
    // logger.
    ProcessLogger().GetLogger()->SetLevel(4);
  }

  TempDir dir_;
  std::shared_ptr<MemoryWriter> console_ = std::make_shared<MemoryWriter>();
};

TEST_F(SystemLoggerTest, FileAndConsoleGetTheSameLine) {
  auto file = logging::DefaultSystemLoggerInit(Options());
  auto user = std::make_shared<const authentication::AuthenticationInfo>(
      authentication::AuthenticationInfo{.id = 12, .username = "u"});
  const core::Context ctx =
      authentication::WithAuthenticationInfo(core::Context::Background(), user);
  ProcessLogger().InfofWithCtx(ctx, "plugin-service registry success");

  const std::string written = ReadFile(Options().path);
  EXPECT_EQ(console_->All(), written);
  // Here the clock is real, so time and Datetime are matched by shape; the 13 digits are
  // milliseconds since 1970. The service fields stand among the others in byte order of their
  // keys, and instanceID reads 0 when it is not set.
  const std::regex line(
      "time=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\" logLevel=info "
      "message=\"plugin-service registry success\" Datetime=\\d{13} instanceID=0 "
      "serviceName=database-vertica serviceVersion=2\\.8\\.2 "
      "traceId=0{32} userId=12\n");
  EXPECT_TRUE(std::regex_match(written, line)) << written;
}

TEST_F(SystemLoggerTest, EmptyVersionReadsOneZeroZero) {
  SystemLoggerOptions options = Options();
  options.serviceVersion = "";
  logging::DefaultSystemLoggerInit(options);
  ProcessLogger().Info("x");
  EXPECT_NE(console_->All().find(" serviceVersion=1.0.0 "), std::string::npos) << console_->All();
}

TEST_F(SystemLoggerTest, RecordBelowTheThresholdReachesNoSink) {
  auto counting = std::make_shared<logging_test::CountingHook>();
  SystemLoggerOptions options = Options();
  options.extraHooks = {counting};
  logging::DefaultSystemLoggerInit(options);
  ProcessLogger().DebugfWithCtx(core::Context::Background(), "hidden %d", 1);
  ProcessLogger().Traceln("hidden");
  EXPECT_EQ(counting->fired, 0);
  EXPECT_TRUE(console_->Writes().empty());
  // The file is created by the first record written, not by the initialisation, so a hidden record
  // leaves no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(options.path));

  options.level = 5;
  // The second call replaces the hooks instead of adding to them. Were they added, the counting
  // hook would fire twice for the record below and the console would hold two lines.
  logging::DefaultSystemLoggerInit(options);
  ProcessLogger().DebugfWithCtx(core::Context::Background(), "shown %d", 1);
  EXPECT_EQ(counting->fired, 1);
  EXPECT_EQ(console_->Writes().size(), 1u);
}

TEST_F(SystemLoggerTest, UnwritableDirectoryIsReportedOnceAndTheConsoleGetsEveryRecord) {
  SystemLoggerOptions options = Options();
  options.path = "/proc/dv-logging-test/service.log";  // /proc refuses new directories
  logging::DefaultSystemLoggerInit(options);

  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) ProcessLogger().ErrorlnWithCtx(core::Context::Background(), "x", i);
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Three records fail for the same cause within the report interval, so only the first is
  // printed, with a count of 1. The console is a separate hook and gets all three.
  EXPECT_EQ(err,
            "Failed to fire hook: can't make directories for new logfile: mkdir /proc/dv-logging-test: "
            "no such file or directory (1 record missed by this sink)\n");
  EXPECT_EQ(console_->Writes().size(), 3u);
}

TEST_F(SystemLoggerTest, OversizeRecordIsAHookFailure) {
  SystemLoggerOptions options = Options();
  options.maxSizeBytes = 200;
  logging::DefaultSystemLoggerInit(options);
  ::testing::internal::CaptureStderr();
  ProcessLogger().Info(std::string(300, 'x'));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start and end of the text are compared, since the length in between covers the whole
  // formatted line and not just the 300 characters of the message.
  EXPECT_TRUE(err.starts_with("Failed to fire hook: write length ")) << err;
  EXPECT_TRUE(err.ends_with(" exceeds maximum file size 200 (1 record missed by this sink)\n")) << err;
}

TEST_F(SystemLoggerTest, ReinitialisationReachesHoldersOfTheHandle) {
  // A component keeps the port; it never sees the entry itself.
  const logging::ContextLogger& port = ProcessLogger();
  logging::DefaultSystemLoggerInit(Options());
  port.InfofWithCtx(core::Context::Background(), "before");

  auto bus = std::make_shared<logging_test::CountingHook>();
  SystemLoggerOptions shipping = Options();
  shipping.instanceId = 4021;
  shipping.extraHooks = {bus};
  logging::DefaultSystemLoggerInit(shipping);
  port.WarninglnWithCtx(core::Context::Background(), "after");

  // Both initialisations name the same path, so the second one appends and the file holds the
  // lines of both.
  const auto lines = SplitLines(ReadFile(shipping.path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" instanceID=0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" instanceID=4021 "), std::string::npos) << lines[1];
  // The extra hook runs after file and console, with the very same line.
  ASSERT_EQ(bus->lines.size(), 1u);
  // SplitLines removed the line feed that is part of what a hook receives, so it is put back for
  // the comparison.
  EXPECT_EQ(bus->lines[0], lines[1] + "\n");
}

TEST_F(SystemLoggerTest, LoggingWhileReinitialisingKeepsEveryLineWhole) {
  const logging::ContextLogger& port = ProcessLogger();
  logging::DefaultSystemLoggerInit(Options());
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&port, t] {
      for (int i = 0; i < kLines; ++i) {
        port.InfofWithCtx(core::Context::Background(), "thread %d line %d", t, i);
      }
    });
  }
  // Each round swaps hooks and fields while the four threads may be in the middle of a call.
  for (std::uint64_t round = 1; round <= 20; ++round) {
    SystemLoggerOptions options = Options();
    options.instanceId = round;
    logging::DefaultSystemLoggerInit(options);
  }
  for (auto& thread : threads) thread.join();

  // Only the current file is read. At about 200 bytes a line the 1000 lines come to some 200 kB,
  // which has to stay below the default maximum size; a rotation would move lines out of sight.
  const auto lines = SplitLines(ReadFile(Options().path));
  // 4 * 250 = 1000 lines: a swap may neither lose a record nor write it twice.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The instance may be any from 0 to 20, as timing decides which round a line falls into.
  const std::regex shape(
      "time=\"[^\"]+\" logLevel=info message=\"thread \\d line \\d+\" Datetime=\\d+ "
      "instanceID=\\d+ serviceName=database-vertica serviceVersion=2\\.8\\.2 traceId=0{32}");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(SystemLoggerTest, EntryOperationsOfTheHandleDoNotChangeItsBase) {
  logging::DefaultSystemLoggerInit(Options());
  // The chain works on derived entries, so neither field may show up in the next record, which
  // starts from the handle again.
  ProcessLogger().WithField("table", std::string("t1")).WithError(core::Error::New("e")).Info("a");
  ProcessLogger().Info("b");
  const auto lines = console_->Writes();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" error=e "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" table=t1 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("table="), std::string::npos) << lines[1];
  EXPECT_FALSE(ProcessLogger().HasCaller());
}

TEST(ContextLoggerTest, PortMethodsLogAtTheirLevels) {
  // Threshold 5 admits debug and stops trace, so eight calls leave seven messages.
  logging::RecordingLogger log(5);
  tracing::SpanContext span;
  // The last byte of the id, which ends the hex text: 30 zeros and then "ab".
  span.traceId[15] = 0xab;
  span.spanId[0] = 1;
  const core::Context ctx = tracing::ContextWithSpanContext(core::Context::Background(), span);

  log.TracefWithCtx(ctx, "hidden %d", 1);  // above the threshold
  log.DebugfWithCtx(ctx, "debug %d", 1);
  log.InfofWithCtx(ctx, "Retrying in %s\n", std::chrono::seconds(15));
  log.InfolnWithCtx(ctx, "GET", "/a", 200);
  log.WarningfWithCtx(ctx, "warn %q", "x");
  log.WarninglnWithCtx(ctx, "w", 1);
  log.ErrorfWithCtx(ctx, "error: %v", core::Error::New("boom"));
  log.ErrorlnWithCtx(ctx, "e", 2.5);

  using logging::Level;
  // The recorded text is the message before line formatting, so the line feed after "15s" is still
  // a real one, and the quotes around x come from %q.
  const std::vector<std::pair<Level, std::string>> want = {
      {Level::kDebug, "debug 1"},   {Level::kInfo, "Retrying in 15s\n"},
      {Level::kInfo, "GET /a 200"}, {Level::kWarning, "warn \"x\""},
      {Level::kWarning, "w 1"},     {Level::kError, "error: boom"},
      {Level::kError, "e 2.5"},
  };
  std::vector<std::pair<Level, std::string>> got;
  for (const auto& m : log.Messages()) {
    got.emplace_back(m.level, m.text);
    EXPECT_EQ(m.traceId, "000000000000000000000000000000ab");
  }
  EXPECT_EQ(got, want);
}

}  // namespace
