/*
 * Builds Error values from errno numbers and exceptions, with ErrorOfException passing descriptor
 * shortages to SystemError so that the payload is attached in one place, and rations log lines
 * through one atomic time mark.
 */
#include "core/descriptors.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace core {

bool IsOutOfDescriptorsErrno(int errnum) { return errnum == EMFILE || errnum == ENFILE; }

Error SystemError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  if (!IsOutOfDescriptorsErrno(errnum)) return Error::New(std::move(text));
  return Error::WithPayload(std::move(text), std::make_shared<const OutOfDescriptors>(errnum));
}

Error ErrorOfException(std::string_view what, const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_category& category = se->code().category();
    // The errno meaning holds only in these two categories; the same number in another category is
    // an unrelated code and gets the plain text error below.
    if ((category == std::generic_category() || category == std::system_category()) &&
        IsOutOfDescriptorsErrno(se->code().value())) {
      return SystemError(what, se->code().value());
    }
  }
  return Error::New(std::string(what) + ": " + e.what());
}

bool LogThrottle::Allow() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t next = nextAllowed_.load(std::memory_order_relaxed);
  if (now < next) return false;
  // With a one-second interval and the mark at 5.0 s, a call at 5.2 s tries to move it to 6.2 s.
  const std::int64_t after =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  // Only the thread that moves the mark on logs; the others saw it moved.
  return nextAllowed_.compare_exchange_strong(next, after, std::memory_order_relaxed);
}

}  // namespace core
