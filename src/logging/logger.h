#pragma once
// Logger: the shared part of a structured logger (threshold, formatter chain, hook table).
// Entry: a logger plus fields, an optional request context and an optional time; every
// logging call works on a private copy of the entry's fields.
//
//   auto entry = logging::New();                     // silent: no hooks yet
//   entry.GetLogger()->ReplaceHooks({hook});
//   entry.WithField("table", name).Infof("loaded %d rows", n);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "logging/formatter.h"
#include "logging/hook.h"
#include "logging/level.h"
#include "logging/record.h"
#include "textfmt/format.h"

namespace logging {

// Thrown by the panic level after the record was written.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(Record record)
      : std::runtime_error(record.message), record_(std::move(record)) {}
  const Record& record() const { return record_; }

 private:
  Record record_;
};

class Logger {
 public:
  // Threshold info, no hooks, exit = flush stdio and end the process at once.
  explicit Logger(std::unique_ptr<Formatter> formatter = NewDefaultFormatter());

  bool IsLevelEnabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= threshold_.load(std::memory_order_relaxed);
  }
  void SetLevel(std::uint32_t threshold) { threshold_.store(threshold, std::memory_order_relaxed); }
  std::uint32_t GetLevel() const { return threshold_.load(std::memory_order_relaxed); }

  // Replaces the hook table; hooks run in the order given.
  void ReplaceHooks(const std::vector<std::shared_ptr<Hook>>& hooks);
  void AddHook(std::shared_ptr<Hook> hook);
  // Replaces the process exit used by the fatal level (tests).
  void SetExitFunc(std::function<void(int)> exit);

  const Formatter& GetFormatter() const { return *formatter_; }
  // Runs every hook of the record's level; a failing hook does not keep the record from the
  // others. Failures are reported on standard error at most once per interval for each hook
  // and cause, with the number of records that hook missed since its previous report.
  void Fire(Record& record) const;
  // The least time between two reports of one hook's failure of one cause (a minute; tests).
  void SetFailureReportInterval(std::chrono::nanoseconds interval);
  void Exit(int status) const;
  // Flushes every hook that delivers in the background, all within `limit` (the process is
  // about to end); true when every hook has delivered everything.
  bool Flush(std::chrono::milliseconds limit) const;

 private:
  // What is known of one hook's failures: the records each cause cost since its last report.
  struct SinkFailures {
    struct Cause {
      std::chrono::steady_clock::time_point reportedAt;
      std::uint64_t missed = 0;
    };
    std::mutex mu;
    std::map<std::string, Cause, std::less<>> causes;
  };
  struct HookTable {
    std::array<std::vector<std::shared_ptr<Hook>>, kAllLevels.size()> byLevel;
    std::map<const Hook*, std::shared_ptr<SinkFailures>> failures;  // one per hook
  };
  static void AddToTable(HookTable& table, const std::shared_ptr<Hook>& hook);
  void ReportFailure(SinkFailures& failures, const core::Error& err) const;

  std::atomic<std::int64_t> reportIntervalNs_{std::chrono::nanoseconds(std::chrono::minutes(1)).count()};

  std::atomic<std::uint32_t> threshold_{static_cast<std::uint32_t>(Level::kInfo)};
  std::unique_ptr<Formatter> formatter_;  // fixed at construction, safe to share
  mutable std::mutex mu_;                 // guards hooks_ and exit_
  std::shared_ptr<const HookTable> hooks_;
  std::function<void(int)> exit_;
};

// Level operations shared by Entry and SystemLogger: Log/Logf/Logln with an explicit level
// and the plain, f- and ln-forms per level. Plain forms join operands like textfmt::Sprint;
// ln-forms put a blank between every two operands (no line break); f-forms use
// textfmt::Sprintf. Nothing is formatted for a level below the threshold.
// Derived provides IsLevelEnabled(Level) and Emit(Level, std::string).
template <class Derived>
class LevelMethods {
 public:
  template <class... A>
  void Log(Level level, const A&... args) const {
    if (Wanted(level)) Self().Emit(level, textfmt::Sprint(args...));
  }
  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (Wanted(level)) Self().Emit(level, textfmt::Sprintf(format, args...));
  }
  template <class... A>
  void Logln(Level level, const A&... args) const {
    if (Wanted(level)) {
      std::string message = textfmt::Sprintln(args...);
      message.pop_back();
      Self().Emit(level, std::move(message));
    }
  }

