/*
 * Turns libpq results and broken connections into PgDiagnostics, interrupts a running statement
 * from another thread, and answers catalogue questions for error texts and column descriptions. A
 * CancelHandle is shared by two threads: one calls Request while the other polls the flag or
 * sleeps in Pause, and Reset arms it again for the next statement. TableCatalog serializes its
 * callers with one mutex, which guards its lazily opened connection and its cache alike.
 */
#include "pg.h"

#include <chrono>
#include <cstdio>

namespace vsim {
namespace {

// libpq returns null for a field the result does not carry. A null must not reach std::string, so
// an absent field and an empty one both come out as "".
std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

std::string TrimmedMessage(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // For example "ERROR:  no such table\n" becomes "no such table": the trailing newline goes
  // first, then the eight-character prefix.
  if (s.starts_with("ERROR:  ")) s.erase(0, 8);
  if (s.starts_with("FATAL:  ")) s.erase(0, 8);
  return s;
}

}  // namespace

PgDiagnostics DiagnosticsOf(const PGresult* r) {
  PgDiagnostics d;
  d.severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The nonlocalized severity stays in English whatever the server's message language; the
  // localized one is the fallback for results that lack it.
  if (d.severity.empty()) d.severity = Field(r, PG_DIAG_SEVERITY);
  d.sqlstate = Field(r, PG_DIAG_SQLSTATE);
  d.message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  if (d.message.empty()) d.message = TrimmedMessage(PQresultErrorMessage(r));
  d.detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  d.hint = Field(r, PG_DIAG_MESSAGE_HINT);
  d.position = Field(r, PG_DIAG_STATEMENT_POSITION);
  d.internal_position = Field(r, PG_DIAG_INTERNAL_POSITION);
  d.internal_query = Field(r, PG_DIAG_INTERNAL_QUERY);
  d.where = Field(r, PG_DIAG_CONTEXT);
  d.routine = Field(r, PG_DIAG_SOURCE_FUNCTION);
  d.file = Field(r, PG_DIAG_SOURCE_FILE);
  d.line = Field(r, PG_DIAG_SOURCE_LINE);
  d.column = Field(r, PG_DIAG_COLUMN_NAME);
  if (d.sqlstate.empty()) d.sqlstate = "08006";  // libpq-made failure: the connection broke
  return d;
}

PgDiagnostics ConnectionDiagnostics(PGconn* conn) {
  PgDiagnostics d;
  d.severity = "ERROR";
  d.sqlstate = "08006";
  d.message = TrimmedMessage(PQerrorMessage(conn));
  return d;
}

void CancelHandle::Request() {
  {
    // Setting the flag under the mutex closes the gap between Pause testing it and going to sleep;
    // without the lock the wake-up could be lost. PQcancel blocks on a connection of its own, so
    // it runs after the lock is released.
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_all();
  char err[256];
  if (cancel_ != nullptr) PQcancel(cancel_, err, sizeof err);
}

void CancelHandle::Reset() {
  std::lock_guard lock(mu_);
  requested_ = false;
}

bool CancelHandle::Pause(long long ms) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wake-ups and also makes a request that arrived before the pause
  // end it at once.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requested_.load(); });
}

bool TableCatalog::Connected() {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return true;
  // A failed attempt is thrown away below, so the next call tries again and a restarted database
  // is picked up.
  conn_.reset(PQconnectdb(conninfo_.c_str()));
  if (PQstatus(conn_.get()) == CONNECTION_OK) return true;
  std::fprintf(stderr, "vertica-sim: catalogue connection failed: %s", PQerrorMessage(conn_.get()));
  conn_.reset();
  return false;
}

bool TableCatalog::SchemaPrefixExists(const std::string& qualified_name) {
  std::lock_guard lock(mu_);
  if (!Connected()) return true;
  // pg_temp is the session's own temporary schema, whatever its catalogue name.
  static constexpr const char* kQuery =
      "SELECT starts_with($1, 'pg_temp.') OR EXISTS (SELECT 1 FROM pg_namespace"
      " WHERE starts_with($1, nspname || '.'))";
  const char* params[] = {qualified_name.c_str()};
  PgResult r(PQexecParams(conn_.get(), kQuery, 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return true;
  return PQgetvalue(r.get(), 0, 0)[0] == 't';
}

std::shared_ptr<const TableInfo> TableCatalog::Lookup(uint32_t table_oid, int attnum) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(table_oid);
      it != cache_.end() && it->second->columns.contains(attnum)) {
    return it->second;
  }
  if (!Connected()) return nullptr;
  static constexpr const char* kQuery =
      "SELECT n.nspname, c.relname, a.attnum,"
      " CASE WHEN t.typtype = 'd' THEN t.typname ELSE '' END,"
      " a.attnotnull,"
      " a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', false)"
      " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " LEFT JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
      " LEFT JOIN pg_type t ON t.oid = a.atttypid"
      " LEFT JOIN pg_attrdef d ON d.adrelid = c.oid AND d.adnum = a.attnum"
      " WHERE c.oid = $1::oid";
  std::string oid_text = std::to_string(table_oid);
  const char* params[] = {oid_text.c_str()};
  PgResult r(PQexecParams(conn_.get(), kQuery, 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return nullptr;
  auto info = std::make_shared<TableInfo>();
  info->schema = PQgetvalue(r.get(), 0, 0);
  info->name = PQgetvalue(r.get(), 0, 1);
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // The LEFT JOIN gives a table without live columns one row with a null attnum; its schema and
    // name are still wanted, its column is not.
    if (PQgetisnull(r.get(), i, 2)) continue;
    TableColumnInfo col;
    col.domain_name = PQgetvalue(r.get(), i, 3);
    col.not_null = PQgetvalue(r.get(), i, 4)[0] == 't';
    col.identity = PQgetvalue(r.get(), i, 5)[0] == 't';
    info->columns[std::atoi(PQgetvalue(r.get(), i, 2))] = std::move(col);
  }
  // Tables come and go in tests; a bounded cache keeps a long-running server small.
  if (cache_.size() > 10000) cache_.clear();
  // Replacing or clearing entries cannot hurt earlier callers: each shares ownership of the
  // immutable TableInfo it was given.
  cache_[table_oid] = info;
  return info;
}

}  // namespace vsim
