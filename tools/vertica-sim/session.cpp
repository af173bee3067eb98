#include "session.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth.h"
#include "repeat.h"

namespace vsim {
namespace {

// Frontend messages are small except for bound values; anything larger is hostile.
constexpr int32_t kMaxMessageLength = 256 << 20;
// 65536 bytes, for the startup packet and the password message, which are read before the client
// is logged in.
constexpr int32_t kMaxStartupLength = 64 << 10;
// Rows are buffered up to 65536 bytes before a write, which saves a system call per row and still
// bounds memory for long results.
constexpr size_t kFlushThreshold = 64 << 10;

// Needs at least four bytes. The bytes 00 00 01 2C give 1 * 256 + 44 = 300; going through unsigned
// char keeps a byte such as 0x80 from turning negative where char is signed.
uint32_t BigEndian32(std::string_view b) {
  return (uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         uint32_t{static_cast<unsigned char>(b[3])};
}

uint32_t RandomU32() {
  std::string b = RandomBytes(4);
  return BigEndian32(b);
}

VerticaError SimpleError(std::string sqlstate, std::string code, std::string message) {
  VerticaError e;
  e.severity = "ERROR";
  e.sqlstate = std::move(sqlstate);
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// A bound VARBINARY value arrives as raw bytes with backslashes already written as \134;
// PostgreSQL's bytea input needs the remaining control and high bytes escaped too (and
// cannot take a NUL byte in a text parameter at all).
std::string ByteaParameter(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    // A backslash passes through because the client has already escaped it; escaping it again
    // would store the text of the escape in place of the byte. The bytes 41 00 FF come out as
    // A\000\377.
    if (c == '\\' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Four characters of escape and the terminating NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out.append(buf);
    }
  }
  return out;
}

// Database names, like other Vertica identifiers, compare without regard to case.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  // The size test comes first because this form of std::equal reads as many characters from b as a
  // holds. tolower is defined only for unsigned char values and EOF, hence the casts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr uint32_t kPgByteaOid = 17;
constexpr Oid kPgTextOid = 25;

// Parameter types whose input takes any text, so a bound value needs no conversion check.
bool IsTextParameterType(Oid type) {
  constexpr Oid kBpchar = 1042, kVarchar = 1043, kName = 19, kUnknown = 705;
  return type == kPgTextOid || type == kVarchar || type == kBpchar || type == kName ||
         type == kUnknown;
}

VerticaError CopyNotSupported() {
  return FeatureNotSupported("COPY is not supported by this server; load rows with INSERT");
}

// The number N of "could not determine data type of parameter $N", else 0.
int UntypedParameter(const PGresult* r) {
  // The SQLSTATE does not depend on the message language, so it decides the case; the text only
  // supplies the number. A message ending in "parameter $2" yields 2, and 0 can stand for "none"
  // because PostgreSQL numbers parameters from 1.
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state == nullptr || message == nullptr || std::strcmp(state, "42P18") != 0) return 0;
  const char* dollar = std::strrchr(message, '$');
  return dollar ? std::atoi(dollar + 1) : 0;
}

}  // namespace

void CancelRegistry::Register(uint32_t pid, uint32_t key, std::shared_ptr<CancelHandle> handle) {
  std::lock_guard lock(mu_);
  // The registry keeps a weak reference, so an entry does not prolong the life of a session's
  // handle.
  entries_[pid] = Entry{key, handle};
}

void CancelRegistry::Unregister(uint32_t pid) {
  std::lock_guard lock(mu_);
  entries_.erase(pid);
}

void CancelRegistry::Cancel(uint32_t pid, uint32_t key) {
  std::shared_ptr<CancelHandle> handle;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(pid);
    // An unknown pid and a wrong key are both ignored without a word; the key is what ties the
    // request to the client that received it at login.
    if (it == entries_.end() || it->second.key != key) return;
    // The strong reference taken here keeps the handle alive through Request even if the session
    // ends on its own thread meanwhile. It is empty when the handle is already gone.
    handle = it->second.handle.lock();
  }
  if (handle) handle->Request();  // outside the lock: it talks to PostgreSQL
}

Session::~Session() {
  // pid_ stays 0 until ConnectBackend succeeds, so a session refused earlier has nothing to
  // unregister.
  if (pid_ != 0) server_.cancels.Unregister(pid_);
  // A statement still running (client gone mid-stream) must not go on without a reader.
  if (pg_ && PQtransactionStatus(pg_.get()) == PQTRANS_ACTIVE && cancel_) cancel_->Request();
}

void Session::Run() {
  try {
    if (!Startup()) return;
    while (true) {
      if (!WaitWhileIdle()) {
        // As a server whose session is closed by an administrator: the client hears it at
        // once, not at its next statement.
        WriteError(BackendUnavailable("terminating connection: the session's backend has ended"));
        Flush();
        return;
      }
      std::string header = sock_.ReadExact(5);
      char type = header[0];
      int32_t len = static_cast<int32_t>(BigEndian32(header.substr(1)));
      if (len < 4 || len > kMaxMessageLength) {
        WriteError(ProtocolViolation("invalid message length"));
        Flush();
        return;
      }
      std::string body = sock_.ReadExact(static_cast<size_t>(len - 4));
      MessageReader r(body);
      if (type == 'X') return;
      if (skip_until_sync_ && type != 'S') continue;
      switch (type) {
        case 'Q':
          HandleQuery(r.CString());
          break;
        case 'P':
          HandleParse(r);
          break;
        case 'D':
          HandleDescribe(r);
          break;
        case 'B':
          HandleBind(r);
          break;
        case 'E':
          HandleExecute(r);
          break;
        case 'C':
          HandleClose(r);
          break;
        case 'H':
          Flush();
          break;
        case 'S':
          HandleSync();
          break;
        case 'd':
        case 'c':
        case 'f':
          break;  // copy traffic outside a copy: ignored, as PostgreSQL does
        default:
          WriteError(
              ProtocolViolation(std::string("unsupported frontend message type '") + type + "'"));
          Flush();
          return;
      }
    }
  } catch (const ConnectionClosed&) {
  }
}

