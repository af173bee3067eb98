/*
 * Pins the exact text that a log record turns into, by logging through a real logger and reading
 * back what reached a sink in memory. The fixture fixes the record time and the Datetime field on
 * its entry, so a test can compare a whole line with a literal one. Entries derived from it share
 * its logger, which is why a test changes level, hooks or exit function through GetLogger() and
 * sees the effect on the entry it already holds. The later tests turn to the handling around the
 * text: thresholds, failing hooks, panic and fatal calls, and the writer that cuts a byte stream
 * into records.
 */
#include "logging/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/authentication.h"
#include "logging/logger.h"
#include "logging/test_sinks.h"
#include "tracing/span.h"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging_test::MemoryWriter;

// Lines show local time; pin the zone so that the expected texts hold everywhere.
const bool kUtcZone = [] {
  // The last argument makes the call overwrite a TZ that the environment already sets.
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; localtime_r is not required to do so by itself, so without
  // this call an earlier zone could stay in force.
  tzset();
  return true;
}();

constexpr std::int64_t kDatetime = 1715941353123;  // 2024-05-17T10:22:33.123Z
const std::chrono::system_clock::time_point kTime{std::chrono::milliseconds(kDatetime)};
// The time pair shows whole seconds, so the 123 ms of kTime do not appear here; they survive in
// the Datetime field, 1715941353123.
constexpr const char* kPrefix = "time=\"2024-05-17 10:22:33\" logLevel=";
// The pair expected when the context carries no span: 32 hex digits, all zero, rather than a
// missing pair.
const std::string kZeroTrace = "traceId=00000000000000000000000000000000";

// A logger writing to memory, with the record time and Datetime pinned.
class FormatterTest : public ::testing::Test {
 protected:
  FormatterTest() : entry_(logging::New()) {
    // Reading the constant ties the fixture to the initialiser that sets the zone, so the zone is
    // in force before a test formats a line.
    EXPECT_TRUE(kUtcZone);
    entry_.GetLogger()->ReplaceHooks({std::make_shared<logging::WriterHook>(sink_)});
    // WithTime and WithField return new entries and leave the old one alone, so the result has to
    // be assigned back. The explicit Datetime takes the place of the clock reading that a plain
    // entry gets.
    entry_ = entry_.WithTime(kTime).WithField("Datetime", kDatetime);
  }

  // The placeholder keeps an empty sink from reaching back(), which is undefined on an empty
  // vector, and makes the failed comparison readable.
  std::string LastLine() const {
    auto writes = sink_->Writes();
    return writes.empty() ? std::string("<nothing>") : writes.back();
  }

  // Shared with the WriterHook, so the test can read the lines after the hook has taken them.
  std::shared_ptr<MemoryWriter> sink_ = std::make_shared<MemoryWriter>();
  logging::Entry entry_;
};

TEST_F(FormatterTest, LineLayout) {
  struct Case {
    const char* what;
    std::function<void(const logging::Entry&)> log;
    std::string want;
  };
  // Fields follow the message in byte order of their keys, so "Datetime" comes before "traceId"
  // because upper case sorts first.
  const std::string tail = "Datetime=1715941353123 " + kZeroTrace + "\n";
  // The plain form puts a blank only between two neighbours that are both not strings: "a", 1, 2,
  // "b" gives "a1 2b". The ln form puts one between all operands. A line feed at the end of a
  // message is kept but escaped, so that a record stays on one line.
  const std::vector<Case> cases = {
      {"bare message", [](auto& e) { e.Info("started"); },
       std::string(kPrefix) + "info message=started " + tail},
      {"message with blanks is quoted", [](auto& e) { e.Warnf("took %d ms", 12); },
       std::string(kPrefix) + "warning message=\"took 12 ms\" " + tail},
      {"empty message has no pair", [](auto& e) { e.Error(""); },
       std::string(kPrefix) + "error " + tail},
      {"line feed in a message is escaped",
       [](auto& e) { e.Infof("Retrying in %s\n", 1500 * 1ms); },
       std::string(kPrefix) + "info message=\"Retrying in 1.5s\\n\" " + tail},
      {"plain form spacing", [](auto& e) { e.Print("a", 1, 2, "b"); },
       std::string(kPrefix) + "info message=\"a1 2b\" " + tail},
      {"ln form joins with blanks", [](auto& e) { e.Traceln("a", 1); },
       std::string(kPrefix) + "trace message=\"a 1\" " + tail},
      {"explicit level", [](auto& e) { e.Logf(Level::kDebug, "x"); },
       std::string(kPrefix) + "debug message=x " + tail},
  };
  // Threshold 6 admits trace records; a lower one would stop the ln case, and LastLine() would
  // then return the line of the case before it.
  entry_.GetLogger()->SetLevel(6);
  for (const Case& c : cases) {
    c.log(entry_);
    EXPECT_EQ(LastLine(), c.want) << c.what;
  }
}

