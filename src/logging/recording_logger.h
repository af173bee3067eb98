#pragma once
// RecordingLogger: a ContextLogger that keeps the messages it is given, for tests of
// components that log through a port.
#include <mutex>
#include <string>
#include <vector>

#include "logging/system_logger.h"
#include "tracing/span.h"

namespace logging {

class RecordingLogger : public ContextLogger {
 public:
  struct Message {
    Level level;
    std::string text;
    std::string traceId;  // of the context the message was logged with
  };

  explicit RecordingLogger(std::uint32_t threshold = 6) : threshold_(threshold) {}

  bool IsLevelEnabled(Level level) const override {
    return static_cast<std::uint32_t>(level) <= threshold_;
  }
  void LogWithCtx(Level level, const core::Context& ctx, std::string message) const override {
    std::lock_guard lock(mu_);
    messages_.push_back({level, std::move(message), tracing::TraceIdHex(ctx)});
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> texts;
    for (const auto& m : messages_) texts.push_back(m.text);
    return texts;
  }

 private:
  std::uint32_t threshold_;
  mutable std::mutex mu_;
  mutable std::vector<Message> messages_;
};

}  // namespace logging
