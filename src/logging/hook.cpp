/*
 * Formats a record into a line and passes it to a writer, with a file descriptor writer that
 * retries until the bytes are out.
 */
#include "logging/hook.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logging {

core::Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("write: ") + std::strerror(errno));
    }
    // write may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<void> FdWriter::Write(std::string_view bytes) { return WriteAll(fd_, bytes); }

WriterHook::WriterHook(std::shared_ptr<Writer> writer, std::vector<Level> levels)
    : writer_(std::move(writer)), levels_(std::move(levels)) {}

core::Result<void> WriterHook::Fire(Record& record) {
  std::string line;
  line.reserve(256);
  // Formatting finishes first, so a failure here writes nothing.
  if (auto formatted = record.FormatTo(line); !formatted) return formatted;
  return writer_->Write(line);
}

}  // namespace logging
