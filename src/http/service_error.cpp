/*
 * Builds errors that carry an HTTP status and response details as the payload of a core::Error.
 * Each builder fills a ServiceError and hands it to NewServiceError, which renders the text and
 * attaches the struct, so FindServiceError can recover it even after further wrapping.
 */
#include "http/service_error.h"

#include <memory>

namespace http {

std::string ServiceError::Text() const {
  std::string text = "[" + Type + "] - " + Title + ": " + Message;
  if (SourceError) text += ", error: " + SourceError.Text();
  return text;
}

core::Error NewServiceError(ServiceError se) {
  // Rendered before the payload is built, because the move below empties se and the order in which
  // call arguments are evaluated is not fixed.
  std::string text = se.Text();
  return core::Error::WithPayload(std::move(text),
                                  std::make_shared<const ServiceError>(std::move(se)));
}

namespace {
core::Error Make(std::string_view type, std::string_view title, int status, std::string message,
                 core::Error source) {
  ServiceError se;
  se.Type = std::string(type);
  se.Title = std::string(title);
  se.Message = std::move(message);
  se.HttpCode = status;
  se.SourceError = std::move(source);
  return NewServiceError(std::move(se));
}
}  // namespace

core::Error BadRequestError(std::string message, core::Error source) {
  return Make(kinds::kBadRequest, kinds::kBadRequestTitle, 400, std::move(message),
              std::move(source));
}

core::Error ValidationFieldsError(const FieldMap& fields) {
  ServiceError se;
  se.Type = std::string(kinds::kValidationError);
  se.Title = std::string(kinds::kValidationErrorTitle);
  se.Message = "validation error";
  se.HttpCode = 400;
  // Text() leaves Errors out, so the failed fields do not show in the error's text.
  se.Errors.text = json::Marshal(fields);
  return NewServiceError(std::move(se));
}

core::Error SqlError(std::string message, core::Error source) {
  return Make(kinds::kSqlError, kinds::kSqlErrorTitle, 422, std::move(message), std::move(source));
}

core::Error BadGatewayError(std::string message, core::Error source) {
  return Make(kinds::kBadGateway, kinds::kBadGatewayTitle, 502, std::move(message),
              std::move(source));
}

}  // namespace http
