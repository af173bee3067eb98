#pragma once
// The formatter chain that renders a record as one line:
//   WithUserId -> WithTraceId -> WithDatetime -> text formatter
// The text formatter writes key=value pairs: time, logLevel, message (when not empty), then
// the fields sorted by name. Fields named time, message or logLevel are renamed fields.time,
// fields.message, fields.logLevel. Values made only of ASCII letters, digits and - . / @ ^ _ +
// (or empty) are written bare, others double-quoted with escapes.
#include <memory>
#include <string>

#include "core/result.h"
#include "logging/record.h"

namespace logging {

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the rendered record to `out`. May add fields to the record.
  virtual core::Result<void> Format(Record& record, std::string& out) const = 0;
};

std::unique_ptr<Formatter> NewTextFormatter();
// Adds Datetime (milliseconds since the epoch, read now) unless the record has it already.
std::unique_ptr<Formatter> WithDatetime(std::unique_ptr<Formatter> inner);
// Adds traceId: the trace id of the record's span, 32 zeros without one.
std::unique_ptr<Formatter> WithTraceId(std::unique_ptr<Formatter> inner);
// Adds userId when the record's context carries authentication info.
std::unique_ptr<Formatter> WithUserId(std::unique_ptr<Formatter> inner);
// The system logger's chain: WithUserId(WithTraceId(WithDatetime(text))).
std::unique_ptr<Formatter> NewDefaultFormatter();

// True when a value must be quoted in a log line.
bool NeedsQuoting(std::string_view value);

}  // namespace logging
