/*
 * Maps each level to the lowercase word shown in log lines; a value outside the enum falls past
 * the switch and yields "unknown".
 */
#include "logging/level.h"

namespace logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

}  // namespace logging
