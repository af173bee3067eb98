#pragma once
// The REST service: binds request bodies and path parameters into records, cleans and
// validates them, and turns any error into the API's one JSON error body.
//
// Handler pattern:
//   GetRowsRequest req;
//   if (core::Error err = rest.Bind(ex, req)) return rest.ResponseError(ex, err);
//   ... call the use case; on error rest.ResponseError(ex, err) ...
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/exchange.h"
#include "http/log_port.h"
#include "http/service_error.h"
#include "http/validation.h"
#include "json/codec.h"

namespace http {

// The JSON error body of the whole API.
struct ResponseErrorBody {
  std::string Code;
  std::int64_t HttpCode = 0;
  std::string Title;
  std::string Message;
  std::string Error;
  json::Raw Errors;
  std::string TraceID;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("code", &ResponseErrorBody::Code),
                        json::Field("httpCode", &ResponseErrorBody::HttpCode),
                        json::Field("title", &ResponseErrorBody::Title),
                        json::Field("message", &ResponseErrorBody::Message),
                        json::Field("error", &ResponseErrorBody::Error, {.omitEmpty = true}),
                        json::Field("errors", &ResponseErrorBody::Errors, {.omitEmpty = true}),
                        json::Field("traceID", &ResponseErrorBody::TraceID));
  }
};

class RestService {
 public:
  RestService(const ValidationService& validation, const LogPort& log)
      : validation_(validation), log_(log) {}

  // Decode, sanitise, validate. A decoding failure (an empty body included) is the
  // "bad request" error "received unexpected data types" with the decoder's message as cause.
  template <json::Record T>
  core::Error Bind(Exchange& ex, T& record) const {
    core::Error err = json::Unmarshal(ex.Req().body, record);
    if (err) return BadRequestError("received unexpected data types", err);
    if (core::Error e = Sanitize(ex.Ctx(), record)) {
      return core::Error::Wrap(e, "rest_service service Bind Sanitize failed");
    }
    if (core::Error e = Validate(ex.Ctx(), record)) {
      return core::Error::Wrap(e, "rest_service service Bind Validate failed");
    }
    return {};
  }

  // Fills the fields named like the route's path parameters (text fields), then sanitises
  // and validates.
  template <json::Record T>
  core::Error BindUri(Exchange& ex, T& record) const {
    json::Value params = json::Value::object();
    for (const auto& p : ex.Params()) params[p.key] = p.value;
    if (core::Error err = json::Decode(params, record)) {
      return BadRequestError("received unexpected data types", err);
    }
    if (core::Error e = Sanitize(ex.Ctx(), record)) {
      return core::Error::Wrap(e, "rest_service service BindUri Sanitize failed");
    }
    if (core::Error e = Validate(ex.Ctx(), record)) {
      return core::Error::Wrap(e, "rest_service service BindUri Validate failed");
    }
    return {};
  }

  // The records of this service declare no clean-up rules, so there is nothing to apply.
  template <class T>
  core::Error Sanitize(const core::Context&, T&) const {
    return {};
  }

  template <class T>
  core::Error Validate(const core::Context& ctx, const T& record) const {
    return validation_.Validate(ctx, record);
  }
  template <class T>
  core::Error ValidateVar(const core::Context& ctx, const T& value, std::string_view rules) const {
    return validation_.ValidateVar(ctx, value, rules);
  }

  // The primary language of Accept-Language ("ru" for "ru-RU,en;q=0.5"); "" when absent.
  // A header that cannot be parsed is answered as an unhandled error (500) and gives "".
  std::string GetUserLang(Exchange& ex) const;

  // Records the error on the request, answers it, and ends the handler chain: a ServiceError
  // anywhere in the chain gives its own status and body, anything else is logged and answered
  // 500 "Unhandled error".
  void ResponseError(Exchange& ex, const core::Error& err) const;

 private:
  const ValidationService& validation_;
  const LogPort& log_;
};

// Parses an Accept-Language header into language tags, highest quality first.
core::Result<std::vector<std::string>> ParseAcceptLanguage(std::string_view header);

}  // namespace http
