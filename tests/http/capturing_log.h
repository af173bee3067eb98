#pragma once
// A log port that keeps the lines it is given, with their level, for assertions.
#include <mutex>
#include <string>
#include <vector>

#include "http/log_port.h"
#include "tracing/span.h"

namespace testhttp {

class CapturingLog : public http::LogPort {
 public:
  struct Line {
    std::string level;
    std::string message;
    std::string traceId;
  };
  void InfolnWithCtx(const core::Context& ctx, std::string_view m) const override {
    Add("info", ctx, m);
  }
  void ErrorlnWithCtx(const core::Context& ctx, std::string_view m) const override {
    Add("error", ctx, m);
  }
  std::vector<Line> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  void Add(const char* level, const core::Context& ctx, std::string_view m) const {
    std::lock_guard l(mu_);
    lines_.push_back({level, std::string(m), tracing::TraceIdHex(ctx)});
  }
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

}  // namespace testhttp
