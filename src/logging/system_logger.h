#pragma once
// The process-wide system logger.
//
//   logging::DefaultSystemLoggerInit({.path = cfg.log.path, .level = cfg.log.lvl,
//                                     .serviceVersion = programVersion});
//   logging::ProcessLogger().InfofWithCtx(ctx, "listening on %s", address);
//
// Components take a `logging::ContextLogger&` (bind it to ProcessLogger()) and log with the
// request or run context, so that lines carry the trace id and the user id. ProcessLogger()
// is a handle: re-initialisation swaps its base entry under a short lock, and every holder of the
// reference logs through the new one at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "logging/hook.h"
#include "logging/level.h"
#include "logging/logger.h"
#include "logging/rotating_file.h"
#include "textfmt/format.h"

namespace logging {

// The logging port components declare: context-aware methods at fixed levels. f-forms take a
// printf-style format (textfmt); ln-forms join their operands with blanks.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;
  virtual bool IsLevelEnabled(Level level) const = 0;
  // Writes one record with `ctx` attached (trace id, user id).
  virtual void LogWithCtx(Level level, const core::Context& ctx, std::string message) const = 0;

  template <class... A>
  void LogfWithCtx(Level level, const core::Context& ctx, std::string_view format,
                   const A&... args) const {
    if (IsLevelEnabled(level)) LogWithCtx(level, ctx, textfmt::Sprintf(format, args...));
  }
  template <class... A>
  void LoglnWithCtx(Level level, const core::Context& ctx, const A&... args) const {
    if (IsLevelEnabled(level)) {
      std::string message = textfmt::Sprintln(args...);
      message.pop_back();
      LogWithCtx(level, ctx, std::move(message));
    }
  }

#define DV_LOGGING_CTX_METHODS(Name, level)                                                        \
  template <class... A>                                                                            \
  void Name##fWithCtx(const core::Context& ctx, std::string_view format, const A&... args) const { \
    LogfWithCtx(level, ctx, format, args...);                                                      \
  }                                                                                                \
  template <class... A>                                                                            \
  void Name##lnWithCtx(const core::Context& ctx, const A&... args) const {                         \
    LoglnWithCtx(level, ctx, args...);                                                             \
  }
  DV_LOGGING_CTX_METHODS(Trace, Level::kTrace)
  DV_LOGGING_CTX_METHODS(Debug, Level::kDebug)
  DV_LOGGING_CTX_METHODS(Info, Level::kInfo)
  DV_LOGGING_CTX_METHODS(Warning, Level::kWarning)
  DV_LOGGING_CTX_METHODS(Error, Level::kError)
#undef DV_LOGGING_CTX_METHODS
};

// A port that discards everything.
class NopLogger : public ContextLogger {
 public:
  bool IsLevelEnabled(Level) const override { return false; }
  void LogWithCtx(Level, const core::Context&, std::string) const override {}
};

// A handle to one base entry that can be replaced while other threads log.
class SystemLogger : public ContextLogger, public LevelMethods<SystemLogger> {
 public:
  explicit SystemLogger(Entry base);

  Entry Base() const { return *Current(); }
  // Publishes a new base entry; it should share this handle's logger.
  void Replace(Entry base) {
    auto next = std::make_shared<const Entry>(std::move(base));
    std::lock_guard lock(baseMu_);
    base_.swap(next);  // the old entry is released outside the lock
  }
  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }

  bool IsLevelEnabled(Level level) const override { return logger_->IsLevelEnabled(level); }
  void LogWithCtx(Level level, const core::Context& ctx, std::string message) const override;
  void Emit(Level level, std::string message) const;

  // Entry operations on the base entry (which is left as it is).
  Entry WithContext(const core::Context& ctx) const { return Base().WithContext(ctx); }
  template <class T>
  Entry WithField(std::string name, const T& value) const {
    return Base().WithField(std::move(name), value);
  }
  Entry WithFields(const Fields& fields) const { return Base().WithFields(fields); }
  Entry WithError(const core::Error& err) const { return Base().WithError(err); }
  Entry WithTime(std::chrono::system_clock::time_point t) const { return Base().WithTime(t); }
  Entry Dup() const { return Base(); }
  core::Result<std::string> Bytes() const { return Base().Bytes(); }
  std::string String() const { return Base().String(); }
  bool HasCaller() const { return false; }
  std::unique_ptr<LineWriter> Writer() const { return Base().Writer(); }
  std::unique_ptr<LineWriter> WriterLevel(Level level) const { return Base().WriterLevel(level); }

 private:
  // The current base entry, copied out under a short lock. (The standard library's atomic
  // shared_ptr here unlocks a load without release ordering, which race detectors flag.)
  std::shared_ptr<const Entry> Current() const {
    std::lock_guard lock(baseMu_);
    return base_;
  }

  std::shared_ptr<Logger> logger_;  // the same for every base entry
  mutable std::mutex baseMu_;
  std::shared_ptr<const Entry> base_;
};

// The one process-wide logger. Silent (no sinks) until DefaultSystemLoggerInit.
SystemLogger& ProcessLogger();

inline constexpr std::string_view kDefaultServiceVersion = "1.0.0";

// Sets the process logger's threshold and hooks (in the order given) and returns its base
// entry extended with serviceName, instanceID (decimal text) and serviceVersion ("1.0.0"
// when empty). The caller publishes it with ProcessLogger().Replace.
Entry NewSystemLogger(std::string_view serviceName, std::uint64_t instanceId,
                      std::string_view serviceVersion, std::uint32_t level,
                      const std::vector<std::shared_ptr<Hook>>& hooks);

struct SystemLoggerOptions {
  std::string path = "/tmp/platform/database-vertica.log";  // log file (config log.path)
  std::uint32_t level = 4;                                  // threshold (config log.lvl)
  std::string serviceName = "database-vertica";
  std::string serviceVersion = "";  // the program version; "" gives "1.0.0"
  std::uint64_t instanceId = 0;     // discovery id; 0 before registration
  // Sinks after the file and the console, e.g. the message-bus hook of the shipping form.
  std::vector<std::shared_ptr<Hook>> extraHooks = {};
  // Rotation of the file; tests use small sizes.
  std::uint64_t maxSizeBytes = 500ull << 20;
  int maxBackups = 3;
  std::chrono::hours maxAge{28 * 24};
  bool compress = true;
  // The console sink; nullptr is standard output.
  std::shared_ptr<logging::Writer> console = nullptr;
};

// Creates the rotating file sink and the file and console hooks (plus the extra hooks) for
// every level, and publishes the new base entry in ProcessLogger(). Returns the file sink.
// Failures of the file show later, per record, as hook failures on standard error.
std::shared_ptr<RotatingFile> DefaultSystemLoggerInit(const SystemLoggerOptions& options);

// Closes every log file the system logger writes; the next record opens the file again by its
// name, so a file moved away by an outside rotation (or a folder made writable again) is
// followed. Returns the number of files closed.
std::size_t ReopenLogFiles();

}  // namespace logging
