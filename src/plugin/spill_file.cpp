/*
 * Keeps appended bytes in a nameless temporary file and hands them back in order. Append writes at
 * size_ and advances it, ReadBack walks from 0 to size_, and Clear resets it for refilling. The
 * code goes by size_, not the descriptor's own offset. Nothing here locks, so Append and Clear
 * must not overlap other calls.
 */
#include "plugin/spill_file.h"

#include "core/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plugin {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

std::string SpillFile::Folder(const std::string& directory) {
  if (!directory.empty()) return directory;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

core::Result<std::unique_ptr<SpillFile>> SpillFile::Create(const std::string& directory) {
  std::string folder = Folder(directory);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Other errors, such as a missing folder, skip the fallback and are reported below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: make a named one and remove its name at once.
    std::string path = folder + "/dv-spill-XXXXXX";
    // mkostemp replaces the X's inside path itself, so the unlink below sees the real name.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) {
    return core::Fail(core::SystemError("cannot create a temporary file in " + folder, errno));
  }
  return std::unique_ptr<SpillFile>(new SpillFile(fd, std::move(folder)));
}

SpillFile::~SpillFile() { ::close(fd_); }

core::Error SpillFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may be short: if 60 of 100 bytes are taken, size_ grows by 60 and the loop writes
    // the other 40 after them. On an error, bytes already written stay counted.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::New("cannot write the temporary file in " + folder_ + ": " +
                              ErrnoText(errno));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Error SpillFile::ReadBack(const std::function<core::Error(std::string_view)>& sink) const {
  // Small pieces: a reader waiting on a client that takes nothing holds one of them.
  constexpr std::size_t kPiece = 64 << 10;
  std::vector<char> buffer(std::min<std::uint64_t>(kPiece, size_));
  std::uint64_t at = 0;
  while (at < size_) {
    // With full reads, 150000 bytes arrive as 65536, 65536 and 18928; an empty file never calls
    // the sink.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - at));
    ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return core::Error::New("cannot read the temporary file in " + folder_ + ": " +
                              (n == 0 ? std::string("it ended early") : ErrnoText(errno)));
    }
    at += static_cast<std::uint64_t>(n);
    // The next read overwrites the buffer, so the sink must copy whatever it keeps.
    if (core::Error err = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return err;
    }
  }
  return {};
}

void SpillFile::Clear() {
  if (size_ == 0) return;
  // Reads stop at size_, so bytes a failed truncation leaves behind are never read back.
  (void)!::ftruncate(fd_, 0);
  size_ = 0;
}

}  // namespace plugin
