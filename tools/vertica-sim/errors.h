#pragma once
// PostgreSQL errors as Vertica errors: SQL state, Vertica error code (field 'V') and message.
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace vsim {

// The fields of a PostgreSQL error or notice, as libpq reports them.
struct PgDiagnostics {
  std::string severity;  // ERROR, FATAL, WARNING, NOTICE...
  std::string sqlstate;
  std::string message;
  std::string detail;
  std::string hint;
  std::string position;
  std::string internal_position;
  std::string internal_query;
  std::string where;
  std::string routine;
  std::string file;
  std::string line;
};

// A Vertica error ready to be written as ErrorResponse/NoticeResponse fields.
struct VerticaError {
  std::string severity;
  std::string sqlstate;
  std::string code = "0";  // the Vertica error code, decimal text; "0" when none is known
  std::string message;
  std::string detail;
  std::string hint;
  std::string position;
  std::string internal_position;
  std::string internal_query;
  std::string where;
  std::string routine;
  std::string file;
  std::string line;

  std::vector<ErrorField> Fields() const;
};

VerticaError MapPgError(const PgDiagnostics& pg);

// Errors the server raises itself.
VerticaError AuthenticationFailed(std::string_view user);
VerticaError UnknownDatabase(std::string_view database);
VerticaError ProtocolViolation(std::string message);
VerticaError BackendUnavailable(std::string message);

}  // namespace vsim
