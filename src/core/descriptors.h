#pragma once
// Running out of file descriptors (EMFILE for the process, ENFILE for the whole system) is a
// passing shortage of the service, not a fault of a request or a peer. Errors that say so carry
// OutOfDescriptors wherever they were made (a socket, an eventfd, a temporary file, an I/O
// library's exception), so that a waiting client is answered 503 and a background loop waits
// and tries again instead of giving up or ending the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/error.h"

namespace core {

struct OutOfDescriptors : ErrorPayload {
  explicit OutOfDescriptors(int errnum) : errnum(errnum) {}
  int errnum;  // EMFILE or ENFILE
};

// True for EMFILE and ENFILE.
bool IsOutOfDescriptorsErrno(int errnum);
// True when `err` carries OutOfDescriptors anywhere along its chain.
inline bool IsOutOfDescriptors(const Error& err) { return err.Find<OutOfDescriptors>() != nullptr; }

// "what: <the system's text for errnum>", carrying OutOfDescriptors for EMFILE and ENFILE.
Error SystemError(std::string_view what, int errnum);
// An exception turned into an error value ("what: <e.what()>"); a std::system_error of the
// generic or system category keeps its errno meaning.
Error ErrorOfException(std::string_view what, const std::exception& e);

// Lets one log line through per interval, whichever thread asks: a shortage that fails many
// operations a second is still reported about once a second.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1))
      : interval_(interval) {}
  // True at most once per interval.
  bool Allow();

 private:
  std::chrono::milliseconds interval_;
  std::atomic<std::int64_t> nextAllowed_{0};  // steady-clock nanoseconds
};

}  // namespace core
