#pragma once
// The error record a database server sends when it rejects a statement or a login.
#include <memory>
#include <string>

#include "core/error.h"

namespace sql {

struct ServerError : core::ErrorPayload {
  std::string InternalQuery;
  std::string Severity;  // ERROR, FATAL, ROLLBACK, PANIC
  std::string Message;
  std::string SQLState;  // five characters, e.g. 42V01
  std::string Detail;
  std::string Hint;
  std::string Position;  // 1-based character position in the statement, decimal text
  std::string Where;
  std::string InternalPosition;
  std::string Routine;
  std::string File;
  std::string Line;
  std::string ErrorCode;  // the server's numeric error code, decimal text, e.g. 4566

  // "<Severity> <ErrorCode>: [<SQLState>] <Message>", e.g.
  // ERROR 4566: [42V01] Relation "t" does not exist
  std::string Text() const;
  // FATAL and PANIC end the session: the connection cannot be used afterwards.
  bool EndsSession() const;
};

// An error whose text is the record's Text() and which carries the record (Find<ServerError>).
core::Error MakeServerError(ServerError record);

}  // namespace sql
