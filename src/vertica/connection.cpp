#include "vertica/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "sql/server_error.h"
#include "vertica/auth.h"
#include "vertica/socket_options.h"
#include "vertica/types.h"

namespace vertica {

namespace msg = protocol::backend;
using core::Fail;
using core::Result;

namespace {

constexpr std::string_view kClientType = "dv-cpp";
constexpr std::string_view kClientVersion = "1.0.0";
// Reading the rest of a result that the caller stopped early is worth it only when it is short;
// otherwise the statement is cancelled and the connection dropped.
constexpr int kDrainMessageBudget = 4096;
constexpr auto kDrainTimeBudget = std::chrono::milliseconds(200);
constexpr auto kCancelConnectLimit = std::chrono::seconds(5);

std::string Errno(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string OsDescription() {
  utsname u{};
  if (uname(&u) != 0) return "Linux";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
}

std::string OsUser() {
  passwd pw{}, *result = nullptr;
  char buf[1024];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result) return pw.pw_name;
  return "";
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- cancellation ------------------------------------------------------------------------

class Connection::Interruption {
 public:
  Interruption(Connection& conn, const core::Context& ctx) : conn_(conn) {
    conn_.opContext_ = ctx;
    callback_.emplace(ctx.StopToken(), std::function<void()>([this] { conn_.Interrupt(); }));
  }
  ~Interruption() {
    callback_.reset();  // waits for a running callback before the connection moves on
    conn_.opContext_ = core::Context::Background();
  }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

 private:
  Connection& conn_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

void Connection::Interrupt() {
  bool wasBroken = broken_.exchange(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  if (!wasBroken && keyKnown_.load(std::memory_order_acquire)) {
    SendCancelRequestAsync(peer_, backendKey_);
  }
}

core::Error Connection::InterruptedError() const {
  core::Error err = opContext_.Err();
  return err ? err : core::Error::New("vertica: connection interrupted");
}

namespace {

void SendCancelRequest(const PeerAddress& peer, protocol::BackendKey key) {
  UniqueFd fd(::socket(peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
    if (errno != EINPROGRESS) return;
    pollfd p{fd.Get(), POLLOUT, 0};
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kCancelConnectLimit).count());
    if (::poll(&p, 1, ms) != 1) return;
  }
  std::string bytes;
  protocol::AppendCancelRequest(bytes, key.pid, key.key);
  [[maybe_unused]] ssize_t n = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Cancel requests waiting to be sent, and the few short-lived threads sending them: many
// cancellations at once queue up instead of each starting a thread. A sender ends when the
// queue is empty. Beyond kMaxQueued the oldest request is dropped; its connection is closed
// anyway, which the server notices on its own.
class CancelSender {
 public:
  static constexpr std::size_t kMaxSenders = 4;
  static constexpr std::size_t kMaxQueued = 1024;

  static CancelSender& Instance() {
    static CancelSender* sender = new CancelSender();  // used by threads until the process ends
    return *sender;
  }

  void Enqueue(const PeerAddress& peer, protocol::BackendKey key) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back({peer, key});
    if (senders_ >= kMaxSenders) return;
    try {
      std::thread([this] { Drain(); }).detach();
      ++senders_;
    } catch (const std::system_error&) {
      // No thread now: a running sender, or the next request, takes it.
    }
  }

  std::size_t Senders() {
    std::lock_guard lock(mutex_);
    return senders_;
  }

 private:
  struct Request {
    PeerAddress peer;
    protocol::BackendKey key;
  };

  void Drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Request r = queue_.front();
      queue_.pop_front();
      lock.unlock();
      SendCancelRequest(r.peer, r.key);
      lock.lock();
    }
    --senders_;
  }

  std::mutex mutex_;
  std::deque<Request> queue_;
  std::size_t senders_ = 0;
};

}  // namespace

void SendCancelRequestAsync(const PeerAddress& peer, protocol::BackendKey key) {
  CancelSender::Instance().Enqueue(peer, key);
}

std::size_t CancelSendersRunning() { return CancelSender::Instance().Senders(); }

// ---- socket I/O --------------------------------------------------------------------------

core::Error Connection::Broken(core::Error err) {
  broken_ = true;
  return err;
}

Result<Connection::Ready> Connection::WaitFor(short events,
                                              std::optional<core::Clock::time_point> until) {
  for (;;) {
    if (broken_.load() && opContext_.Done()) return Fail(InterruptedError());
    pollfd fds[2] = {{socket_.Get(), events, 0}, {wake_.Get(), POLLIN, 0}};
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - core::Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Broken(core::Error::New(Errno("vertica: poll"))));
    }
    if (fds[1].revents != 0) return Fail(Broken(InterruptedError()));
    if (n == 0) return Ready::kTimeout;
    return Ready::kReady;  // readiness or an error condition: the next call tells which
  }
}

