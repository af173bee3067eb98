/*
 * Carries a message from a logging call to the hooks registered for its level. Entry copies itself
 * for each added field, context or time, and Emit turns it into a Record that Logger::Fire hands
 * to the hooks in turn. A published hook table is not modified: changes build a new one and swap
 * the pointer under mu_, so Fire and Flush hold that lock just long enough to copy it. LineWriter
 * cuts a byte stream into lines and feeds them back through an Entry.
 */
#include "logging/logger.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace logging {

void PrintDiagnostic(std::string_view text) { (void)WriteAll(2, text); }

Logger::Logger(std::unique_ptr<Formatter> formatter)
    : formatter_(std::move(formatter)), hooks_(std::make_shared<const HookTable>()) {}

void Logger::AddToTable(HookTable& table, const std::shared_ptr<Hook>& hook) {
  for (Level level : hook->Levels()) {
    const auto index = static_cast<std::size_t>(level);
    if (index < table.byLevel.size()) table.byLevel[index].push_back(hook);
  }
  // A hook listed at several levels, or added twice, shares one SinkFailures. The table copied by
  // AddHook keeps the existing pointers, so counts survive the swap; ReplaceHooks starts from an
  // empty table and so from zero.
  auto& failures = table.failures[hook.get()];
  if (!failures) failures = std::make_shared<SinkFailures>();
}

void Logger::ReplaceHooks(const std::vector<std::shared_ptr<Hook>>& hooks) {
  auto table = std::make_shared<HookTable>();
  for (const auto& hook : hooks) AddToTable(*table, hook);
  std::lock_guard lock(mu_);
  hooks_ = std::move(table);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  // The lock spans both copy and swap, so two concurrent AddHook calls cannot start from the same
  // table and lose one hook.
  std::lock_guard lock(mu_);
  auto table = std::make_shared<HookTable>(*hooks_);
  AddToTable(*table, hook);
  hooks_ = std::move(table);
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

void Logger::SetFailureReportInterval(std::chrono::nanoseconds interval) {
  reportIntervalNs_.store(interval.count(), std::memory_order_relaxed);
}

void Logger::Fire(Record& record) const {
  std::shared_ptr<const HookTable> table;
  {
    std::lock_guard lock(mu_);
    table = hooks_;
  }
  // Hooks run outside the lock: a slow sink delays only the task that logs. Each sink is on
  // its own: a file that cannot be written keeps no record from the console or the bus.
  for (const auto& hook : table->byLevel[static_cast<std::size_t>(record.level)]) {
    if (auto fired = hook->Fire(record); !fired) {
      auto failures = table->failures.find(hook.get());
      if (failures != table->failures.end()) ReportFailure(*failures->second, fired.error());
    }
  }
}

void Logger::ReportFailure(SinkFailures& failures, const core::Error& err) const {
  const std::string cause = err.Text();
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds interval(reportIntervalNs_.load(std::memory_order_relaxed));
  std::uint64_t missed = 0;
  {
    std::lock_guard lock(failures.mu);
    auto [it, first] = failures.causes.try_emplace(cause);
    SinkFailures::Cause& c = it->second;
    // With a one-minute interval, the first failure reports 1 record; nine more within the minute
    // just raise missed to 9, and the next one after it reports 10.
    ++c.missed;
    // A new cause is let through by the flag because its default reportedAt is the steady clock's
    // epoch, which can lie less than an interval back.
    if (!first && now - c.reportedAt < interval) return;
    c.reportedAt = now;
    missed = c.missed;
    c.missed = 0;
  }
  PrintDiagnostic(textfmt::Sprintf("Failed to fire hook: %v (%d %s missed by this sink)\n", cause,
                                   missed, missed == 1 ? "record" : "records"));
}

bool Logger::Flush(std::chrono::milliseconds limit) const {
  std::shared_ptr<const HookTable> table;
  {
    std::lock_guard lock(mu_);
    table = hooks_;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<const Hook*> done;  // a hook of several levels is flushed once
  bool all = true;
  for (const auto& level : table->byLevel) {
    for (const auto& hook : level) {
      if (std::find(done.begin(), done.end(), hook.get()) != done.end()) continue;
      done.push_back(hook.get());
      // Hooks share one deadline: with a limit of 500 ms, a first hook taking 200 leaves 300 for
      // the second. Once it has passed, later hooks are still asked, with 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Flush stands left of && so that it runs even after an earlier hook returned false.
      all = hook->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
    }
  }
  return all;
}

void Logger::Exit(int status) const {
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    exit = exit_;
  }
  if (exit) return exit(status);
  // Like a process exit that runs no destructors: other threads may still be logging.
  std::fflush(nullptr);
  std::_Exit(status);
}

Entry::Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

Entry Entry::WithContext(const core::Context& ctx) const {
  Entry copy = *this;
  copy.context_ = ctx;
  return copy;
}

Entry Entry::WithValue(std::string name, textfmt::Value value) const {
  Entry copy = *this;
  copy.fields_.insert_or_assign(std::move(name), std::move(value));
  return copy;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry copy = *this;
  for (const auto& [name, value] : fields) copy.fields_.insert_or_assign(name, value);
  return copy;
}

Entry Entry::WithError(const core::Error& err) const { return WithValue("error", err); }

Entry Entry::WithTime(std::chrono::system_clock::time_point time) const {
  Entry copy = *this;
  copy.time_ = time;
  return copy;
}

core::Result<std::string> Entry::Bytes() const {
  // Level panic is just a label here: the record does not go through Emit, so no hook runs and
  // nothing is thrown.
  Record record{logger_.get(), Level::kPanic, {},
                fields_,       context_,      time_.value_or(std::chrono::system_clock::now())};
  return record.Bytes();
}

std::string Entry::String() const { return Bytes().value_or(std::string()); }

std::unique_ptr<LineWriter> Entry::Writer() const { return WriterLevel(Level::kInfo); }

std::unique_ptr<LineWriter> Entry::WriterLevel(Level level) const {
  return std::make_unique<LineWriter>(*this, level);
}

void Entry::Emit(Level level, std::string message, const core::Context* ctx) const {
  // Checked again because LevelMethods lets fatal and panic through unfiltered. Panic, being 0,
  // passes any threshold; fatal, being 1, is hidden at threshold 0 yet still reaches Exit below.
  if (logger_->IsLevelEnabled(level)) {
    Record record{logger_.get(),
                  level,
                  std::move(message),
                  fields_,
                  ctx != nullptr ? std::optional<core::Context>(*ctx) : context_,
                  time_.value_or(std::chrono::system_clock::now())};
    logger_->Fire(record);
    if (level == Level::kPanic) throw PanicError(std::move(record));
  }
  if (level == Level::kFatal) logger_->Exit(1);
}

Entry New() { return Entry(std::make_shared<Logger>()); }

core::Result<void> LineWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    // Writing "ab\ncd" and then "ef\n" logs ab at once, keeps cd in pending_, and later logs cdef.
    if (pending_.empty()) {
      LogLine(bytes.substr(0, newline));
    } else {
      pending_.append(bytes.substr(0, newline));
      LogLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
  return {};
}

void LineWriter::Close() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) {
    LogLine(pending_);
    // Emptying the buffer makes a second Close, such as the destructor's after an explicit one,
    // log nothing.
    pending_.clear();
  }
}

void LineWriter::LogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Fatal and panic lines are logged at error: a diagnostic stream must not end the process.
  const Level level = level_ <= Level::kFatal ? Level::kError : level_;
  entry_.Log(level, line);
}

}  // namespace logging