bool Session::WaitWhileIdle() {
  if (!pg_ || sock_.Pending()) return true;
  for (;;) {
    pollfd fds[2] = {{sock_.fd(), POLLIN, 0}, {PQsocket(pg_.get()), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[0].revents != 0) return true;  // the client's next message (or its goodbye)
    // The backend spoke while nothing runs: a notice, or its end.
    if (PQconsumeInput(pg_.get()) == 0 || PQstatus(pg_.get()) == CONNECTION_BAD) return false;
  }
}

bool Session::Startup() {
  while (true) {
    std::string len_bytes = sock_.ReadExact(4);
    int32_t len = static_cast<int32_t>(BigEndian32(len_bytes));
    if (len < 8 || len > kMaxStartupLength) return false;
    std::string body = sock_.ReadExact(static_cast<size_t>(len - 4));
    uint32_t code = BigEndian32(body);
    if (code == kSslRequestCode) {
      if (server_.tls == nullptr || sock_.tls()) {
        sock_.WriteAll("N");  // no TLS: go on in clear text here
        continue;
      }
      sock_.WriteAll("S");
      std::string error;
      if (!sock_.StartTls(server_.tls, &error)) {
        if (server_.verbose) std::fprintf(stderr, "vertica-sim: TLS handshake: %s\n", error.c_str());
        return false;
      }
      continue;
    }
    if (code == kLoadBalanceRequestCode) {
      if (server_.balance_port <= 0) {
        sock_.WriteAll("N");  // no load balancing: this node serves the session
        continue;
      }
      MessageWriter answer;  // 'Y', then the node: Int32 length, UInt32 port, host
      answer.RawByte('Y');
      answer.I32(static_cast<int32_t>(4 + 4 + server_.balance_host.size() + 1));
      answer.U32(static_cast<uint32_t>(server_.balance_port));
      answer.CString(server_.balance_host);
      sock_.WriteAll(answer.buffer());
      continue;
    }
    if (code == kCancelRequestCode) {
      MessageReader r(std::string_view(body).substr(4));
      ServeCancelRequest(r);
      return false;
    }
    auto startup = ParseStartup(body);
    if (!startup || (startup->header_version >> 16) != 3) {
      WriteError(ProtocolViolation("invalid startup packet"));
      Flush();
      return false;
    }
    user_ = startup->Param("user");
    if (server_.tls_required && !sock_.tls()) {
      WriteError(TlsRequired(user_));
      Flush();
      return false;
    }
    std::string database = startup->Param("database");
    if (!database.empty() && !SameNameIgnoringCase(database, server_.database)) {
      WriteError(UnknownDatabase(database));
      Flush();
      return false;
    }
    if (!Authenticate(user_)) return false;
    if (!ConnectBackend(startup->Param("client_pid"))) return false;

    uint32_t version =
        std::clamp(startup->requested_version, kFixedStartupVersion, kServerProtocolVersion);
    out_.Begin('R');
    out_.I32(kAuthOk);
    out_.End();
    WriteParameterStatus("protocol_version", std::to_string(version));
    WriteParameterStatus("server_version", "v24.1.0-0");
    WriteParameterStatus("standard_conforming_strings", "on");
    WriteParameterStatus("client_locale", "en_US@collation=binary");
    WriteParameterStatus("long_string_types", "on");
    autocommit_ = startup->Param("autocommit") != "off";
    WriteParameterStatus("auto_commit", autocommit_ ? "on" : "off");
    WriteParameterStatus("timezone", time_zone_);
    if (auto label = startup->Param("client_label"); !label.empty()) {
      WriteParameterStatus("client_label", label);
    }
    uint32_t key = RandomU32();
    server_.cancels.Register(pid_, key, cancel_);
    out_.Begin('K');
    out_.U32(pid_);
    out_.U32(key);
    out_.End();
    WriteReady();
    Flush();
    if (server_.verbose) {
      std::fprintf(stderr, "vertica-sim: session %u: user %s logged in, %s\n", pid_, user_.c_str(),
                   sock_.TlsDescription().c_str());
    }
    return true;
  }
}

bool Session::Authenticate(const std::string& user) {
  auto it = server_.users.find(user);
  const UserAccount* account = it == server_.users.end() ? nullptr : &it->second;
  // Unknown users get the same exchange as known ones, so a client cannot tell them apart.
  LoginMethod method = account ? account->method : LoginMethod::kSha512;
  std::string salt = RandomBytes(4);
  std::string user_salt = RandomBytes(16);
  out_.Begin('R');
  out_.I32(AuthRequestCode(method));
  // A cleartext request is just the method code. A salted one adds 4 bytes of salt, a 4-byte
  // length and 16 bytes of user salt, 24 bytes after the code.
  if (method != LoginMethod::kCleartext) {
    // Every salted request has the same shape: salt, user-salt length, user salt (clients
    // check the message length even for MD5).
    out_.Bytes(salt);
    out_.I32(static_cast<int32_t>(user_salt.size()));
    out_.Bytes(user_salt);
  }
  out_.End();
  // The client waits for this request before it answers, so it must leave the buffer before the
  // read below.
  Flush();

  std::string header = sock_.ReadExact(5);
  int32_t len = static_cast<int32_t>(BigEndian32(header.substr(1)));
  if (header[0] != 'p' || len < 4 || len > kMaxStartupLength) {
    WriteError(ProtocolViolation("expected a password message"));
    Flush();
    return false;
  }
  std::string body = sock_.ReadExact(static_cast<size_t>(len - 4));
  MessageReader r(body);
  std::string answer = r.CString();
  // The order of the tests matters: the null check guards account->password, and a truncated
  // message is refused before its answer is compared.
  bool ok = account != nullptr && !r.failed() &&
            ConstantTimeEquals(
                answer, ExpectedPasswordAnswer(method, user, account->password, salt, user_salt));
  if (!ok) {
    WriteError(AuthenticationFailed(user));
    Flush();
    if (server_.verbose) std::fprintf(stderr, "vertica-sim: login failed for %s\n", user.c_str());
    return false;
  }
  return true;
}

bool Session::ConnectBackend(const std::string& client_pid) {
  // The backend session is named after the client's process, so that a test can count the
  // sessions one process holds while others use the same server.
  std::string application = "vsim client " + client_pid;
  // With expand_dbname set, a connection string in dbname is unpacked into its settings. libpq
  // lets later keywords win, so application_name must follow it to override a name given in that
  // string.
  const char* keys[] = {"dbname", "application_name", nullptr};
  const char* values[] = {server_.pg_conninfo.c_str(), application.c_str(), nullptr};
  pg_.reset(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (PQstatus(pg_.get()) != CONNECTION_OK) {
    WriteError(BackendUnavailable(std::string("backend database unavailable: ") +
                                  PQerrorMessage(pg_.get())));
    Flush();
    return false;
  }
  // Text forms closest to Vertica's: 15-digit floats, octal-escaped binary, ISO dates.
  PgResult setup(PQexec(pg_.get(),
                        "SET client_encoding = 'UTF8'; SET extra_float_digits = 0;"
                        " SET bytea_output = 'escape'; SET DateStyle = 'ISO, MDY';"
                        " SET IntervalStyle = 'postgres';"
                        // System tables resolve without their schema, as on Vertica.
                        " SET search_path = \"$user\", public, v_catalog, v_monitor"));
  if (PQresultStatus(setup.get()) != PGRES_COMMAND_OK) {
    WriteError(BackendUnavailable(PQresultErrorMessage(setup.get())));
    Flush();
    return false;
  }
  // Installed after the setup statements, so their notices do not reach the client. The receiver
  // keeps a raw pointer to this session, which therefore must not move while the connection is
  // open.
  PQsetNoticeReceiver(pg_.get(), &Session::OnNotice, this);
  const char* tz = PQparameterStatus(pg_.get(), "TimeZone");
  // This is the baseline ReportTimeZoneChange compares with; Startup sends it to the client
  // itself.
  time_zone_ = tz ? tz : "UTC";
  cancel_ = std::make_shared<CancelHandle>(pg_.get());
  // The pid sent to clients comes from the server's own counter, not from PostgreSQL, and
  // identifies the session in the cancel registry.
  pid_ = server_.next_pid.fetch_add(1);
  return true;
}

void Session::ServeCancelRequest(MessageReader& r) {
  uint32_t pid = r.U32();
  uint32_t key = r.U32();
  if (!r.failed()) server_.cancels.Cancel(pid, key);
}

// libpq calls this from inside its own functions as notices arrive, and it appends to out_. No
// libpq call that can read from the server may therefore run between a Begin and its End, or the
// notice would land inside another message.
void Session::OnNotice(void* arg, const PGresult* r) {
  auto* self = static_cast<Session*>(arg);
  self->WriteError(MapPgError(DiagnosticsOf(r)), 'N');
}

// Used by the simple and the extended path alike, so it writes the completion but not
// ReadyForQuery. Switching off sends nothing to PostgreSQL: BeginStatement opens a transaction
// when the next statement needs one.
void Session::SetAutocommit(bool on) {
  // Switching autocommit on ends the open transaction by committing it, as JDBC does.
  if (on && PQtransactionStatus(pg_.get()) == PQTRANS_INTRANS) ExecInternal("COMMIT");
  autocommit_ = on;
  // Clients read the new setting before CommandComplete: some stop reading there.
  WriteParameterStatus("auto_commit", autocommit_ ? "on" : "off");
  out_.Begin('C');
  out_.CString("SET");
  out_.End();
}

void Session::Deallocate(const Prepared& p) {
  // An intercepted autocommit statement has no PostgreSQL counterpart and so an empty name. The
  // other names are generated from a counter and need no quoting.
  if (!p.pg_name.empty()) PgResult(PQexec(pg_.get(), ("DEALLOCATE " + p.pg_name).c_str()));
}

void Session::HandleQuery(const std::string& sql) {
  if (auto autocommit = ParseSetAutocommit(sql)) {
    SetAutocommit(*autocommit);
    WriteReady();
    Flush();
    return;
  }
  std::string command = LeadingCommand(sql);
  if (command == "COPY") {
    WriteError(CopyRefusal(sql));
    WriteReady();
    Flush();
    return;
  }
  cancel_->Reset();
  FaultDirectives faults = ParseFaultDirectives(sql);
  // PostgreSQL reports a changed time zone only when the whole string is done; a real server
  // reports it right after the SET, and the values of the statements after it are read in
  // the new zone. So a leading SET TIME ZONE runs on its own first.
  const size_t set_length = LeadingTimeZoneSetLength(sql);
  bool failed = false;
  if (set_length > 0) failed = RunStatements(sql.substr(0, set_length), faults);
  if (!failed) RunStatements(set_length > 0 ? sql.substr(set_length) : sql, faults);
  ReportTimeZoneChange();
  WriteReady();
  Flush();
}

bool Session::RunStatements(const std::string& sql, const FaultDirectives& faults) {
  bool savepoint = BeginStatement(LeadingCommand(sql));
  bool failed = true;
  if (PQsendQuery(pg_.get(), sql.c_str()) == 0) {
    WriteError(MapError(ConnectionDiagnostics(pg_.get())));
  } else {
    PQsetSingleRowMode(pg_.get());
    failed = StreamResults(faults, /*describe=*/true, /*extended=*/false);
  }
  EndStatement(savepoint);
  if (PQstatus(pg_.get()) != CONNECTION_OK) {
    WriteError(BackendUnavailable("backend database connection lost"));
    Flush();
    throw ConnectionClosed{};
  }
  return failed;
}

bool Session::StreamResults(const FaultDirectives& faults, bool describe, bool extended) {
  std::vector<ColumnDesc> cols;
  bool have_cols = false;
  long long rows = 0;
  bool error_sent = false;
  bool cancelled = false;
  auto stopped = [&] { return error_sent || cancelled; };
  RowRepeat repeat(faults.repeat);
  auto ensure_described = [&](const PGresult* r) {
    if (have_cols) return;
    cols = DescribeColumns(r);
    have_cols = true;
    if (describe) WriteRowDescription(cols);
  };

  // A changed setting (SET TIMEZONE) is reported before the statement's CommandComplete.
  // PostgreSQL reports it only when the whole string is done, so the completion of a SET is
  // held back until then, or until the next statement's result shows there is more.
  bool set_pending = false;
  auto complete_set = [&] {
    if (!set_pending) return;
    set_pending = false;
    ReportTimeZoneChange();
    out_.Begin('C');
    out_.CString("SET");
    out_.End();
  };

  while (PGresult* raw = NextResult()) {
    PgResult r(raw);
    complete_set();
    switch (PQresultStatus(raw)) {
      case PGRES_SINGLE_TUPLE: {
        if (stopped()) break;  // drain what PostgreSQL still sends
        ensure_described(raw);
        if (cancel_->requested()) {
          cancelled = true;
          break;
        }
        if (faults.drop_after && rows >= *faults.drop_after) DropConnection();
        if (faults.row_delay_ms > 0) {
          Flush();
          if (!cancel_->Pause(faults.row_delay_ms)) {
            cancelled = true;
            break;
          }
        }
        size_t row_start = out_.size();
        WriteDataRow(raw, cols);
        ++rows;
        if (!repeat.active()) {
          FlushIfLarge();
        } else if (!repeat.Keep(out_, row_start)) {
          WriteError(RepeatTooLarge());
          error_sent = true;
        }
        break;
      }
      case PGRES_TUPLES_OK: {
        if (stopped()) break;
        ensure_described(raw);
        if (faults.drop_after && rows >= *faults.drop_after) DropConnection();
        if (repeat.active()) {
          Flush();
          if (!repeat.Replay([&](std::string_view b) { sock_.WriteAll(b); },
                             [&] { return cancel_->requested(); }, kFlushThreshold)) {
            cancelled = true;
            break;
          }
        }
        if (extended) {
          out_.Begin('s');
        } else {
          out_.Begin('C');
          out_.CString(CommandCompleteTag(VerticaCommandTag(PQcmdStatus(raw))));
        }
        out_.End();
        have_cols = false;
        rows = 0;
        break;
      }
      case PGRES_COMMAND_OK: {
        if (stopped()) break;
        std::string tag = VerticaCommandTag(PQcmdStatus(raw));
        // A SELECT without rows is CREATE TABLE ... AS SELECT (or SELECT INTO).
        if (tag == "SELECT") tag = "CREATE TABLE";
        if (IsRowCountCommand(tag)) {
          if (describe) WriteOutputDescription();
          std::string count = PQcmdTuples(raw);
          out_.Begin('D');
          out_.I16(1);
          out_.I32(static_cast<int32_t>(count.size()));
          out_.Bytes(count);
          out_.End();
        }
        if (tag == "SET") {
          set_pending = true;
          break;
        }
        if (extended && IsRowCountCommand(tag)) {
          out_.Begin('s');
        } else {
          out_.Begin('C');
          out_.CString(CommandCompleteTag(tag));
        }
        out_.End();
        break;
      }
      case PGRES_EMPTY_QUERY:
        if (stopped()) break;
        out_.Begin('I');
        out_.End();
        break;
      case PGRES_FATAL_ERROR:
        if (error_sent) break;
        WriteError(MapError(DiagnosticsOf(raw)));
        error_sent = true;
        break;
      case PGRES_COPY_IN:
        // A COPY later in a multi-statement string. PostgreSQL answers the refused copy with
        // "canceled"; the client is told why instead.
        PQputCopyEnd(pg_.get(), "COPY is not supported by this server");
        if (!stopped()) {
          WriteError(CopyNotSupported());
          error_sent = true;
        }
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (PQgetCopyData(pg_.get(), &buf, 0) > 0) PQfreemem(buf);
        if (!stopped()) {
          WriteError(CopyNotSupported());
          error_sent = true;
        }
        break;
      }
      default:
        break;
    }
  }
  complete_set();
  if (cancelled && !error_sent) {
    PgDiagnostics cancelled_by_client;
    cancelled_by_client.severity = "ERROR";
    cancelled_by_client.sqlstate = "57014";
    WriteError(MapPgError(cancelled_by_client));
    error_sent = true;
  }
  if (error_sent && extended) {
    skip_until_sync_ = true;
    Flush();
  }
  return error_sent;
}

// Prepares the transaction for one statement and returns whether a savepoint was set, which the
// caller must hand to EndStatement. With may_open false, as for Parse, it neither commits nor
// begins anything and sets a savepoint just when a transaction is already open. Empty strings and
// transaction commands are left alone, because a savepoint would interfere with the control they
// exercise.
bool Session::BeginStatement(std::string_view command, bool may_open) {
  if (command.empty() || IsTransactionControl(command)) return false;
  if (may_open && IsSelfCommittingCommand(command)) {
    if (PQtransactionStatus(pg_.get()) == PQTRANS_INTRANS) ExecInternal("COMMIT");
    return false;  // outside a transaction PostgreSQL commits the statement itself
  }
  // With autocommit off the transaction starts at the first statement that needs one, so a session
  // that has only logged in holds none.
  if (may_open && !autocommit_ && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE) {
    ExecInternal("BEGIN");
  }
  // Outside a transaction there is nothing to protect, and in an aborted one PostgreSQL would
  // refuse the savepoint.
  if (PQtransactionStatus(pg_.get()) != PQTRANS_INTRANS) return false;
  return ExecInternal("SAVEPOINT vsim_statement");
}

void Session::EndStatement(bool savepoint) {
  if (!savepoint) return;
  // Rolling back to the savepoint undoes just the failed statement and makes the transaction
  // usable again, but leaves the savepoint in place, so the release below is needed in this case
  // as well.
  if (PQtransactionStatus(pg_.get()) == PQTRANS_INERROR) {
    ExecInternal("ROLLBACK TO SAVEPOINT vsim_statement");
  }
  // The statement may have ended the transaction itself (a string ending in COMMIT).
  if (PQtransactionStatus(pg_.get()) == PQTRANS_INTRANS) {
    ExecInternal("RELEASE SAVEPOINT vsim_statement");
  }
}

// PQexec discards results that are still pending, so this must not run while StreamResults has
// more to read. The caller gets success or failure; the client is told nothing.
bool Session::ExecInternal(const char* sql) {
  PgResult r(PQexec(pg_.get(), sql));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

// Returns null when the statement has no more results. It throws ConnectionClosed if the client
// goes away first, having asked PostgreSQL to cancel.
PGresult* Session::NextResult() {
  // Waits for PostgreSQL and, at the same time, for the client to hang up: a client that
  // closes its socket instead of sending a cancel request must still stop the statement.
  PGconn* conn = pg_.get();
  // PQgetResult would block while input is incomplete and leave the client's socket unwatched, so
  // it is called only when a result is ready or the wait has failed.
  while (PQisBusy(conn)) {
    // POLLRDHUP reports the client closing its end without being set off by ordinary data, such as
    // pipelined messages, which stay unread until their turn.
    pollfd fds[2] = {{PQsocket(conn), POLLIN, 0}, {sock_.fd(), POLLRDHUP, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      if (cancel_) cancel_->Request();
      throw ConnectionClosed{};
    }
    // After a failed read PQgetResult is still called, because it turns the failure into an error
    // result that StreamResults can report.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && PQconsumeInput(conn) == 0) break;
  }
  return PQgetResult(conn);
}

// Simulates a server that dies mid-result. The flush comes first so that the client receives
// exactly the rows before the drop; the cancel then stops the statement whose reader is leaving.
void Session::DropConnection() {
  Flush();
  if (cancel_) cancel_->Request();
  sock_.Close();
  throw ConnectionClosed{};
}

std::vector<ColumnDesc> Session::DescribeColumns(const PGresult* r) {
  int n = PQnfields(r);
  std::vector<ColumnDesc> cols(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ColumnDesc& c = cols[static_cast<size_t>(i)];
    c.name = PQfname(r, i);
    std::string domain;
    Oid table = PQftable(r, i);
    int attnum = PQftablecol(r, i);
    // A computed column such as count(*) has no table. It keeps the ColumnDesc defaults and gets
    // its type from PostgreSQL's type OID and modifier alone.
    if (table != InvalidOid && attnum > 0) {
      // When the catalogue cannot answer, the column is described without its table instead of
      // failing the query.
      if (auto info = server_.catalog.Lookup(table, attnum)) {
        c.table_oid = table;
        c.schema = info->schema;
        c.table = info->name;
        c.attnum = static_cast<uint16_t>(attnum);
        if (auto col = info->columns.find(attnum); col != info->columns.end()) {
          domain = col->second.domain_name;
          c.nullable = !col->second.not_null;
          c.identity = col->second.identity;
        }
      }
    }
    // The domain name goes along because PQftype reports a domain's base type, which would hide a
    // distinction the domain was declared to make.
    c.type = MapPgType(PQftype(r, i), PQfmod(r, i), domain);
  }
  return cols;
}

// Writes the column count, then a pool of the types that have a pool name, then the columns, which
// refer to such types by index. A result without columns consists of the count alone.
void Session::WriteRowDescription(const std::vector<ColumnDesc>& cols) {
  out_.Begin('T');
  out_.I16(static_cast<int16_t>(cols.size()));
  if (!cols.empty()) {
    std::vector<const VerticaType*> pool;
    // Finds a type by pool name or appends it. Columns with pool names A, none, B, A give the pool
    // A, B and the indexes 0, none, 1, 0.
    auto pool_index = [&](const VerticaType& t) -> uint32_t {
      for (size_t i = 0; i < pool.size(); ++i) {
        if (pool[i]->pool_name == t.pool_name) return static_cast<uint32_t>(i);
      }
      pool.push_back(&t);
      return static_cast<uint32_t>(pool.size() - 1);
    };
    // The first pass fills the pool, since its size and entries precede the columns on the wire.
    // The lookups in the second pass therefore find what they need and add nothing.
    for (const auto& c : cols) {
      if (!c.type.pool_name.empty()) pool_index(c.type);
    }
    out_.U32(static_cast<uint32_t>(pool.size()));
    for (const auto* t : pool) {
      out_.U32(t->oid);
      out_.CString(t->pool_name);
    }
    for (const auto& c : cols) {
      out_.CString(c.name);
      out_.U64(c.table_oid);
      // The schema and table names are present only after a nonzero table OID; a client reads or
      // skips them by that value.
      if (c.table_oid != 0) {
        out_.CString(c.schema);
        out_.CString(c.table);
      }
      out_.I16(static_cast<int16_t>(c.attnum));
      bool pooled = !c.type.pool_name.empty();
      out_.U8(pooled ? 1 : 0);
      // The flag before this field tells the client whether it holds a pool index or a type OID.
      out_.U32(pooled ? pool_index(c.type) : c.type.oid);
      out_.I16(c.type.size);
      out_.I16(c.nullable ? 1 : 0);
      out_.I16(c.identity ? 1 : 0);
      out_.I32(c.type.typmod);
      out_.I16(0);  // text format
    }
  }
  out_.End();
}

// Describes the single integer column under which affected-row counts are returned.
void Session::WriteOutputDescription() {
  ColumnDesc output;
  output.name = "OUTPUT";
  output.type = MapPgType(20, -1);  // INT
  WriteRowDescription({output});
}

// Writes row 0, the only one a single-row result holds. `cols` must describe the same result,
// because its types are looked up by column position.
void Session::WriteDataRow(const PGresult* r, const std::vector<ColumnDesc>& cols) {
  int n = PQnfields(r);
  out_.Begin('D');
  out_.I16(static_cast<int16_t>(n));
  for (int i = 0; i < n; ++i) {
    if (PQgetisnull(r, 0, i)) {
      // Length -1 marks NULL; an empty string has length 0.
      out_.I32(-1);
      continue;
    }
    std::string_view value(PQgetvalue(r, 0, i), static_cast<size_t>(PQgetlength(r, 0, i)));
    const VerticaType& t = cols[static_cast<size_t>(i)].type;
    if (t.text == ValueText::kAsIs) {
      out_.I32(static_cast<int32_t>(value.size()));
      out_.Bytes(value);
    } else {
      // Converted before its length is written, because the Vertica form can be longer or shorter
      // than PostgreSQL's text.
      std::string converted = t.text == ValueText::kDayTimeInterval
                                  ? FormatDayTimeInterval(value, t.typmod)
                                  : FormatYearMonthInterval(value, t.typmod);
      out_.I32(static_cast<int32_t>(converted.size()));
      out_.Bytes(converted);
    }
  }
  out_.End();
}

void Session::HandleParse(MessageReader& r) {
  std::string name = r.CString();
  std::string query = r.CString();
  int16_t ntypes = r.I16();
  for (int i = 0; i < ntypes; ++i) r.U32();  // Vertica type ids; PostgreSQL infers its own
  // The reader remembers a failure, so one test after the last field covers all the reads before
  // it.
  if (r.failed()) return ExtendedError(ProtocolViolation("malformed Parse message"));

  // Recorded even if preparing fails below. An empty name in a later Bind then leads to a
  // missing-statement error and not to an older statement.
  last_parsed_ = name;
  // Parsing over an existing name replaces it, unnamed or not. The old statement goes first, so a
  // failed Parse leaves nothing under that name.
  if (auto old = statements_.find(name); old != statements_.end()) {
    Deallocate(old->second);
    statements_.erase(old);
  }
  // A statement that fails to prepare must not abort the client's transaction either.
  bool savepoint = BeginStatement(LeadingCommand(query), /*may_open=*/false);
  PrepareStatement(name, query);
  EndStatement(savepoint);
}

void Session::PrepareStatement(const std::string& name, const std::string& query) {
  if (LeadingCommand(query) == "COPY") return ExtendedError(CopyRefusal(query));
  Prepared p;
  if (auto autocommit = ParseSetAutocommit(query)) {  // not PostgreSQL's: run at Execute
    p.command = "SET";
    p.set_autocommit = autocommit;
    statements_[name] = std::move(p);
    out_.Begin('1');
    out_.End();
    return;
  }
  PlaceholderSql converted = ConvertPlaceholders(query);
  p.pg_name = "vsim_s" + std::to_string(++statement_counter_);
  // PostgreSQL cannot type a parameter without context (SELECT ? IS NULL); Vertica takes it as
  // VARCHAR. Each such parameter is declared text and the statement prepared again.
  std::vector<Oid> param_types(static_cast<size_t>(converted.count), 0);
  PgResult prepared;
  for (int attempt = 0; attempt <= converted.count; ++attempt) {
    prepared.reset(PQprepare(pg_.get(), p.pg_name.c_str(), converted.text.c_str(), converted.count,
                             param_types.data()));
    if (PQresultStatus(prepared.get()) == PGRES_COMMAND_OK) break;
    int untyped = UntypedParameter(prepared.get());
    if (untyped < 1 || untyped > converted.count || param_types[untyped - 1] != 0) break;
    param_types[untyped - 1] = kPgTextOid;
    // In a transaction the failed attempt aborted it; go back to the statement's savepoint.
    if (PQtransactionStatus(pg_.get()) == PQTRANS_INERROR) {
      ExecInternal("ROLLBACK TO SAVEPOINT vsim_statement");
    }
  }
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    return ExtendedError(MapError(DiagnosticsOf(prepared.get())));
  }
  PgResult desc(PQdescribePrepared(pg_.get(), p.pg_name.c_str()));
  if (PQresultStatus(desc.get()) != PGRES_COMMAND_OK) {
    return ExtendedError(MapError(DiagnosticsOf(desc.get())));
  }
  p.command = LeadingCommand(query);
  p.faults = ParseFaultDirectives(query);
  for (int i = 0; i < PQnparams(desc.get()); ++i) {
    p.param_pg_types.push_back(PQparamtype(desc.get(), i));
  }
  p.columns = DescribeColumns(desc.get());
  p.row_count = p.columns.empty() && IsRowCountCommand(p.command);
  statements_[name] = std::move(p);
  out_.Begin('1');
  out_.End();
}

void Session::HandleDescribe(MessageReader& r) {
  uint8_t kind = r.U8();
  std::string name = r.CString();
  if (r.failed()) return ExtendedError(ProtocolViolation("malformed Describe message"));
  const Prepared* stmt = nullptr;
  if (kind == 'S') {
    // Goes through StatementName, so an empty name finds the latest statement here just as it does
    // in Bind.
    auto it = statements_.find(StatementName(name));
    if (it == statements_.end()) {
      return ExtendedError(
          SimpleError("26000", "0", "Prepared statement \"" + name + "\" does not exist"));
    }
    stmt = &it->second;
    out_.Begin('t');
    out_.I16(static_cast<int16_t>(stmt->param_pg_types.size()));
    // The pool count is left out when there are no parameters, in the same way as in a row
    // description without columns.
    if (!stmt->param_pg_types.empty()) {
      out_.U32(0);  // no user-defined types among parameters
      for (uint32_t pg_type : stmt->param_pg_types) {
        out_.U8(0);
        out_.U32(ParameterTypeId(pg_type));
        out_.I32(-1);
        out_.I16(0);  // no NOT NULL constraint
      }
    }
    out_.End();
  } else {
    auto it = portals_.find(name);
    // A portal holds its statement's name, not the statement, so one whose statement has since
    // been closed counts as missing.
    auto st = it == portals_.end() ? statements_.end() : statements_.find(it->second.statement);
    if (st == statements_.end()) {
      return ExtendedError(SimpleError("34000", "0", "Portal \"" + name + "\" does not exist"));
    }
    stmt = &st->second;
  }
  if (stmt->row_count) {
    WriteOutputDescription();
  } else if (stmt->columns.empty()) {
    out_.Begin('n');
    out_.End();
  } else {
    WriteRowDescription(stmt->columns);
  }
  // The command tag message follows only a statement description; a portal's description ends with
  // its columns.
  if (kind == 'S') {
    out_.Begin('m');
    out_.CString(stmt->command);
    out_.I16(0);  // no COPY rewrite
    out_.CString("");
    out_.End();
  }
}

void Session::HandleBind(MessageReader& r) {
  Portal portal;
  std::string portal_name = r.CString();
  portal.statement = r.CString();
  int16_t nformats = r.I16();
  bool binary_params = false;
  // A single nonzero format code marks the whole message as binary. It is refused only after
  // parsing, so that a malformed message is reported as such.
  for (int i = 0; i < nformats; ++i) binary_params |= r.I16() != 0;
  int16_t nparams = r.I16();
  for (int i = 0; i < nparams; ++i) r.U32();  // the client's copy of the parameter types
  // The reader's state is tested on each round so that an overlong count stops at the end of the
  // message instead of filling the list with empty values.
  for (int i = 0; i < nparams && !r.failed(); ++i) {
    int32_t len = r.I32();
    // A negative length is NULL, while 0 is an empty string; the optional keeps the two apart.
    if (len < 0) {
      portal.values.emplace_back(std::nullopt);
    } else {
      portal.values.emplace_back(r.Bytes(static_cast<size_t>(len)));
    }
  }
  int16_t nresult = r.I16();
  for (int i = 0; i < nresult; ++i) r.I16();  // results are always sent as text
  if (r.failed()) return ExtendedError(ProtocolViolation("malformed Bind message"));
  if (binary_params) {
    return ExtendedError(FeatureNotSupported("Binary parameter format is not supported"));
  }
  std::string client_name = std::move(portal.statement);
  // The empty name is resolved now and the result stored, so parsing another named statement
  // before Execute does not redirect this portal.
  portal.statement = StatementName(client_name);
  auto st = statements_.find(portal.statement);
  if (st == statements_.end()) {
    return ExtendedError(SimpleError(
        "26000", "0", "Prepared statement \"" + client_name + "\" does not exist"));
  }
  const auto& types = st->second.param_pg_types;
  // Past this test values and types have the same length, which the indexing below and in
  // CheckParameterValues depends on.
  if (portal.values.size() != types.size()) {
    return ExtendedError(SimpleError(
        "08P01", "0",
        "Bind message supplies " + std::to_string(portal.values.size()) +
            " parameters, but prepared statement requires " + std::to_string(types.size())));
  }
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] == kPgByteaOid && portal.values[i]) {
      // Done before the check below, which passes the values through PostgreSQL's input functions
      // and needs them in the form Execute will send.
      portal.values[i] = ByteaParameter(*portal.values[i]);
    }
  }
  // A bad value is reported in answer to Bind; without this it would surface only at Execute.
  if (auto error = CheckParameterValues(types, portal.values)) return ExtendedError(*error);
  portals_[portal_name] = std::move(portal);
  out_.Begin('2');
  out_.End();
}