Result<void> Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = WaitFor(POLLOUT, std::nullopt); !w) return Fail(w.error());
      continue;
    }
    return Fail(Broken(core::Error::New(Errno("vertica: write"))));
  }
  return {};
}

Result<std::optional<protocol::Message>> Connection::ReadMessage(
    std::optional<core::Clock::time_point> until) {
  for (;;) {
    // Looked at before every message, not only when the socket would block: a fast server
    // keeps the buffer full, and rows must stop within one of the end of the context.
    if (opContext_.Done()) {
      Interrupt();
      return Fail(InterruptedError());
    }
    auto next = frames_.Next();
    if (!next) return Fail(Broken(next.error()));
    if (*next) return *next;
    std::span<char> space = frames_.WritableSpace(64 * 1024);
    ssize_t n = ::recv(socket_.Get(), space.data(), space.size(), 0);
    if (n > 0) {
      frames_.Commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail(Broken(core::Error::New("vertica: the server closed the connection")));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto w = WaitFor(POLLIN, until);
      if (!w) return Fail(w.error());
      if (*w == Ready::kTimeout) return std::optional<protocol::Message>();
      continue;
    }
    return Fail(Broken(core::Error::New(Errno("vertica: read"))));
  }
}

Result<protocol::Message> Connection::Read() {
  auto m = ReadMessage();
  if (!m) return Fail(m.error());
  return **m;
}

bool Connection::HandleAsync(const protocol::Message& m) {
  if (m.type == msg::kNotice) return true;  // notices carry nothing the caller asked for
  if (m.type == msg::kParameterStatus) {
    if (auto p = protocol::ParseParameterStatus(m.body)) {
      if (p->first == "protocol_version") {
        std::uint32_t v = 0;
        auto [end, ec] = std::from_chars(p->second.data(), p->second.data() + p->second.size(), v);
        if (ec == std::errc() && v >= protocol::kFixedStartupVersion) protocolVersion_ = v;
      }
      parameters_[p->first] = p->second;
      complexTypes_ = protocolVersion_ >= protocol::kComplexTypesVersion &&
                      parameters_["request_complex_types"] == "on";
    }
    return true;
  }
  return false;
}

// ---- startup -----------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::Open(const core::Context& ctx, const Dsn& dsn) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto mode = dsn.options.find("tlsmode"); mode != dsn.options.end() &&
                                               mode->second != "disable" &&
                                               mode->second != "none" && mode->second != "prefer") {
    return Fail("vertica: tlsmode=" + mode->second + " is not supported by this driver");
  }
  std::unique_ptr<Connection> conn(new Connection());
  conn->wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (conn->wake_.Get() < 0) return Fail(Errno("vertica: eventfd"));
  {
    Interruption guard(*conn, ctx);
    if (auto r = conn->Dial(ctx, dsn); !r) return Fail(r.error());
    if (auto r = conn->Startup(dsn); !r) return Fail(r.error());
    if (auto r = conn->LearnSessionOffset(); !r) return Fail(r.error());
  }
  if (conn->broken_) return Fail(ctx.Err() ? ctx.Err() : core::Error::New("vertica: broken"));
  return conn;
}