TEST_F(FormatterTest, QuotingOfValues) {
  struct Case {
    const char* what;
    textfmt::Value value;
    std::string written;
  };
  // A value stays bare while it consists of ASCII letters, digits and the punctuation of the
  // second case; blanks, "=", ":", quotes, backslashes, control characters and other bytes bring
  // quotes. An empty value stays bare too, leaving nothing after "=". Non-ASCII letters are quoted
  // but not escaped. The unsigned case is 2^64 - 1, which would come out as -1 if it passed
  // through a signed type.
  const std::vector<Case> cases = {
      {"plain word", std::string("database-vertica"), "database-vertica"},
      {"all bare punctuation", std::string("a-b.c/d@e^f_g+h"), "a-b.c/d@e^f_g+h"},
      {"empty", std::string(""), ""},
      {"blank", std::string("a b"), "\"a b\""},
      {"equals sign", std::string("a=b"), "\"a=b\""},
      {"colon", std::string("10:22"), "\"10:22\""},
      {"non-ascii letter", std::string("\xd0\xaf"), "\"\xd0\xaf\""},
      {"double quote", std::string("say \"hi\""), R"("say \"hi\"")"},
      {"backslash", std::string("a\\b"), R"("a\\b")"},
      {"tab and line feed", std::string("a\tb\n"), R"("a\tb\n")"},
      {"control character", std::string("\x1b[0m"), R"("\x1b[0m")"},
      {"integer", 42, "42"},
      {"negative integer", -5, "-5"},
      {"unsigned", std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {"bool", true, "true"},
      {"float", 1.5, "1.5"},
      {"error by its text", core::Error::New("dial tcp: refused"), "\"dial tcp: refused\""},
      {"duration", std::chrono::milliseconds(1500), "1.5s"},
  };
  for (const Case& c : cases) {
    // The key "v" sorts after "traceId", so the value under test ends the line. WithField derives
    // a new entry for each case, so values do not pile up.
    entry_.WithField("v", c.value).Info("m");
    EXPECT_EQ(LastLine(), std::string(kPrefix) + "info message=m Datetime=1715941353123 " +
                              kZeroTrace + " v=" + c.written + "\n")
        << c.what;
  }
}

// Fields named like one of the line's own pairs get the prefix "fields." and are then sorted under
// the new name, which puts them after "error" and before "traceId". Byte order also places A,
// Datetime and Z ahead of a and b.
TEST_F(FormatterTest, KeysInByteOrderWithClashingNamesRenamed) {
  entry_
      .WithFields({{"b", 1},
                   {"A", 2},
                   {"a", 3},
                   {"Z", 4},
                   {"message", std::string("m")},
                   {"time", std::string("t")},
                   {"logLevel", std::string("l")}})
      .WithError(core::Error::New("boom"))
      .Info("hello");
  EXPECT_EQ(LastLine(), std::string(kPrefix) +
                            "info message=hello A=2 Datetime=1715941353123 Z=4 a=3 b=1 "
                            "error=boom fields.logLevel=l fields.message=m fields.time=t " +
                            kZeroTrace + "\n");
}

// Renaming can hit a key that is already taken. The renamed field wins and the line has one such
// pair, not two.
TEST_F(FormatterTest, RenamedFieldReplacesFieldOfThatName) {
  entry_.WithField("fields.message", std::string("old"))
      .WithField("message", std::string("new"))
      .Info("x");
  EXPECT_NE(LastLine().find(" fields.message=new "), std::string::npos) << LastLine();
  EXPECT_EQ(LastLine().find("old"), std::string::npos) << LastLine();
}

TEST_F(FormatterTest, TraceIdAndUserIdFromTheContext) {
  tracing::SpanContext span;
  for (std::size_t i = 0; i < span.traceId.size(); ++i) {
    // Gives the bytes f0 to ff, one for each of the 16 places. A swapped byte order shows up in
    // the hex text, and so does sign extension, since each value is above 0x7f.
    span.traceId[i] = static_cast<std::uint8_t>(0xf0 + i);
  }
  span.spanId[7] = 1;
  const core::Context withSpan = tracing::ContextWithSpanContext(core::Context::Background(), span);
  auto user = std::make_shared<const authentication::AuthenticationInfo>(
      authentication::AuthenticationInfo{.id = 77, .username = "ann", .shared = false});
  // Built on top of withSpan, so this context carries both the span and the user.
  const core::Context withUser = authentication::WithAuthenticationInfo(withSpan, user);

  entry_.WithContext(core::Context::Background()).Info("no span");
  EXPECT_NE(LastLine().find(" " + kZeroTrace), std::string::npos) << LastLine();
  EXPECT_EQ(LastLine().find("userId="), std::string::npos) << LastLine();

  entry_.WithContext(withSpan).Info("span");
  // The line feed in the expected text proves that traceId is the last pair when there is no user.
  EXPECT_NE(LastLine().find(" traceId=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"), std::string::npos)
      << LastLine();
  EXPECT_EQ(LastLine().find("userId="), std::string::npos) << LastLine();

  entry_.WithContext(withUser).Info("user");
  EXPECT_EQ(LastLine(), std::string(kPrefix) +
                            "info message=user Datetime=1715941353123 "
                            "traceId=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff userId=77\n");
}

TEST_F(FormatterTest, DatetimeIsReadOnceAndSharedByAllSinks) {
  auto second = std::make_shared<MemoryWriter>();
  // Made without the fixture's Datetime field, so the logger has to supply one itself.
  logging::Entry fresh = logging::New();
  fresh.GetLogger()->ReplaceHooks({std::make_shared<logging::WriterHook>(sink_),
                                   std::make_shared<logging::WriterHook>(second)});
  // Cut to whole milliseconds, the unit of Datetime; a finer value could lie above a Datetime
  // taken within the same millisecond.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A record time far in the past: Datetime comes from the clock, not from the record.
  fresh.WithTime(kTime).Info("x");
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto first = sink_->Writes();
  // An assertion rather than an expectation, because first[0] is read below.
  ASSERT_EQ(first.size(), 1u);
  // Two clock readings, one for each sink, could differ by a millisecond and break this equality.
  EXPECT_EQ(second->Writes(), first);
  const std::string& line = first[0];
  const auto pos = line.find("Datetime=");
  ASSERT_NE(pos, std::string::npos);
  // Skips the 9 characters of "Datetime="; stoll then stops at the blank after the digits.
  const std::int64_t datetime = std::stoll(line.substr(pos + 9));
  EXPECT_GE(datetime, before);
  EXPECT_LE(datetime, after);
}

TEST_F(FormatterTest, ThresholdStopsRecordsBeforeAnySink) {
  auto counting = std::make_shared<logging_test::CountingHook>();
  entry_.GetLogger()->ReplaceHooks({counting});
  struct Case {
    std::uint32_t threshold;
    Level level;
    bool written;
  };
  // A level passes from its own number upwards: warning is stopped at 2 and passes at 3, info
  // passes at 4 where debug does not, and trace passes at 6. A threshold above the highest level,
  // such as 7, admits everything listed here, and 0 stops even errors.
  const std::vector<Case> cases = {
      {4, Level::kDebug, false},   {4, Level::kInfo, true},    {4, Level::kError, true},
      {0, Level::kError, false},   {6, Level::kTrace, true},   {7, Level::kTrace, true},
      {2, Level::kWarning, false}, {3, Level::kWarning, true},
  };
  for (const Case& c : cases) {
    entry_.GetLogger()->SetLevel(c.threshold);
    // The counter runs on through all cases, so each case compares the difference: 1 if the record
    // got through, 0 if not.
    const int before = counting->fired;
    entry_.Logf(c.level, "x");
    EXPECT_EQ(counting->fired - before, c.written ? 1 : 0)
        << "threshold " << c.threshold << " level " << logging::LevelName(c.level);
  }
}

TEST_F(FormatterTest, AFailingHookIsReportedAndTheOthersStillGetTheRecord) {
  auto after = std::make_shared<logging_test::CountingHook>();
  // The failing hook stands between two working ones, so a logger that gave up at the first
  // failure would leave the last hook at 0.
  entry_.GetLogger()->ReplaceHooks({std::make_shared<logging::WriterHook>(sink_),
                                    std::make_shared<logging_test::FailingHook>("broker gone"),
                                    after});
  ::testing::internal::CaptureStderr();
  entry_.Info("x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to fire hook: broker gone (1 record missed by this sink)\n");
  EXPECT_EQ(sink_->Writes().size(), 1u);
  EXPECT_EQ(after->fired, 1);
}

TEST_F(FormatterTest, EntryOperationsLeaveTheBaseUntouched) {
  const logging::Entry child =
      entry_.WithField("k", std::string("v")).WithError(core::Error::New("e"));
  EXPECT_EQ(entry_.GetFields().count("k"), 0u);
  EXPECT_EQ(child.GetFields().count("k"), 1u);
  EXPECT_EQ(child.GetFields().count("error"), 1u);
  EXPECT_FALSE(entry_.HasCaller());

  // Bytes renders the entry itself; Dup is an equal copy.
  auto bytes = entry_.Dup().Bytes();
  ASSERT_TRUE(bytes.has_value());
  // An entry that was not logged has no message and renders at level panic.
  EXPECT_EQ(*bytes, std::string(kPrefix) + "panic Datetime=1715941353123 " + kZeroTrace + "\n");
  EXPECT_EQ(entry_.String(), *bytes);
}

TEST_F(FormatterTest, PanicWritesThenThrows) {
  try {
    // The call must not return; if it does, FAIL() on the next line reports it.
    entry_.Panicf("bad state %d", 3);
    FAIL() << "no exception";
  } catch (const logging::PanicError& e) {
    // The exception text is the bare message, not the formatted line; the level travels in the
    // record that the exception carries.
    EXPECT_STREQ(e.what(), "bad state 3");
    EXPECT_EQ(e.record().level, Level::kPanic);
  }
  EXPECT_EQ(LastLine(), std::string(kPrefix) + "panic message=\"bad state 3\" " +
                            "Datetime=1715941353123 " + kZeroTrace + "\n");
}

TEST_F(FormatterTest, FatalWritesThenExits) {
  std::vector<int> exits;
  // Takes the place of the real exit, so Fatal returns here and the test can go on. The function
  // refers to the local vector, so it must not be called once the test body has ended.
  entry_.GetLogger()->SetExitFunc([&](int status) { exits.push_back(status); });
  entry_.Fatal("cannot start");
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(LastLine(), std::string(kPrefix) + "fatal message=\"cannot start\" " +
                            "Datetime=1715941353123 " + kZeroTrace + "\n");
  // A fatal call ends the process even when the threshold hides the record.
  entry_.GetLogger()->SetLevel(0);
  // The number of writes is compared, because LastLine() would still show the earlier fatal line
  // and hide a mistake.
  const auto writes = sink_->Writes().size();
  entry_.Fatalf("hidden");
  EXPECT_EQ(exits, (std::vector<int>{1, 1}));
  EXPECT_EQ(sink_->Writes().size(), writes);
}

TEST_F(FormatterTest, WriterLogsOneRecordPerLine) {
  entry_.GetLogger()->SetLevel(6);
  {
    auto writer = entry_.WriterLevel(Level::kDebug);
    // Logs the first line at once and holds back "[router] GE" until its line feed arrives.
    ASSERT_TRUE(writer->Write("[router] GET /a\n[router] GE").has_value());
    // Completes the held text to "[router] GET /b", with the carriage return dropped, and leaves a
    // tail that has no line feed yet.
    ASSERT_TRUE(writer->Write("T /b\r\ntail without newline").has_value());
    // Two complete lines so far; the tail becomes the third record when the writer is destroyed at
    // the end of this block.
    ASSERT_EQ(sink_->Writes().size(), 2u);
  }
  const auto writes = sink_->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find("logLevel=debug message=\"[router] GET /a\" "), std::string::npos)
      << writes[0];
  EXPECT_NE(writes[1].find("message=\"[router] GET /b\" "), std::string::npos) << writes[1];
  EXPECT_NE(writes[2].find("message=\"tail without newline\" "), std::string::npos) << writes[2];

  entry_.Writer()->Write("plain\n");
  EXPECT_NE(LastLine().find("logLevel=info message=plain "), std::string::npos) << LastLine();
}

// A sink that fails with whatever cause it is set to.
class SwitchingFailureHook : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  // Fails on each call with the cause set at that moment, which lets a test change the cause
  // between two records.
  core::Result<void> Fire(logging::Record&) override { return core::Fail(cause); }
  std::string cause = "disk full";
};

