/*
 * Turns low-level errors into service errors with an HTTP status. parseError walks the chain of
 * causes from the outermost link inwards, and the first service error or server record it meets
 * decides the answer; a descriptor shortage is dealt with before that walk.
 */
#include "connector/parse_error.h"

#include <string>

#include "core/descriptors.h"
#include "http/service_error.h"
#include "sql/server_error.h"

namespace connector {

namespace {

core::Error Validation(std::string_view prefix, const std::string& serverMessage,
                       const char* field, const char* key) {
  std::string message(prefix);
  message.append(serverMessage);
  http::ServiceError se;
  se.Type = std::string(http::kinds::kValidationError);
  se.Title = std::string(http::kinds::kValidationErrorTitle);
  se.Message = std::move(message);
  se.HttpCode = 400;
  http::FieldMap fields;
  // The field name is both the map key and part of the entry, so the two must stay the same.
  fields[field] = http::ValidationErrorField{field, key, ""};
  se.Errors.text = json::Marshal(fields);
  return http::NewServiceError(std::move(se));
}

}  // namespace

core::Error UnavailableIfOutOfDescriptors(const core::Error& err) {
  // The second test keeps an error that already has a service answer from being wrapped in another
  // one.
  if (!core::IsOutOfDescriptors(err) || http::FindServiceError(err) != nullptr) return err;
  http::ServiceError se;
  se.Type = "service unavailable";
  se.Title = "Service unavailable";
  se.Message = "the service has run out of file descriptors; try again later";
  se.HttpCode = 503;
  se.SourceError = err;
  return http::NewServiceError(std::move(se));
}

core::Error parseError(const core::Error& err) {
  if (!err) return err;
  if (core::IsOutOfDescriptors(err)) return UnavailableIfOutOfDescriptors(err);
  for (core::Error link = err; link; link = link.Cause()) {
    const core::ErrorPayload* payload = link.Payload();
    if (payload == nullptr) continue;
    // Returns the whole of `err`, not this link, so the wraps around an existing service error are
    // kept.
    if (dynamic_cast<const http::ServiceError*>(payload) != nullptr) return err;
    const auto* record = dynamic_cast<const sql::ServerError*>(payload);
    if (record == nullptr) continue;
    if (record->ErrorCode == "4566") {
      return Validation("relation not exist: ", record->Message, "relation", "exists");
    }
    if (record->ErrorCode == "4856") {
      return Validation("syntax error: ", record->Message, "query", "syntax error");
    }
    // The source is a fresh error made from the record alone.
    return http::BadRequestError(record->Message, sql::MakeServerError(*record));
  }
  return err;
}

}  // namespace connector