Result<void> Connection::Dial(const core::Context& ctx, const Dsn& dsn) {
  std::string host = dsn.HostOrDefault();
  std::string port = std::to_string(dsn.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(fmt::format("vertica: lookup {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  core::Error last = core::Error::New("vertica: no address for " + host);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) return Fail(ctx.Err());
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.Get() < 0) {
      last = core::Error::New(Errno("vertica: socket"));
      continue;
    }
    std::string where = AddressText(ai->ai_addr);
    socket_ = std::move(fd);
    int rc = ::connect(socket_.Get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto w = WaitFor(POLLOUT, std::nullopt);
      if (!w) return Fail(w.error());
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      errno = soError;
      rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
      last = core::Error::New(Errno(fmt::format("vertica: dial tcp {}", where).c_str()));
      socket_.Reset();
      continue;
    }
    ConfigureDatabaseSocket(socket_.Get());
    std::memcpy(&peer_.addr, ai->ai_addr, ai->ai_addrlen);
    peer_.len = ai->ai_addrlen;
    return {};
  }
  return Fail(last);
}

Result<void> Connection::Startup(const Dsn& dsn) {
  std::time_t now = std::time(nullptr);
  std::vector<std::pair<std::string, std::string>> params = {
      {"user", dsn.user},
      {"database", dsn.database},
      {"client_type", std::string(kClientType)},
      {"client_version", std::string(kClientVersion)},
      {"client_label", fmt::format("{}-{}-{}-{}", kClientType, kClientVersion, ::getpid(), now)},
      {"client_pid", std::to_string(::getpid())},
      {"client_os", OsDescription()},
      {"client_os_user_name", OsUser()},
      {"client_os_hostname", HostName()},
      {"autocommit", "on"},
      {"binary_data_protocol", "0"},  // text values and the plain row description
      {"protocol_compat", "VER"},
  };
  if (auto label = dsn.options.find("client_label"); label != dsn.options.end()) {
    params[4].second = label->second;
  }
  out_.clear();
  protocol::AppendStartup(out_, protocol::kRequestedVersion, params);
  if (auto r = Write(out_); !r) return r;

  for (;;) {
    auto m = Read();
    if (!m) return Fail(m.error());
    if (HandleAsync(*m)) continue;
    switch (m->type) {
      case msg::kAuthentication: {
        auto a = protocol::ParseAuthentication(m->body);
        if (!a) return Fail(Broken(a.error()));
        std::string answer;
        switch (a->code) {
          case protocol::auth::kOk:
          case protocol::auth::kPasswordGrace:
            continue;
          case protocol::auth::kCleartext:
            answer = dsn.password;
            break;
          case protocol::auth::kMd5:
          case protocol::auth::kHashMd5:
            answer = auth::Md5Password(dsn.user, dsn.password, a->salt);
            break;
          case protocol::auth::kHash:
          case protocol::auth::kHashSha512:
            answer = auth::Sha512Password(dsn.password, a->userSalt, a->salt);
            break;
          case protocol::auth::kChangePassword:
            return Fail(Broken(core::Error::New(
                fmt::format("vertica: the password for user {} has expired", dsn.user))));
          default:
            return Fail(Broken(core::Error::New(
                fmt::format("vertica: unsupported authentication method {} requested by the server",
                            a->code))));
        }
        out_.clear();
        protocol::AppendPassword(out_, answer);
        if (auto r = Write(out_); !r) return r;
        break;
      }
      case msg::kBackendKeyData: {
        auto k = protocol::ParseBackendKeyData(m->body);
        if (!k) return Fail(Broken(k.error()));
        backendKey_ = *k;
        keyKnown_.store(true, std::memory_order_release);
        break;
      }
      case msg::kError: {
        auto e = protocol::ParseErrorFields(m->body);
        if (!e) return Fail(Broken(e.error()));
        return Fail(Broken(sql::MakeServerError(std::move(*e))));  // the server hangs up
      }
      case msg::kReadyForQuery: {
        auto s = protocol::ParseReadyForQuery(m->body);
        if (!s) return Fail(Broken(s.error()));
        txStatus_ = *s;
        return {};
      }
      default:
        break;  // unknown messages are skipped
    }
  }
}

// TIMESTAMP and TIME values carry no offset; they are read in the session's. A server that
// cannot say keeps UTC rather than failing the connection.
Result<void> Connection::LearnSessionOffset() {
  out_.clear();
  protocol::AppendQuery(out_, "select now()::timestamptz");
  if (auto r = Write(out_); !r) return r;
  std::optional<std::chrono::seconds> offset;
  for (;;) {
    auto m = Read();
    if (!m) return Fail(m.error());
    if (HandleAsync(*m)) continue;
    if (m->type == msg::kDataRow && !offset) {
      auto row = protocol::DataRow::Parse(m->body);
      if (row && row->Size() == 1 && row->Get(0)) {
        auto v = types::DecodeText(types::oid::kTimestampTz, *row->Get(0), {});
        if (v && v->Is<sql::DateTime>()) offset = v->As<sql::DateTime>()->offset;
      }
    } else if (m->type == msg::kReadyForQuery) {
      if (auto s = protocol::ParseReadyForQuery(m->body)) txStatus_ = *s;
      break;
    }
  }
  sessionOffset_ = offset.value_or(std::chrono::seconds(0));
  return {};
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  if (socket_.Get() >= 0 && !broken_ && !busy_) {
    // A polite goodbye; the socket is non-blocking, so this never waits.
    std::string bye;
    protocol::AppendTerminate(bye);
    [[maybe_unused]] ssize_t n = ::send(socket_.Get(), bye.data(), bye.size(), MSG_NOSIGNAL);
  }
  socket_.Reset();
}

bool Connection::Reusable() const {
  return !closed_ && !broken_.load() && !busy_ && txStatus_ != 'E';
}

// ---- queries -----------------------------------------------------------------------------

Result<void> Connection::DrainToReady() {
  core::Error first;
  for (;;) {
    auto m = Read();
    if (!m) return Fail(m.error());
    if (HandleAsync(*m)) continue;
    if (m->type == msg::kError) {
      auto e = protocol::ParseErrorFields(m->body);
      if (!e) return Fail(Broken(e.error()));
      if (e->EndsSession()) broken_ = true;
      if (!first) first = sql::MakeServerError(std::move(*e));
    } else if (m->type == msg::kCloseComplete) {
      if (!unclosedStatements_.empty()) unclosedStatements_.erase(unclosedStatements_.begin());
    } else if (m->type == msg::kReadyForQuery) {
      auto s = protocol::ParseReadyForQuery(m->body);
      if (!s) return Fail(Broken(s.error()));
      txStatus_ = *s;
      if (first) return Fail(first);
      return {};
    }
  }
}

Result<void> Connection::SimpleQueryToEnd(std::string_view sql) {
  out_.clear();
  protocol::AppendQuery(out_, sql);
  if (auto r = Write(out_); !r) return r;
  return DrainToReady();
}

Result<void> Connection::Ping(const core::Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!Reusable()) return Fail("vertica: the connection is not usable");
  Interruption guard(*this, ctx);
  return SimpleQueryToEnd("select 1");
}

