#pragma once
// Small lexical helpers over SQL text: fault directives, placeholders, command tags.
#include <optional>
#include <string>
#include <string_view>

namespace vsim {

// Test-only behaviour asked for by leading comments of a statement:
//   /*sim:drop_after=N*/     close the client connection after N data rows
//   /*sim:row_delay_ms=M*/   sleep M milliseconds before each data row
//   /*sim:repeat=N*/         send each result's data rows N times (see repeat.h)
struct FaultDirectives {
  std::optional<long long> drop_after;
  long long row_delay_ms = 0;
  long long repeat = 1;
};

FaultDirectives ParseFaultDirectives(std::string_view sql);

struct PlaceholderSql {
  std::string text;  // with $1, $2, ... in place of each ?
  int count = 0;
};

// Rewrites Vertica's positional `?` markers into PostgreSQL's `$n`, leaving string literals,
// quoted identifiers, dollar-quoted bodies and comments untouched.
PlaceholderSql ConvertPlaceholders(std::string_view sql);

// PostgreSQL's command tag without row counts ("INSERT 0 5" -> "INSERT"): Vertica sends the
// command words only.
std::string VerticaCommandTag(std::string_view pg_tag);

// True for statements that Vertica answers with a one-row OUTPUT result (row count).
bool IsRowCountCommand(std::string_view tag);

// The tag Vertica puts in CommandComplete for a statement with command words `tag`: empty for
// SELECT and INSERT, the words themselves otherwise ("CREATE TABLE", "UPDATE", "SET", ...).
std::string CommandCompleteTag(std::string_view tag);

// The command word of a statement for CommandDescription ("SELECT", "INSERT", ...; "" for an
// empty statement), read after leading comments.
std::string LeadingCommand(std::string_view sql);

// The table a COPY statement loads into or unloads from: `text` as written ("a.\"B c\""),
// `name` as PostgreSQL shows it in messages (unquoted parts lower-cased, quotes removed,
// parts joined by dots: a.B c). Nothing for a COPY of a query or text that is no COPY.
struct CopyTarget {
  std::string text;
  std::string name;
};
std::optional<CopyTarget> ParseCopyTarget(std::string_view sql);

// The length of a leading `SET [SESSION] TIME ZONE ...` / `SET TIMEZONE ...` statement up to
// and including its `;`, when more statements follow it in the text; else 0.
size_t LeadingTimeZoneSetLength(std::string_view sql);

// Vertica's `SET SESSION AUTOCOMMIT TO ON|OFF` (PostgreSQL has no such statement): the new
// setting, or nothing for any other text.
std::optional<bool> ParseSetAutocommit(std::string_view sql);

// CREATE, ALTER, DROP and TRUNCATE (as LeadingCommand's word): Vertica commits them on their
// own, together with the transaction open before them.
bool IsSelfCommittingCommand(std::string_view command);

// BEGIN, COMMIT, ROLLBACK, SAVEPOINT and their kin: statements that manage the transaction
// themselves (given as LeadingCommand's word).
bool IsTransactionControl(std::string_view command);

}  // namespace vsim