// Sends no ReadyForQuery and does not flush at the end; both are left to Sync. The rows go out
// without a description, which the client gets through Describe.
void Session::HandleExecute(MessageReader& r) {
  std::string portal_name = r.CString();
  r.U32();  // row limit: Vertica always sends every row
  if (r.failed()) return ExtendedError(ProtocolViolation("malformed Execute message"));
  auto it = portals_.find(portal_name);
  auto st = it == portals_.end() ? statements_.end() : statements_.find(it->second.statement);
  if (st == statements_.end()) {
    return ExtendedError(
        SimpleError("34000", "0", "Portal \"" + portal_name + "\" does not exist"));
  }
  // An autocommit setting was never prepared in PostgreSQL, so it must be caught before the send
  // below.
  if (auto autocommit = st->second.set_autocommit) return SetAutocommit(*autocommit);
  const Portal& portal = it->second;
  // The pointers borrow from the portal's strings, which stay untouched until the send has copied
  // them; a null pointer is libpq's NULL.
  std::vector<const char*> values;
  for (const auto& v : portal.values) {
    // Text parameters end at the first NUL byte; PostgreSQL rejects embedded NULs anyway.
    values.push_back(v ? v->c_str() : nullptr);
  }
  cancel_->Reset();
  bool savepoint = BeginStatement(st->second.command);
  // libpq ends each such send with a Sync of its own, so outside a transaction every Execute
  // commits by itself, whenever the client's Sync arrives.
  if (PQsendQueryPrepared(pg_.get(), st->second.pg_name.c_str(), static_cast<int>(values.size()),
                          values.data(), nullptr, nullptr, 0) == 0) {
    ExtendedError(MapError(ConnectionDiagnostics(pg_.get())));
  } else {
    PQsetSingleRowMode(pg_.get());
    StreamResults(st->second.faults, /*describe=*/false, /*extended=*/true);
  }
  EndStatement(savepoint);
}