// The result of one statement, read message by message as the caller asks for rows.
class Connection::ResultRows final : public sql::driver::Rows {
 public:
  ResultRows(Connection& conn, const core::Context& ctx) : conn_(conn) {
    guard_.emplace(conn, ctx);
    conn_.busy_ = true;
  }
  ~ResultRows() override { Close(); }

  const std::vector<sql::Column>& Columns() const override { return columns_; }

  void SetColumns(const std::vector<protocol::ColumnDescription>& described) {
    columns_.clear();
    for (const auto& d : described) {
      sql::Column c;
      c.Name = d.name;
      c.DatabaseTypeName = types::DatabaseTypeName(d.typeOid, d.typeModifier, d.userTypeName);
      c.TypeOid = d.typeOid;
      c.TypeModifier = d.typeModifier;
      c.Nullable = d.nullable;
      columns_.push_back(std::move(c));
    }
  }

  // Reads up to the result's row description, or the end of everything sent, or the first
  // error (in which case the result is drained and the error returned). A simple query may
  // hold several statements ("SET ...; SELECT ..."): those before the first one that returns
  // rows are run and passed over, so that the rows of that one are the result.
  Result<void> ReadHead(bool extended) {
    extended_ = extended;
    for (;;) {
      auto m = conn_.Read();
      if (!m) return Fail(m.error());
      if (conn_.HandleAsync(*m)) continue;
      switch (m->type) {
        case msg::kRowDescription: {
          auto cols = protocol::ParseRowDescription(m->body, conn_.complexTypes_);
          if (!cols) return Fail(conn_.Broken(cols.error()));
          SetColumns(*cols);
          if (!extended) return {};
          break;
        }
        case msg::kBindComplete:
          return {};
        case msg::kCommandComplete:
        case msg::kEmptyQuery:
        case msg::kPortalSuspended:
          if (!extended) break;  // a statement without rows; the next one may have them
          inResult_ = false;
          return {};
        case msg::kError: {
          auto e = protocol::ParseErrorFields(m->body);
          if (!e) return Fail(conn_.Broken(e.error()));
          if (e->EndsSession()) conn_.broken_ = true;
          core::Error err = sql::MakeServerError(std::move(*e));
          if (!conn_.broken_) (void)conn_.DrainToReady();  // the first error is the one to report
          Finish();
          return Fail(err);
        }
        case msg::kReadyForQuery: {
          if (auto s = protocol::ParseReadyForQuery(m->body)) conn_.txStatus_ = *s;
          Finish();
          return {};
        }
        default:
          break;
      }
    }
  }

