#pragma once
// Reading the aggregate requests from the body text. The whole body is bound by the one JSON
// binder of every request (json::Unmarshal); its rule group, by far the largest part, is read by
// the aggregate engine's rule reader (sqlbuild/wire_rule.h) on the same pass over the text, so
// that a rule group means the same here as everywhere else.
#include <string_view>

#include "core/error.h"
#include "json/codec.h"
#include "plugin/model.h"

namespace connector {

// Decodes a GetAggregateRequest or a CountAggregateRequest (same members) from `body`, with
// the binding rules of every request: keys without regard to letter case, unknown keys
// ignored, a value of the wrong type anywhere fails the whole body. Suits
// http::RestService::Bind as its body decoder.
template <class Request>
core::Error DecodeAggregateRequest(std::string_view body, Request& out) {
  return json::Unmarshal(body, out);
}

}  // namespace connector
