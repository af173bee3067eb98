#pragma once
// Hooks are the sinks of a logger: each is registered for a set of levels and fired, in
// registration order, in the task that logs. Writers are the byte outputs that writer hooks
// use. Both may be fired from many threads at once and must be thread-safe.
//
// A further sink (a message bus, say) implements Hook, formats the record with
// record.FormatTo (which gives the same line, Datetime included, as the earlier sinks wrote)
// and is passed to the system logger as an extra hook.
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "logging/level.h"
#include "logging/record.h"

namespace logging {

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // An error is reported on standard error (at most once a minute per cause); the other
  // hooks still get the record.
  virtual core::Result<void> Fire(Record& record) = 0;
  // For a sink that delivers in the background: waits until what it has been given is out,
  // or `limit` has passed (at the end of the process); true when all of it is out. Sinks that
  // write at once return true.
  virtual bool Flush(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` in one call (one log line is never split between calls).
  virtual core::Result<void> Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard output by default).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd = 1) : fd_(fd) {}
  core::Result<void> Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Formats each record with the logger's chain and writes the line to its writer.
class WriterHook : public Hook {
 public:
  explicit WriterHook(std::shared_ptr<Writer> writer,
                      std::vector<Level> levels = {kAllLevels.begin(), kAllLevels.end()});
  std::vector<Level> Levels() const override { return levels_; }
  core::Result<void> Fire(Record& record) override;

 private:
  std::shared_ptr<Writer> writer_;
  std::vector<Level> levels_;
};

// Writes all of `bytes` to `fd`, retrying after interrupts and short writes.
core::Result<void> WriteAll(int fd, std::string_view bytes);

}  // namespace logging