const std::string& Session::StatementName(const std::string& name) const {
  // Our reading of Vertica: a client may parse a named statement and bind it by the empty
  // name; the empty name then stands for the statement parsed most recently.
  return name.empty() ? last_parsed_ : name;
}

std::optional<VerticaError> Session::CheckParameterValues(
    const std::vector<uint32_t>& types, const std::vector<std::optional<std::string>>& values) {
  // Text parameters take any value; only the others need PostgreSQL's input functions.
  std::string sql = "SELECT";
  std::vector<Oid> check_types;
  std::vector<const char*> check_values;
  for (size_t i = 0; i < types.size(); ++i) {
    // NULL needs no conversion, so it is left out together with the text types.
    if (!values[i] || IsTextParameterType(types[i])) continue;
    check_types.push_back(types[i]);
    check_values.push_back(values[i]->c_str());
    // Placeholders are numbered by the values kept, not by their original positions. For the types
    // text, int4, date and no NULLs the query is SELECT $1, $2 with the types int4 and date.
    sql += (check_values.size() == 1 ? " $" : ", $") + std::to_string(check_values.size());
  }
  if (check_values.empty()) return std::nullopt;
  // Inside a transaction a failed conversion must not abort it.
  bool savepoint = PQtransactionStatus(pg_.get()) == PQTRANS_INTRANS &&
                   ExecInternal("SAVEPOINT vsim_bind");
  PgResult r(PQexecParams(pg_.get(), sql.c_str(), static_cast<int>(check_values.size()),
                          check_types.data(), check_values.data(), nullptr, nullptr, 0));
  std::optional<VerticaError> error;
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) error = MapError(DiagnosticsOf(r.get()));
  if (savepoint) {
    // Rolling back leaves the savepoint defined, so the release that follows is right after
    // success and failure alike.
    if (error) ExecInternal("ROLLBACK TO SAVEPOINT vsim_bind");
    ExecInternal("RELEASE SAVEPOINT vsim_bind");
  }
  return error;
}