  Result<bool> Next() override {
    if (done_) return false;
    while (inResult_) {
      auto m = conn_.Read();
      if (!m) return Fail(Abandon(m.error()));
      switch (m->type) {
        case msg::kDataRow:
          if (auto r = row_.Reset(m->body); !r) return Fail(Abandon(conn_.Broken(r.error())));
          if (row_.Size() != columns_.size()) {
            return Fail(Abandon(conn_.Broken(
                core::Error::New(fmt::format("vertica: a data row has {} values for {} columns",
                                             row_.Size(), columns_.size())))));
          }
          return true;
        case msg::kCommandComplete:
        case msg::kPortalSuspended:
        case msg::kEmptyQuery:
          inResult_ = false;
          break;
        case msg::kRowDescription: {  // the server may describe the rows again before them
          auto cols = protocol::ParseRowDescription(m->body, conn_.complexTypes_);
          if (!cols) return Fail(Abandon(conn_.Broken(cols.error())));
          if (cols->size() >= columns_.size()) SetColumns(*cols);
          break;
        }
        case msg::kError: {
          auto e = protocol::ParseErrorFields(m->body);
          if (!e) return Fail(Abandon(conn_.Broken(e.error())));
          if (e->EndsSession()) conn_.broken_ = true;
          core::Error err = sql::MakeServerError(std::move(*e));
          if (!conn_.broken_) (void)conn_.DrainToReady();
          Finish();
          return Fail(err);
        }
        case msg::kReadyForQuery:
          if (auto s = protocol::ParseReadyForQuery(m->body)) conn_.txStatus_ = *s;
          Finish();
          return false;
        default:
          conn_.HandleAsync(*m);
          break;
      }
    }
    auto r = extended_ ? conn_.DrainToReady() : DrainLaterStatements();
    Finish();
    if (!r) return Fail(r.error());
    return false;
  }

