/*
 * Turns PostgreSQL diagnostics, or failures the server finds itself, into VerticaError values
 * ready for the wire. MapPgError copies the PostgreSQL fields, swaps SQL state and code through a
 * lookup table, and then rewords a few messages. MissingRelationName and AsMissingSchema serve as
 * an earlier step for callers that can check whether a schema exists: the first extracts the name,
 * the second restates the error before it is mapped. The remaining functions build complete errors
 * from fixed states, and Fields() flattens any VerticaError into tagged values. Nothing here keeps
 * state between calls.
 */
#include "errors.h"

#include <cctype>

namespace vsim {
namespace {

std::string Capitalized(std::string s) {
  // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
  // of UTF-8 text can be where char is signed.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Replaces a leading `prefix` of `text` by `replacement`; true when it did.
bool ReplacePrefix(std::string& text, std::string_view prefix, std::string_view replacement) {
  if (!text.starts_with(prefix)) return false;
  text.replace(0, prefix.size(), replacement);
  return true;
}

struct StateMapping {
  std::string_view pg_state;
  std::string_view vertica_state;
  std::string_view code;
};

// SQL states whose Vertica counterpart is known; the rest keep PostgreSQL's state.
constexpr StateMapping kStateMappings[] = {
    {"42P01", "42V01", "4566"},  // undefined table
    {"42601", "42601", "4856"},  // syntax error
    {"22012", "22012", "3117"},  // division by zero
    {"42501", "42501", "4367"},  // insufficient privilege
    {"42703", "42703", "2624"},  // undefined column
    {"42883", "42883", "3457"},  // undefined function
    {"22P02", "22V02", "3681"},  // invalid text representation
    {"3F000", "3F000", "4650"},  // invalid schema name
    {"23502", "22004", "2501"},  // not-null violation
    {"42P07", "42710", "4213"},  // duplicate table
    {"42710", "42710", "4213"},  // duplicate object
    {"57014", "57014", "3248"},  // query canceled
    {"28P01", "28000", "2248"},  // invalid password
    {"28000", "28000", "2248"},  // invalid authorization
    {"3D000", "3D000", "3794"},  // unknown database
};

// An error of the server's own, without a Vertica error code.
VerticaError OwnError(std::string severity, std::string sqlstate, std::string message) {
  // The code keeps its default "0", so clients still receive a 'V' field.
  VerticaError v;
  v.severity = std::move(severity);
  v.sqlstate = std::move(sqlstate);
  v.message = std::move(message);
  return v;
}

}  // namespace

std::vector<ErrorField> VerticaError::Fields() const {
  std::vector<ErrorField> fields;
  auto add = [&](char code, const std::string& value) {
    // Empty values are left out, so optional fields such as detail or hint appear only when set.
    if (!value.empty()) fields.push_back({code, value});
  };
  add('q', internal_query);
  add('S', severity);
  add('M', message);
  add('C', sqlstate);
  add('D', detail);
  add('H', hint);
  add('P', position);
  add('W', where);
  add('p', internal_position);
  add('R', routine);
  add('F', file);
  add('L', line);
  add('V', code);
  return fields;
}

VerticaError MapPgError(const PgDiagnostics& pg) {
  VerticaError v;
  // A missing severity counts as ERROR, so a mapped error carries an 'S' field in any case.
  v.severity = pg.severity.empty() ? "ERROR" : pg.severity;
  v.sqlstate = pg.sqlstate;
  v.message = pg.message;
  v.detail = pg.detail;
  v.hint = pg.hint;
  v.position = pg.position;
  v.internal_position = pg.internal_position;
  v.internal_query = pg.internal_query;
  v.where = pg.where;
  v.routine = pg.routine;
  v.file = pg.file;
  v.line = pg.line;
  // The first match wins. For example, 42P01 becomes state 42V01 with code 4566, while an unlisted
  // state such as 40001 passes through with code "0".
  for (const auto& m : kStateMappings) {
    if (m.pg_state == pg.sqlstate) {
      v.sqlstate = std::string(m.vertica_state);
      v.code = std::string(m.code);
      break;
    }
  }
  // The tests below read pg.sqlstate, not v.sqlstate, because the table may already have replaced
  // the latter: 23502 is 22004 by now.
  if (pg.sqlstate == "42501") {
    constexpr std::string_view kSchema = "permission denied for schema ";
    if (v.message.starts_with(kSchema)) {
      v.code = "3580";
      // The schema name stays in place between the two edits: "permission denied for schema s"
      // becomes "Insufficient privilege: USAGE on SCHEMA 's' not granted for current user".
      v.message.replace(0, kSchema.size(), "Insufficient privilege: USAGE on SCHEMA '");
      v.message.append("' not granted for current user");
    } else if (!ReplacePrefix(v.message, "permission denied for table ",
                              "Permission denied for relation ")) {
      ReplacePrefix(v.message, "permission denied for view ", "Permission denied for relation ");
    }
  } else if (pg.sqlstate == "57014") {
    // Session::StreamResults depends on this text: for a cancelled statement it fills in only
    // severity and state.
    v.message = "Execution canceled by operator";
  } else if (pg.sqlstate == "23502" && !pg.column.empty() &&
             pg.message.starts_with("null value in column")) {
    v.message = "Cannot set a NOT NULL column (" + pg.column +
                ") to a NULL value in INSERT/UPDATE statement";
  }
  // Capitalizing comes last, since the prefixes matched above are in PostgreSQL's lower case.
  v.message = Capitalized(std::move(v.message));
  return v;
}

std::optional<std::string> MissingRelationName(const PgDiagnostics& pg) {
  constexpr std::string_view kPrefix = "relation \"";
  constexpr std::string_view kSuffix = "\" does not exist";
  const std::string& m = pg.message;
  // The size test demands at least one character of name. It also keeps the subtraction below from
  // wrapping when prefix and suffix share the one quote.
  if (pg.sqlstate != "42P01" || !m.starts_with(kPrefix) || !m.ends_with(kSuffix) ||
      m.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  // For `relation "a.b" does not exist` (29 characters) this skips 10 and takes 29 - 10 - 16 = 3,
  // giving a.b.
  return m.substr(kPrefix.size(), m.size() - kPrefix.size() - kSuffix.size());
}

// Works on its own copy, so position, hint and the other fields survive. The result still has to
// go through MapPgError, which adds code 4650 for 3F000.
PgDiagnostics AsMissingSchema(PgDiagnostics pg, std::string_view schema) {
  pg.sqlstate = "3F000";
  pg.message = "schema \"";
  pg.message.append(schema).append("\" does not exist");
  return pg;
}

// Session::Authenticate sends this for an unknown user and for a wrong password alike, so the
// reply does not tell which one it was.
VerticaError AuthenticationFailed(std::string_view user) {
  VerticaError v;
  v.severity = "FATAL";
  v.sqlstate = "28000";
  v.code = "2248";
  v.message = "Authentication failed for username \"";
  v.message.append(user).append("\"");
  v.routine = "auth_failed";
  return v;
}

VerticaError TlsRequired(std::string_view user) {
  VerticaError v = AuthenticationFailed(user);
  v.message.append(": the server accepts TLS connections only");
  v.hint = "Connect with TLS";
  return v;
}

VerticaError UnknownDatabase(std::string_view database) {
  VerticaError v;
  v.severity = "FATAL";
  v.sqlstate = "3D000";
  v.code = "3794";
  v.message = "Database \"";
  v.message.append(database).append("\" does not exist");
  return v;
}

VerticaError ProtocolViolation(std::string message) {
  // FATAL matters here: Session::ExtendedError ends the session after sending an error of that
  // severity.
  return OwnError("FATAL", "08P01", std::move(message));
}

VerticaError BackendUnavailable(std::string message) {
  return OwnError("FATAL", "08006", std::move(message));
}

VerticaError FeatureNotSupported(std::string message) {
  // ERROR rather than FATAL, so the session goes on after the refusal.
  return OwnError("ERROR", "0A000", std::move(message));
}

}  // namespace vsim
