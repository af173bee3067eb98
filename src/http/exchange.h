#pragma once
// Exchange: one request and its response on their way through the middleware chain.
//
// The middleware contract: a stage is a HandlerFunc. It may act, then call Next() to run the
// rest of the chain, then act again on the outcome (status, size, recorded errors). A stage
// that answers the request itself calls Abort() so that no later stage or handler runs.
// Stages may replace the request context (to carry a span) and the response writer (to
// capture the body); both replacements hold for every later stage.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace http {

class Exchange;
using HandlerFunc = std::function<void(Exchange&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct PathParam {
  std::string key;
  std::string value;
};

// An error that a handler recorded on the request; the request logger prints them.
struct RecordedError {
  core::Error error;
  std::string meta;  // extra data, printed as "Meta: ..." when not empty
};

class Exchange {
 public:
  Exchange(Request& request, ResponseWriter& writer, core::Context ctx)
      : request_(request), writer_(&writer), ctx_(std::move(ctx)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& Req() { return request_; }
  const Request& Req() const { return request_; }
  ResponseWriter& Writer() { return *writer_; }
  // Replaces the writer for the rest of the chain; the caller keeps `writer` alive.
  void SetWriter(ResponseWriter& writer) { writer_ = &writer; }

  const core::Context& Ctx() const { return ctx_; }
  void SetCtx(core::Context ctx) { ctx_ = std::move(ctx); }

  // ---- chain control ----
  void SetHandlers(const HandlersChain* handlers) { handlers_ = handlers; }
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }

  // ---- routing facts ----
  // The matched route pattern ("/api/v1/archive/:id/download"), empty when none matched.
  const std::string& FullPath() const { return fullPath_; }
  void SetFullPath(std::string pattern) { fullPath_ = std::move(pattern); }
  std::vector<PathParam>& Params() { return params_; }
  const std::vector<PathParam>& Params() const { return params_; }
  // The value of path parameter `key`, or the empty text.
  std::string_view Param(std::string_view key) const;
  // X-Forwarded-For (leftmost address), then X-Real-IP, then the peer address.
  std::string ClientIP() const;

  // ---- recorded errors and request-scoped values ----
  void RecordError(core::Error err, std::string meta = {}) {
    errors_.push_back({std::move(err), std::move(meta)});
  }
  const std::vector<RecordedError>& Errors() const { return errors_; }
  void Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  const std::map<std::string, std::any, std::less<>>& Keys() const { return keys_; }

  // ---- answering ----
  void Status(int status) { writer_->WriteHeader(status); }
  // Answers `status` with the body and content type; errors of the write are recorded.
  void Data(int status, std::string_view contentType, std::string_view body);
  void JSON(int status, std::string_view jsonBody) {
    Data(status, "application/json; charset=utf-8", jsonBody);
  }
  void AbortWithStatus(int status) {
    Status(status);
    writer_->WriteHeaderNow();
    Abort();
  }

 private:
  static constexpr std::int64_t kAbortIndex = std::int64_t{1} << 30;

  Request& request_;
  ResponseWriter* writer_;
  core::Context ctx_;
  const HandlersChain* handlers_ = nullptr;
  // Index of the running stage; -1 before the first one.
  std::int64_t index_ = -1;
  std::string fullPath_;
  std::vector<PathParam> params_;
  std::vector<RecordedError> errors_;
  std::map<std::string, std::any, std::less<>> keys_;
};

}  // namespace http