  Result<sql::Value> Get(std::size_t column) const override {
    if (column >= columns_.size()) {
      return Fail(fmt::format("vertica: column index {} out of range ({} columns)", column,
                              columns_.size()));
    }
    if (column >= row_.Size() || !row_.Get(column)) return sql::Value();
    return types::DecodeText(columns_[column].TypeOid, *row_.Get(column), conn_.sessionOffset_);
  }

  std::optional<std::string_view> Raw(std::size_t column) const override {
    if (column >= row_.Size()) return std::nullopt;
    return row_.Get(column);
  }

  void Close() override {
    if (done_) return;
    // Read a short remainder so the connection stays usable; give up on a long one.
    auto until = core::Clock::now() + kDrainTimeBudget;
    for (int budget = kDrainMessageBudget; budget > 0 && !conn_.broken_; --budget) {
      auto m = conn_.ReadMessage(until);
      if (!m || !*m) break;
      if (conn_.HandleAsync(**m)) continue;
      if ((*m)->type == msg::kError) {
        if (auto e = protocol::ParseErrorFields((*m)->body); e && e->EndsSession()) {
          conn_.broken_ = true;
        }
      } else if ((*m)->type == msg::kCloseComplete) {
        if (!conn_.unclosedStatements_.empty()) {
          conn_.unclosedStatements_.erase(conn_.unclosedStatements_.begin());
        }
      } else if ((*m)->type == msg::kReadyForQuery) {
        if (auto s = protocol::ParseReadyForQuery((*m)->body)) conn_.txStatus_ = *s;
        Finish();
        return;
      }
    }
    Abandon(core::Error());
  }

  // After the rows of a simple query: later statements of the text run to the end. One that
  // returns rows too makes the query fail, as only one result can be read; the first server
  // error is reported before that.
  Result<void> DrainLaterStatements() {
    bool anotherResult = false;
    core::Error first;
    for (;;) {
      auto m = conn_.Read();
      if (!m) return Fail(m.error());
      if (conn_.HandleAsync(*m)) continue;
      if (m->type == msg::kRowDescription) {
        anotherResult = true;
      } else if (m->type == msg::kError) {
        auto e = protocol::ParseErrorFields(m->body);
        if (!e) return Fail(conn_.Broken(e.error()));
        if (e->EndsSession()) conn_.broken_ = true;
        if (!first) first = sql::MakeServerError(std::move(*e));
      } else if (m->type == msg::kReadyForQuery) {
        auto s = protocol::ParseReadyForQuery(m->body);
        if (!s) return Fail(conn_.Broken(s.error()));
        conn_.txStatus_ = *s;
        if (first) return Fail(first);
        if (anotherResult) {
          return Fail(
              "vertica: the query text holds more than one statement that returns rows; only "
              "one result can be read");
        }
        return {};
      }
    }
  }

  // The server is done with the statement: the connection is idle again and the context no
  // longer matters to it.
  void Finish() {
    done_ = true;
    inResult_ = false;
    conn_.busy_ = false;
    guard_.reset();
  }

 private:
  // The connection is left mid-result: stop the statement and never reuse the connection.
  core::Error Abandon(core::Error err) {
    if (!conn_.broken_.exchange(true) && conn_.keyKnown_) {
      SendCancelRequestAsync(conn_.peer_, conn_.backendKey_);
    }
    done_ = true;
    inResult_ = false;
    return err;
  }

  Connection& conn_;
  std::optional<Interruption> guard_;
  std::vector<sql::Column> columns_;
  protocol::DataRow row_;
  bool inResult_ = true;
  bool done_ = false;
  bool extended_ = false;
};

