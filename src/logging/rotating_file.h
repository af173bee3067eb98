#pragma once
// RotatingFile: a log file that is moved aside when a write would make it exceed its maximum
// size. Rotated files are named <base>-<UTC time>.<ext> (app-2024-05-17T10-22-33.123.log),
// compressed with gzip in the background (under a temporary name, renamed when complete, so a
// .gz is never partial; a compression cut short by the end of the process is removed and done
// again by the next clean-up), and removed beyond the newest `maxBackups` or when
// older than `maxAge` (by the time in their name). The directory is created as rwxr-xr-x, a
// new file as rw------- (or with the permissions of the file it replaces). Writes and
// rotations are serialised, so a line is never split.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/result.h"
#include "logging/hook.h"

namespace logging {

struct RotationOptions {
  std::string path;                           // the live file
  std::uint64_t maxSizeBytes = 500ull << 20;  // 500 MiB
  int maxBackups = 3;                         // 0 keeps every rotated file
  std::chrono::hours maxAge{28 * 24};         // 0 keeps rotated files of any age
  bool compress = true;                       // gzip rotated files
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotationOptions options);
  ~RotatingFile() override;  // closes the file and ends the background work
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `bytes`; rotates first when they would not fit. A write larger than the maximum
  // size is refused. The file is (re)opened on demand, so a failure is retried on the next
  // write.
  core::Result<void> Write(std::string_view bytes) override;
  // Moves the current file aside now and starts a new one.
  core::Result<void> Rotate();
  core::Result<void> Close();
  // Waits until the compression and clean-up requested so far have finished.
  void WaitForBackgroundWork();

  const RotationOptions& options() const { return options_; }

 private:
  core::Result<void> OpenExistingOrNew(std::size_t writeLength);
  core::Result<void> OpenNew();
  core::Result<void> RotateLocked();
  void CloseLocked();
  std::string BackupName();

  void RequestCleanup();
  void CleanupLoop(std::stop_token stop);
  void CleanupOnce();

  const RotationOptions options_;
  std::mutex mu_;  // guards fd_, size_ and lastBackupTime_
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point lastBackupTime_;  // of the previous rotation

  std::mutex cleanupMu_;
  std::condition_variable_any cleanupCv_;
  bool cleanupRequested_ = false;
  bool cleanupRunning_ = false;
  std::jthread cleanupThread_;  // started on the first request
};

}  // namespace logging
