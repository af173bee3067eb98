#pragma once
// The logging methods the HTTP layer needs. The service hands in an adapter over the process
// logger; the context carries the request's span, so every line gets its trace id.
#include <string_view>

#include "core/context.h"

namespace http {

class LogPort {
 public:
  virtual ~LogPort() = default;
  virtual void InfolnWithCtx(const core::Context& ctx, std::string_view message) const = 0;
  virtual void ErrorlnWithCtx(const core::Context& ctx, std::string_view message) const = 0;
};

// Discards everything; the default until a logger is given.
class DiscardLog final : public LogPort {
 public:
  void InfolnWithCtx(const core::Context&, std::string_view) const override {}
  void ErrorlnWithCtx(const core::Context&, std::string_view) const override {}
  static const DiscardLog& Instance() {
    static const DiscardLog log;
    return log;
  }
};

}  // namespace http