void Session::HandleClose(MessageReader& r) {
  uint8_t kind = r.U8();
  std::string name = r.CString();
  if (r.failed()) return ExtendedError(ProtocolViolation("malformed Close message"));
  if (kind == 'S') {
    // The name is taken literally here, so closing the empty name does not close the latest named
    // statement. A name that does not exist is no error: the reply is CloseComplete either way.
    if (auto it = statements_.find(name); it != statements_.end()) {
      Deallocate(it->second);
      statements_.erase(it);
    }
  } else {
    portals_.erase(name);
  }
  out_.Begin('3');
  out_.End();
}

void Session::HandleSync() {
  // Ends the skipping that an earlier error began; this is the point where client and server agree
  // again on what comes next.
  skip_until_sync_ = false;
  if (PQstatus(pg_.get()) != CONNECTION_OK) {
    WriteError(BackendUnavailable("backend database connection lost"));
    Flush();
    throw ConnectionClosed{};
  }
  ReportTimeZoneChange();
  WriteReady();
  Flush();
}

// Reports an error in the extended protocol. Callers return straight after it, and the messages
// already on their way are dropped up to the next Sync.
void Session::ExtendedError(const VerticaError& e) {
  WriteError(e);
  skip_until_sync_ = true;
  // Sent at once, as PostgreSQL does: a client that waits for an answer to its Flush before
  // sending Sync would otherwise wait forever, since that Flush is skipped.
  Flush();
  if (e.severity == "FATAL") throw ConnectionClosed{};  // a malformed message ends the session
}

