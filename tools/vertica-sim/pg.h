#pragma once
// RAII over libpq, the cancel handle shared with cancel requests, and the cache of table
// column metadata used to describe result columns.
#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"

namespace vsim {

struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

PgDiagnostics DiagnosticsOf(const PGresult* r);
// For failures without a result (connection lost): the connection's error text.
PgDiagnostics ConnectionDiagnostics(PGconn* conn);

// Lets another thread (a cancel request) stop the statement a session is running: cancels
// it on PostgreSQL and wakes the session if it is pausing between rows.
class CancelHandle {
 public:
  explicit CancelHandle(PGconn* conn) : cancel_(PQgetCancel(conn)) {}
  ~CancelHandle() { PQfreeCancel(cancel_); }
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;

  void Request();
  // Called when a statement starts: a request that came before it does not apply to it.
  void Reset();
  bool requested() const { return requested_.load(); }
  // Sleeps up to `ms`; returns false when a cancel request cut the pause short.
  bool Pause(long long ms);

 private:
  PGcancel* cancel_;
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Where a result column comes from, as PostgreSQL's catalogue tells it.
struct TableColumnInfo {
  std::string domain_name;  // the declared domain (long_varchar, geometry, ...), else empty
  bool not_null = false;
  bool identity = false;
};

struct TableInfo {
  std::string schema;
  std::string name;
  std::map<int, TableColumnInfo> columns;  // by attribute number
};

// Table metadata by table OID, read once per table through a connection of its own (the
// session's connection is busy streaming rows when the description is needed, or inside a
// failed statement when an error is to be explained).
class TableCatalog {
 public:
  explicit TableCatalog(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  // Info on `table_oid`; read again when the cached copy lacks `attnum` (a column added since).
  std::shared_ptr<const TableInfo> Lookup(uint32_t table_oid, int attnum);
  // Whether some schema `s` exists such that `qualified_name` reads `s.<rest>` (schema and
  // table names may both hold dots). True when it cannot tell.
  bool SchemaPrefixExists(const std::string& qualified_name);

 private:
  bool Connected();  // with mu_ held


  std::string conninfo_;
  std::mutex mu_;
  PgConn conn_;
  std::map<uint32_t, std::shared_ptr<const TableInfo>> cache_;
};

}  // namespace vsim
