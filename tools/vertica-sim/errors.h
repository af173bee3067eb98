#pragma once
// PostgreSQL errors as Vertica errors: SQL state, Vertica error code (field 'V') and message.
#include <optional>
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
  std::string column;  // the column a constraint violation is about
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

// The name PostgreSQL reports as missing in `relation "x" does not exist` (42P01), written
// `schema.table` when the statement qualified it; nothing for any other error.
std::optional<std::string> MissingRelationName(const PgDiagnostics& pg);

// `pg` restated as a missing schema (3F000), for a missing relation whose schema part names
// no schema: PostgreSQL reports both as a missing relation, Vertica tells them apart.
PgDiagnostics AsMissingSchema(PgDiagnostics pg, std::string_view schema);

// Errors the server raises itself.
VerticaError AuthenticationFailed(std::string_view user);
// A session in clear text where every authentication record asks for TLS.
VerticaError TlsRequired(std::string_view user);
VerticaError UnknownDatabase(std::string_view database);
VerticaError ProtocolViolation(std::string message);
VerticaError BackendUnavailable(std::string message);
VerticaError FeatureNotSupported(std::string message);

}  // namespace vsim
