#pragma once
// Log levels, most severe first. A record is written when its level value is at most the
// logger's threshold; a threshold above 6 lets every record through.
#include <array>
#include <cstdint>
#include <string_view>

namespace logging {

enum class Level : std::uint32_t {
  kPanic = 0,  // written, then the logging call throws PanicError
  kFatal = 1,  // written, then the process exits with status 1
  kError = 2,
  kWarning = 3,
  kInfo = 4,  // the default threshold
  kDebug = 5,
  kTrace = 6,
};

inline constexpr std::array<Level, 7> kAllLevels = {Level::kPanic,   Level::kFatal, Level::kError,
                                                    Level::kWarning, Level::kInfo,  Level::kDebug,
                                                    Level::kTrace};

// The name a log line shows: panic, fatal, error, warning, info, debug, trace.
std::string_view LevelName(Level level);

}  // namespace logging