#define DV_LOGGING_LEVEL_METHODS(Name, level)                     \
  template <class... A>                                           \
  void Name(const A&... args) const {                             \
    Log(level, args...);                                          \
  }                                                               \
  template <class... A>                                           \
  void Name##f(std::string_view format, const A&... args) const { \
    Logf(level, format, args...);                                 \
  }                                                               \
  template <class... A>                                           \
  void Name##ln(const A&... args) const {                         \
    Logln(level, args...);                                        \
  }
  DV_LOGGING_LEVEL_METHODS(Trace, Level::kTrace)
  DV_LOGGING_LEVEL_METHODS(Debug, Level::kDebug)
  DV_LOGGING_LEVEL_METHODS(Info, Level::kInfo)
  DV_LOGGING_LEVEL_METHODS(Print, Level::kInfo)
  DV_LOGGING_LEVEL_METHODS(Warn, Level::kWarning)
  DV_LOGGING_LEVEL_METHODS(Warning, Level::kWarning)
  DV_LOGGING_LEVEL_METHODS(Error, Level::kError)
  DV_LOGGING_LEVEL_METHODS(Fatal, Level::kFatal)
  DV_LOGGING_LEVEL_METHODS(Panic, Level::kPanic)
#undef DV_LOGGING_LEVEL_METHODS

 private:
  const Derived& Self() const { return static_cast<const Derived&>(*this); }
  // Fatal and panic always reach Emit: a fatal call must end the process even when the
  // threshold hides its record.
  bool Wanted(Level level) const { return level <= Level::kFatal || Self().IsLevelEnabled(level); }
};

class LineWriter;

class Entry : public LevelMethods<Entry> {
 public:
  explicit Entry(std::shared_ptr<Logger> logger);

  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }
  const Fields& GetFields() const { return fields_; }
  const std::optional<core::Context>& GetContext() const { return context_; }

  // Each returns a new entry with the addition; this entry is left as it is.
  Entry WithContext(const core::Context& ctx) const;
  template <class T>
  Entry WithField(std::string name, const T& value) const {
    return WithValue(std::move(name), textfmt::Value(value));
  }
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const core::Error& err) const;  // field "error"
  Entry WithTime(std::chrono::system_clock::time_point time) const;
  Entry Dup() const { return *this; }

  // The entry itself rendered as a line (level panic, no message).
  core::Result<std::string> Bytes() const;
  std::string String() const;
  bool HasCaller() const { return false; }  // caller reporting is off

  // A writer whose lines are logged at info (Writer) or at `level`, one record per line.
  std::unique_ptr<LineWriter> Writer() const;
  std::unique_ptr<LineWriter> WriterLevel(Level level) const;

  bool IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }
  // Writes one record with this entry's fields (and `ctx` when given); then exits for fatal
  // and throws PanicError for panic.
  void Emit(Level level, std::string message) const { Emit(level, std::move(message), nullptr); }
  void Emit(Level level, std::string message, const core::Context* ctx) const;

 private:
  Entry WithValue(std::string name, textfmt::Value value) const;

  std::shared_ptr<Logger> logger_;
  Fields fields_;
  std::optional<core::Context> context_;
  std::optional<std::chrono::system_clock::time_point> time_;
};

// Builds a fresh shared logger (threshold info, no hooks, the default formatter chain) and
// returns an entry without fields.
Entry New();

// Logs every line written to it as one record; a last line without a line feed is logged
// when the writer is closed or destroyed.
class LineWriter : public Writer {
 public:
  LineWriter(Entry entry, Level level) : entry_(std::move(entry)), level_(level) {}
  ~LineWriter() override { Close(); }
  core::Result<void> Write(std::string_view bytes) override;
  void Close();

 private:
  void LogLine(std::string_view line);

  Entry entry_;
  Level level_;
  std::mutex mu_;
  std::string pending_;
};

// Prints a diagnostic of the logging machinery itself on standard error.
void PrintDiagnostic(std::string_view text);

}  // namespace logging