// COPY is not served, but like a real server the simulator looks its table up first: a COPY
// into a table that does not exist fails as a missing relation (or schema), as a SELECT from
// it would; only a COPY of an existing table (or of a query) is refused as unsupported.
VerticaError Session::CopyRefusal(const std::string& sql) {
  auto target = ParseCopyTarget(sql);
  if (!target) return CopyNotSupported();
  // The lookup must not abort the client's open transaction, whatever it answers.
  bool savepoint = BeginStatement("SELECT", /*may_open=*/false);
  const char* params[] = {target->text.c_str()};
  PgResult r(PQexecParams(pg_.get(), "SELECT to_regclass($1)", 1, nullptr, params, nullptr,
                          nullptr, 0));
  const bool missing = PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1 &&
                       PQgetisnull(r.get(), 0, 0);
  EndStatement(savepoint);
  if (!missing) return CopyNotSupported();
  PgDiagnostics pg;
  pg.severity = "ERROR";
  pg.sqlstate = "42P01";
  pg.message = "relation \"" + target->name + "\" does not exist";
  return MapError(pg);
}

VerticaError Session::MapError(const PgDiagnostics& pg) {
  // Tells a missing schema from a missing table. For "sales.orders" the catalogue is asked whether
  // a schema named sales exists; if not, the error names that schema. A name without a dot, or a
  // catalogue that cannot answer, keeps the ordinary mapping.
  if (auto name = MissingRelationName(pg);
      name && name->find('.') != std::string::npos && !server_.catalog.SchemaPrefixExists(*name)) {
    return MapPgError(AsMissingSchema(pg, std::string_view(*name).substr(0, name->find('.'))));
  }
  return MapPgError(pg);
}

