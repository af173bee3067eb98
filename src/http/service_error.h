#pragma once
// ServiceError: how any layer says which HTTP status and which body a failure should produce.
// It travels as the payload of a core::Error; the HTTP layer finds it anywhere in the chain of
// wraps, so wrapping a ServiceError keeps its status and body.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/codec.h"

namespace http {

// Kinds of service errors and their titles (a kind always goes with its title).
namespace kinds {
inline constexpr std::string_view kBadRequest = "bad request";
inline constexpr std::string_view kBadRequestTitle = "Bad request";
inline constexpr std::string_view kValidationError = "validation error";
inline constexpr std::string_view kValidationErrorTitle = "Validation request error";
inline constexpr std::string_view kSqlError = "sql error";
inline constexpr std::string_view kSqlErrorTitle = "SQL Error";
inline constexpr std::string_view kBadGateway = "bad gateway";
inline constexpr std::string_view kBadGatewayTitle = "Bad gateway";
}  // namespace kinds

// One failed field: the rule that failed and its parameter. Namespace is never rendered.
struct ValidationErrorField {
  std::string Namespace;
  std::string Key;
  std::string Condition;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &ValidationErrorField::Key),
                        json::Field("condition", &ValidationErrorField::Condition));
  }
  bool operator==(const ValidationErrorField&) const = default;
};

// Field path ("connect_fields.0.value") -> failure; rendered with keys in byte order.
using FieldMap = std::map<std::string, ValidationErrorField>;

struct ServiceError : core::ErrorPayload {
  std::string Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  core::Error SourceError;  // may be empty
  json::Raw Errors;         // details as JSON; empty when none

  // "[kind] - title: message, error: cause" (", error: ..." only with a source error).
  std::string Text() const;
};

// A core::Error whose text is se.Text() and that carries `se`.
core::Error NewServiceError(ServiceError se);

core::Error BadRequestError(std::string message, core::Error source = {});
core::Error ValidationFieldsError(const FieldMap& fields);
core::Error SqlError(std::string message, core::Error source = {});
core::Error BadGatewayError(std::string message, core::Error source = {});

// The ServiceError anywhere in `err`'s chain of wraps, or nullptr.
inline const ServiceError* FindServiceError(const core::Error& err) {
  return err.Find<ServiceError>();
}

}  // namespace http
