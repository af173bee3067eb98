#pragma once
// Bytes set aside in a temporary file, for a chunk of rows too large to keep in memory.
//
// The file has no name from the start (O_TMPFILE; where the file system lacks it, a named file
// removed at once), so it disappears with its descriptor on every way out: the end of the
// chunk, an error, a client that left, a stop, even a killed process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace plugin {

class SpillFile {
 public:
  // A new, empty file in `directory` (the system's temporary folder when empty).
  static core::Result<std::unique_ptr<SpillFile>> Create(const std::string& directory);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  core::Error Append(std::string_view bytes);
  std::uint64_t Size() const { return size_; }
  // Hands the bytes back from the start in pieces of at most 1 MiB; stops at the first error
  // of `sink` and returns it.
  core::Error ReadBack(const std::function<core::Error(std::string_view)>& sink) const;
  // Empties the file, keeping it for the next use.
  void Clear();

  // The folder files go to: `directory`, or the system's temporary folder when it is empty.
  static std::string Folder(const std::string& directory);

 private:
  SpillFile(int fd, std::string folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_;
  std::string folder_;
  std::uint64_t size_ = 0;
};

}  // namespace plugin
