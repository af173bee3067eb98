#pragma once
// Gives a request's pool back through the connection service when the operation ends, on
// every way out; a failure to close is logged (when a message is given) and changes nothing.
#include <string>

#include "connector/plugin_service.h"

namespace connector {

class PoolCloser {
 public:
  // `failureMessage` empty: a close failure is ignored.
  PoolCloser(const plugin_service::Interface& service, const sql::Pool& pool,
             const core::Context& ctx, const logging::ContextLogger& log,
             std::string failureMessage)
      : service_(service), pool_(pool), ctx_(ctx), log_(log), message_(std::move(failureMessage)) {}
  PoolCloser(const PoolCloser&) = delete;
  PoolCloser& operator=(const PoolCloser&) = delete;
  ~PoolCloser() {
    core::Error err = service_.CloseConnect(&pool_);
    if (err && !message_.empty()) {
      log_.ErrorlnWithCtx(ctx_, core::Error::Wrap(err, message_).Text());
    }
  }

 private:
  const plugin_service::Interface& service_;
  const sql::Pool& pool_;
  const core::Context& ctx_;
  const logging::ContextLogger& log_;
  std::string message_;
};

}  // namespace connector
