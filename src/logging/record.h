#pragma once
// Record: one log event on its way through the formatters and hooks. Each logging call makes
// its own record, so formatters may add fields without locking; every hook of the call sees
// the same record, so a field fixed by the first formatting (Datetime) is shared by all.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "logging/level.h"
#include "textfmt/format.h"

namespace logging {

// Named values of a record, kept sorted by byte value of the name.
using Fields = std::map<std::string, textfmt::Value, std::less<>>;

class Logger;

struct Record {
  const Logger* logger = nullptr;  // whose formatter chain renders the record
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
  std::optional<core::Context> context;  // request context, when the call passed one
  std::chrono::system_clock::time_point time;

  // Appends the rendered line to `out` (the logger's formatter chain).
  core::Result<void> FormatTo(std::string& out);
  core::Result<std::string> Bytes();
};

}  // namespace logging