// Notices use the same layout with type 'N'. Each field is a code byte and a string, and the zero
// byte after the last one ends the list.
void Session::WriteError(const VerticaError& e, char type) {
  out_.Begin(type);
  for (const auto& f : e.Fields()) {
    out_.U8(static_cast<uint8_t>(f.code));
    out_.CString(f.value);
  }
  out_.U8(0);
  out_.End();
}

// The status byte comes from libpq's view of the transaction: 'T' inside one, 'E' in a failed one,
// 'I' otherwise. It must be written after EndStatement, or a failure the savepoint has just undone
// would be shown as 'E'.
void Session::WriteReady() {
  char status = 'I';
  if (pg_) {
    switch (PQtransactionStatus(pg_.get())) {
      case PQTRANS_INTRANS:
        status = 'T';
        break;
      case PQTRANS_INERROR:
        status = 'E';
        break;
      default:
        break;
    }
  }
  out_.Begin('Z');
  out_.U8(static_cast<uint8_t>(status));
  out_.End();
}

void Session::WriteParameterStatus(const std::string& name, const std::string& value) {
  out_.Begin('S');
  out_.CString(name);
  out_.CString(value);
  out_.End();
}

void Session::ReportTimeZoneChange() {
  // libpq keeps this value up to date from the server's own reports, so no query is sent.
  // Comparing with the last value told to the client makes repeated calls harmless: one change
  // gives one message.
  const char* tz = PQparameterStatus(pg_.get(), "TimeZone");
  if (tz != nullptr && time_zone_ != tz) {
    time_zone_ = tz;
    WriteParameterStatus("timezone", time_zone_);
  }
}

// Called between rows, when out_ holds complete messages only.
void Session::FlushIfLarge() {
  if (out_.size() >= kFlushThreshold) Flush();
}

void Session::Flush() {
  if (out_.size() == 0) return;
  sock_.WriteAll(out_.buffer());
  out_.Clear();
}

}  // namespace vsim
