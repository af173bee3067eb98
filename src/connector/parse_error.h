#pragma once
// Translation of the database server's rejection of a user's query into the answer the
// platform shows: a missing relation (4566) and a syntax error (4856) become validation
// errors naming the faulty part of the request, any other server error a "bad request" that
// carries the server's message. Errors that did not come from the server pass unchanged.
#include "core/error.h"

namespace connector {

// No error in, no error out. The server's record is looked for along the chain of wraps,
// but not inside a service error, so that a translated error is not translated again. The
// result replaces `err` (its wrapping messages are dropped).
core::Error parseError(const core::Error& err);

// A failure for want of file descriptors (core::OutOfDescriptors anywhere along the chain:
// the driver's socket or eventfd, a temporary file) as the answer a client can act on: a
// "service unavailable" service error, 503, whose error is the system's words. Any other error
// (and a service error already made) comes back unchanged. parseError applies it first.
core::Error UnavailableIfOutOfDescriptors(const core::Error& err);

}  // namespace connector
