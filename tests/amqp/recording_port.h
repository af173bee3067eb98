#pragma once
// A logger port that keeps what it is given, for tests that check log lines.
#include <mutex>
#include <string>
#include <vector>

#include "logging/system_logger.h"

namespace amqp_test {

class RecordingPort : public logging::ContextLogger {
 public:
  struct Line {
    logging::Level level;
    std::string message;
  };
  bool IsLevelEnabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const core::Context&, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(logging::Level level, const std::string& text) const {
    for (const Line& l : Lines()) {
      if (l.level == level && l.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

}  // namespace amqp_test