Result<std::unique_ptr<sql::driver::Rows>> Connection::Query(const core::Context& ctx,
                                                             std::string_view sql,
                                                             std::span<const sql::Value> args) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!Reusable()) return Fail("vertica: the connection is not usable");
  // The statement travels as a NUL-terminated string: a NUL inside would cut it short.
  if (sql.find('\0') != std::string_view::npos) {
    return Fail("vertica: the statement text contains a NUL byte");
  }
  auto rows = std::make_unique<ResultRows>(*this, ctx);

  if (args.empty()) {
    out_.clear();
    protocol::AppendQuery(out_, sql);
    if (auto r = Write(out_); !r) return Fail(r.error());
    if (auto r = rows->ReadHead(false); !r) return Fail(r.error());
    return rows;
  }

  // Extended protocol: prepare and describe, then bind with the types the server chose. The
  // description is closed by Sync rather than Flush: every server answers a failed Parse at a
  // Sync, and the round trips are the same.
  std::string name = fmt::format("dv_stmt_{}", ++statementCounter_);
  out_.clear();
  for (const auto& old : unclosedStatements_) protocol::AppendCloseStatement(out_, old);
  protocol::AppendParse(out_, name, sql);
  protocol::AppendDescribeStatement(out_, name);
  protocol::AppendSync(out_);
  if (auto r = Write(out_); !r) return Fail(r.error());

  std::vector<protocol::ParameterDescription> params;
  core::Error prepareError;
  for (bool ready = false; !ready;) {
    auto m = Read();
    if (!m) return Fail(m.error());
    if (HandleAsync(*m)) continue;
    switch (m->type) {
      case msg::kCloseComplete:
        if (!unclosedStatements_.empty()) unclosedStatements_.erase(unclosedStatements_.begin());
        break;
      case msg::kParameterDescription: {
        auto p = protocol::ParseParameterDescription(m->body);
        if (!p) return Fail(Broken(p.error()));
        params = std::move(*p);
        break;
      }
      case msg::kRowDescription: {
        auto cols = protocol::ParseRowDescription(m->body, complexTypes_);
        if (!cols) return Fail(Broken(cols.error()));
        rows->SetColumns(*cols);
        break;
      }
      case msg::kError: {
        auto e = protocol::ParseErrorFields(m->body);
        if (!e) return Fail(Broken(e.error()));
        if (e->EndsSession()) return Fail(Broken(sql::MakeServerError(std::move(*e))));
        if (!prepareError) prepareError = sql::MakeServerError(std::move(*e));
        break;
      }
      case msg::kReadyForQuery: {
        auto st = protocol::ParseReadyForQuery(m->body);
        if (!st) return Fail(Broken(st.error()));
        txStatus_ = *st;
        ready = true;
        break;
      }
      default:
        break;  // ParseComplete, NoData, CommandDescription
    }
  }
  if (prepareError) {
    unclosedStatements_.push_back(name);  // in case the error came after the Parse
    rows->Finish();
    return Fail(prepareError);
  }

  out_.clear();
  if (params.size() != args.size()) {
    protocol::AppendCloseStatement(out_, name);
    protocol::AppendSync(out_);
    unclosedStatements_.push_back(name);
    if (auto r = Write(out_); r) (void)DrainToReady();
    rows->Finish();
    return Fail(fmt::format("vertica: the statement has {} parameters, {} given", params.size(),
                            args.size()));
  }
  std::vector<std::uint32_t> oids;
  std::vector<std::optional<std::string>> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    oids.push_back(params[i].typeOid);
    values.push_back(types::EncodeParameter(args[i]));
  }
  protocol::AppendBind(out_, "", name, oids, values);
  protocol::AppendExecute(out_, "", 0);
  protocol::AppendCloseStatement(out_, name);
  protocol::AppendSync(out_);
  unclosedStatements_.push_back(name);  // until its CloseComplete arrives
  if (auto r = Write(out_); !r) return Fail(r.error());
  if (auto r = rows->ReadHead(true); !r) return Fail(r.error());
  return rows;
}

}  // namespace vertica
