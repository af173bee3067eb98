#pragma once
// One client connection: startup and login, then the simple and extended query flows,
// each statement run on the session's own PostgreSQL connection.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "pg.h"
#include "socket.h"
#include "sql_text.h"
#include "types.h"
#include "users.h"
#include "wire.h"

namespace vsim {

// Sessions that may be cancelled, by the (process id, key) pair their clients were given.
class CancelRegistry {
 public:
  void Register(uint32_t pid, uint32_t key, std::shared_ptr<CancelHandle> handle);
  void Unregister(uint32_t pid);
  void Cancel(uint32_t pid, uint32_t key);

 private:
  struct Entry {
    uint32_t key;
    std::weak_ptr<CancelHandle> handle;
  };
  std::mutex mu_;
  std::map<uint32_t, Entry> entries_;
};

// What every session shares; read-only after start apart from the internally locked parts.
struct ServerContext {
  UserTable users;
  std::string pg_conninfo;
  std::string database;  // the name clients must ask for (or leave empty)
  TableCatalog catalog;
  CancelRegistry cancels;
  std::atomic<uint32_t> next_pid{1000};
  bool verbose = false;
  // TLS: null answers SSLRequest with 'N'. With tls_required a session that did not start
  // TLS is refused at login.
  SSL_CTX* tls = nullptr;
  bool tls_required = false;
  // The node a LoadBalanceRequest is sent to; no port: the request is declined ('N').
  std::string balance_host;
  int balance_port = 0;

  ServerContext(UserTable u, std::string conninfo, std::string db)
      : users(std::move(u)), pg_conninfo(conninfo), database(std::move(db)), catalog(conninfo) {}
};

// A result column as described to the client.
struct ColumnDesc {
  std::string name;
  uint32_t table_oid = 0;
  std::string schema;
  std::string table;
  uint16_t attnum = 0;
  VerticaType type;
  bool nullable = true;
  bool identity = false;
};

class Session {
 public:
  Session(Socket socket, ServerContext& server) : sock_(std::move(socket)), server_(server) {}
  ~Session();
  void Run();

 private:
  struct Prepared {
    std::string pg_name;
    std::string command;  // CommandDescription tag
    FaultDirectives faults;
    std::vector<uint32_t> param_pg_types;
    std::vector<ColumnDesc> columns;
    bool row_count = false;  // DML answered with an OUTPUT row
    // SET SESSION AUTOCOMMIT, which the session runs itself (pg_name stays empty).
    std::optional<bool> set_autocommit;
  };
  struct Portal {
    std::string statement;
    std::vector<std::optional<std::string>> values;
  };
  // Outcome of streaming one result set.
  enum class Streamed { kDone, kError, kCancelled };

  // Waits for the client's next message; false when the backend session ended meanwhile.
  bool WaitWhileIdle();
  bool Startup();
  bool Authenticate(const std::string& user);
  bool ConnectBackend(const std::string& client_pid);
  void ServeCancelRequest(MessageReader& r);

  void HandleQuery(const std::string& sql);
  // Runs a simple-query text and streams its results; true when an error was sent.
  bool RunStatements(const std::string& sql, const FaultDirectives& faults);
  // Runs SET SESSION AUTOCOMMIT TO ON|OFF: ParameterStatus, then CommandComplete.
  void SetAutocommit(bool on);
  void Deallocate(const Prepared& p);
  void HandleParse(MessageReader& r);
  void PrepareStatement(const std::string& name, const std::string& query);
  void HandleDescribe(MessageReader& r);
  void HandleBind(MessageReader& r);
  void HandleExecute(MessageReader& r);
  void HandleClose(MessageReader& r);
  void HandleSync();
  // The statement a Bind or Describe names: an empty name is the statement parsed last.
  const std::string& StatementName(const std::string& name) const;
  // Converts the bound values to their parameters' types on PostgreSQL, as Vertica does at
  // Bind; the conversion error, if any.
  std::optional<VerticaError> CheckParameterValues(
      const std::vector<uint32_t>& types, const std::vector<std::optional<std::string>>& values);

  // Streams the results of the query just sent to PostgreSQL. `describe` writes a
  // RowDescription before each result set (the simple flow); the extended flow has sent it
  // at Describe time. `extended` ends a result with PortalSuspended instead of
  // CommandComplete.
  // Returns true when the statement failed (error sent) or was cancelled.
  bool StreamResults(const FaultDirectives& faults, bool describe, bool extended);
  PGresult* NextResult();
  void DropConnection();

  // Vertica's transaction behaviour on PostgreSQL: with autocommit off a statement opens a
  // transaction; inside a transaction a failing statement is rolled back alone (a savepoint
  // around each statement) instead of aborting the whole transaction. DDL commits the open
  // transaction and then runs outside any.
  // `may_open` is false for Parse: preparing a statement does not open a transaction.
  bool BeginStatement(std::string_view command, bool may_open = true);
  void EndStatement(bool savepoint);
  bool ExecInternal(const char* sql);

  std::vector<ColumnDesc> DescribeColumns(const PGresult* r);
  void WriteRowDescription(const std::vector<ColumnDesc>& cols);
  void WriteOutputDescription();
  void WriteDataRow(const PGresult* r, const std::vector<ColumnDesc>& cols);
  void WriteError(const VerticaError& e, char type = 'E');
  void WriteReady();
  void WriteParameterStatus(const std::string& name, const std::string& value);
  void ReportTimeZoneChange();
  void FlushIfLarge();
  void Flush();
  void ExtendedError(const VerticaError& e);
  // PostgreSQL's error as Vertica reports it (a missing relation may be a missing schema).
  VerticaError MapError(const PgDiagnostics& pg);
  VerticaError CopyRefusal(const std::string& sql);

  static void OnNotice(void* arg, const PGresult* r);

  Socket sock_;
  ServerContext& server_;
  MessageWriter out_;
  PgConn pg_;
  std::shared_ptr<CancelHandle> cancel_;
  uint32_t pid_ = 0;
  std::string user_;
  std::string time_zone_;
  std::map<std::string, Prepared> statements_;
  std::string last_parsed_;  // the name of the latest Parse
  std::map<std::string, Portal> portals_;
  uint64_t statement_counter_ = 0;
  bool skip_until_sync_ = false;
  bool autocommit_ = true;
};

}  // namespace vsim
