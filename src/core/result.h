#pragma once
// Result<T>: a value or an Error. Result<void> for operations with no value.
#include <expected>

#include "core/error.h"

namespace core {

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return core::Fail(err);`
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

}  // namespace core