TEST_F(FormatterTest, HookFailuresAreReportedOncePerIntervalAndCauseWithTheMissedCount) {
  auto failing = std::make_shared<SwitchingFailureHook>();
  auto other = std::make_shared<logging_test::CountingHook>();
  entry_.GetLogger()->ReplaceHooks({failing, other});
  // An hour cannot pass during the test, so only the changes made below decide what is reported.
  entry_.GetLogger()->SetFailureReportInterval(std::chrono::hours(1));
  ::testing::internal::CaptureStderr();
  // The first failure is reported with a count of 1; the other four are only counted.
  for (int i = 0; i < 5; ++i) entry_.Info("x");
  failing->cause = "folder gone";
  entry_.Info("y");  // a new cause is reported at once
  failing->cause = "disk full";
  entry_.Info("z");  // within the interval: counted, not reported
  entry_.GetLogger()->SetFailureReportInterval(std::chrono::nanoseconds(0));
  entry_.Info("w");  // the interval has passed: reported with what was missed meanwhile
  const std::string err = ::testing::internal::GetCapturedStderr();
  entry_.GetLogger()->SetFailureReportInterval(std::chrono::minutes(1));
  // The last count is made up of the four silent failures of "x", then "z" and "w": 4 + 1 + 1 = 6.
  // The record "y" belongs to the other cause and is not part of it.
  EXPECT_EQ(err,
            "Failed to fire hook: disk full (1 record missed by this sink)\n"
            "Failed to fire hook: folder gone (1 record missed by this sink)\n"
            "Failed to fire hook: disk full (6 records missed by this sink)\n");
  // The working hook gets all records, whatever the reports say: 5 + 1 + 1 + 1 = 8.
  EXPECT_EQ(other->fired, 8);
}

}  // namespace
