/*
 * Builds the one-line text of a server's error record and wraps both into a core::Error.
 */
#include "sql/server_error.h"

namespace sql {

std::string ServerError::Text() const {
  return Severity + " " + ErrorCode + ": [" + SQLState + "] " + Message;
}

bool ServerError::EndsSession() const { return Severity == "FATAL" || Severity == "PANIC"; }

core::Error MakeServerError(ServerError record) {
  // Taken before the move below empties the record.
  std::string text = record.Text();
  return core::Error::WithPayload(std::move(text),
                                  std::make_shared<const ServerError>(std::move(record)));
}

}  // namespace sql
