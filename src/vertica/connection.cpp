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

#include <algorithm>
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

#include "core/descriptors.h"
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
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a truncated name
  // still ends in a NUL.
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

// The old descriptor is closed before the new one is taken, and the source is left at -1 so that
// just one object closes it. Without the self-check, a self-move would close the descriptor and
// lose it.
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
  // Ties the connection to ctx for as long as this object lives. opContext_ is set first because a
  // stop callback runs inside its own constructor when stop was already requested, and the errors
  // that follow are taken from opContext_.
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
    PeerAddress peer;
    {
      std::lock_guard lock(peerMutex_);
      peer = peer_;
    }
    SendCancelRequestAsync(peer, backendKey_);
  }
}

core::Error Connection::InterruptedError() const {
  core::Error err = opContext_.Err();
  return err ? err : core::Error::New("vertica: connection interrupted");
}

namespace {

// Waits for the socket within the cancel attempt's limit; false when the time is up.
bool WaitWithin(int fd, short events, core::Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// The CancelRequest inside TLS, as the server of a TLS session expects it. After sending, the
// server's close is awaited (within the limit): closing with unread bytes (a session ticket)
// would reset the connection, and the request could be lost with it.
void SendCancelOverTls(int fd, const TlsPeer& tls, const std::string& bytes,
                       core::Clock::time_point deadline) {
  std::string request;
  protocol::AppendSslRequest(request);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return;
  }
  char answer = 0;
  for (;;) {
    if (!WaitWithin(fd, POLLIN, deadline)) return;
    ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) break;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return;
  }
  if (answer != 'S') {
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return;
  }
  auto channel = tls::Channel::Create(tls.context, fd, tls.mode, tls.host);
  if (!channel) return;
  auto drive = [&](auto step) {
    for (;;) {
      tls::Step s = step();
      if (s == tls::Step::kDone) return true;
      if (s != tls::Step::kWantRead && s != tls::Step::kWantWrite) return false;
      if (!WaitWithin(fd, s == tls::Step::kWantRead ? POLLIN : POLLOUT, deadline)) return false;
    }
  };
  if (!drive([&] { return (*channel)->Handshake(); })) return;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::size_t done = 0;
    if (!drive([&] { return (*channel)->Write(rest.data(), rest.size(), &done); })) return;
    rest.remove_prefix(done);
  }
  char sink[512];
  std::size_t got = 0;
  while (drive([&] { return (*channel)->Read(sink, sizeof sink, &got); })) {
  }
}

void SendCancelRequest(const PeerAddress& peer, protocol::BackendKey key) {
  auto deadline = core::Clock::now() + kCancelConnectLimit;
  UniqueFd fd(::socket(peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
    if (errno != EINPROGRESS) return;
    if (!WaitWithin(fd.Get(), POLLOUT, deadline)) return;
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) return;
  }
  std::string bytes;
  protocol::AppendCancelRequest(bytes, key.pid, key.key);
  if (peer.tls) {
    SendCancelOverTls(fd.Get(), *peer.tls, bytes, deadline);
    return;
  }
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
    // The new thread's Drain blocks on mutex_, held here, so the count is raised before Drain can
    // lower it. If the thread cannot start, the increment is skipped. With four senders running, a
    // further request waits in the queue for one of them.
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
      // The lock is released during the network call, which may wait up to five seconds for the
      // connect, so Enqueue is not held up. It is taken again before the queue is looked at.
      lock.unlock();
      SendCancelRequest(r.peer, r.key);
      lock.lock();
    }
    // Still under the lock that saw the queue empty, so a request queued later finds the lower
    // count and can start a new thread.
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
  // Marks the connection unusable and hands the error back, so that a failure reads
  // Fail(Broken(err)). Nothing here sets broken_ back to false.
  broken_ = true;
  return err;
}

Result<Connection::Ready> Connection::WaitFor(short events,
                                              std::optional<core::Clock::time_point> until) {
  // While one node of several is tried, its own limit ends any wait that would go beyond it.
  bool nodeLimit = nodeDeadline_ && (!until || *nodeDeadline_ < *until);
  if (nodeLimit) until = nodeDeadline_;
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
    if (n == 0 && nodeLimit) {
      return Fail(Broken(core::Error::New("vertica: no answer from " + nodeText_ +
                                          " within the node connect time-out")));
    }
    if (n == 0) return Ready::kTimeout;
    return Ready::kReady;  // readiness or an error condition: the next call tells which
  }
}

Result<void> Connection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (tls_) {
      std::size_t done = 0;
      tls::Step step = tls_->Write(bytes.data(), bytes.size(), &done);
      if (step == tls::Step::kDone) {
        bytes.remove_prefix(done);
        continue;
      }
      if (step == tls::Step::kWantRead || step == tls::Step::kWantWrite) {
        auto w = WaitFor(step == tls::Step::kWantRead ? POLLIN : POLLOUT, std::nullopt);
        if (!w) return Fail(w.error());
        continue;
      }
      // A server that refuses the session (a client certificate it does not accept, say)
      // sends an alert and hangs up; the alert, already received, tells why.
      std::string why =
          step == tls::Step::kClosed ? "the server closed the connection" : tls_->Failure();
      char scratch[512];
      std::size_t got = 0;
      if (tls_->Read(scratch, sizeof scratch, &got) == tls::Step::kFailed &&
          tls_->Failure().find("alert") != std::string::npos) {
        why = tls_->Failure();
      }
      return Fail(Broken(core::Error::New("vertica: write: " + why)));
    }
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
    // Whatever room is left (at least 16 KiB): asking for a whole 64 KiB would double a
    // buffer holding the start of a message, for every session.
    std::span<char> space = frames_.WritableSpace();
    short wait = 0;
    auto n = Receive(space, &wait);
    if (!n) return Fail(n.error());
    if (*n > 0) {
      frames_.Commit(*n);
      continue;
    }
    auto w = WaitFor(wait, until);
    if (!w) return Fail(w.error());
    if (*w == Ready::kTimeout) return std::optional<protocol::Message>();
  }
}

Result<std::size_t> Connection::Receive(std::span<char> space, short* wait) {
  auto closed = [this] {
    return Broken(core::Error::New("vertica: the server closed the connection"));
  };
  if (tls_) {
    // Only a read that wants the socket waits: bytes TLS already holds come first.
    std::size_t got = 0;
    switch (tls_->Read(space.data(), space.size(), &got)) {
      case tls::Step::kDone:
        return got;
      case tls::Step::kWantRead:
        *wait = POLLIN;
        return std::size_t{0};
      case tls::Step::kWantWrite:
        *wait = POLLOUT;
        return std::size_t{0};
      case tls::Step::kClosed:
        return Fail(closed());
      case tls::Step::kFailed:
        return Fail(Broken(core::Error::New("vertica: read: " + tls_->Failure())));
    }
  }
  for (;;) {
    ssize_t n = ::recv(socket_.Get(), space.data(), space.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(closed());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *wait = POLLIN;
      return std::size_t{0};
    }
    return Fail(Broken(core::Error::New(Errno("vertica: read"))));
  }
}

// Without a deadline WaitFor has no timeout to report, so the optional inside is filled whenever
// the result is a success.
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
      if (p->first == "timezone") TrackTimeZone(p->second);
      parameters_[p->first] = p->second;
      complexTypes_ = protocolVersion_ >= protocol::kComplexTypesVersion &&
                      parameters_["request_complex_types"] == "on";
    }
    return true;
  }
  return false;
}

// ---- startup -----------------------------------------------------------------------------

namespace {

bool OptionIsOn(const Dsn& dsn, const char* key) {
  auto it = dsn.options.find(key);
  if (it == dsn.options.end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "true" || v == "TRUE" || v == "True" || v == "on" || v == "yes";
}

Result<std::chrono::seconds> NodeConnectTimeout(const Dsn& dsn) {
  constexpr std::chrono::seconds kDefault{5};
  auto it = dsn.options.find("node_connect_timeout");
  if (it == dsn.options.end() || it->second.empty()) return kDefault;
  unsigned value = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 3600) {
    return Fail("vertica: node_connect_timeout=" + text + " is not a number of seconds (1-3600)");
  }
  return std::chrono::seconds(value);
}

std::uint32_t Be32(std::string_view b) {
  return std::uint32_t(std::uint8_t(b[0])) << 24 | std::uint32_t(std::uint8_t(b[1])) << 16 |
         std::uint32_t(std::uint8_t(b[2])) << 8 | std::uint8_t(b[3]);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const core::Context& ctx, const Dsn& dsn) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto tlsSettings = tls::SettingsFromOptions(dsn.options);
  if (!tlsSettings) return Fail(tlsSettings.error());
  auto nodes = ParseEndpoints(dsn.host, dsn.port);
  if (!nodes) return Fail(nodes.error());
  auto nodeLimit = NodeConnectTimeout(dsn);
  if (!nodeLimit) return Fail(nodeLimit.error());
  bool loadBalance = OptionIsOn(dsn, "connection_load_balance");
  std::shared_ptr<SSL_CTX> tlsContext;
  if (tlsSettings->mode != tls::Mode::kDisable) {
    auto c = tls::ClientContext(*tlsSettings);
    if (!c) return Fail(c.error());
    tlsContext = std::move(*c);
  }

  std::unique_ptr<Connection> conn(new Connection());
  conn->wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (conn->wake_.Get() < 0) return Fail(core::SystemError("vertica: eventfd", errno));
  {
    Interruption guard(*conn, ctx);
    // The nodes in order; a load balancing answer puts the node it names first, with the node
    // that named it as the next choice. Neither is asked again.
    // `verifyName`: the name the server's certificate must carry under verify-full. A node
    // that a load balancing answer named (clear text, before TLS: anyone on the path could
    // write it) is checked against the name of the configured node that answered, unless the
    // named node is itself one of the configured ones.
    struct Candidate {
      Endpoint node;
      bool askLoadBalance;
      std::string verifyName;
    };
    std::deque<Candidate> work;
    for (const auto& node : *nodes) work.push_back({node, loadBalance, node.host});
    const bool several = nodes->size() > 1;  // then even the last node has its limit
    std::vector<std::string> failures;
    core::Error last;
    bool connected = false;
    while (!work.empty() && !connected) {
      Candidate c = std::move(work.front());
      work.pop_front();
      conn->nodeText_ = c.node.Text();
      // A node has its own limit when there is another to fall back on: one of several, or
      // the node a load balancing answer named (the answering node comes next).
      conn->nodeDeadline_.reset();
      if (several || !work.empty()) conn->nodeDeadline_ = core::Clock::now() + *nodeLimit;
      auto r = conn->ConnectNode(ctx, dsn, c.node, c.verifyName, *tlsSettings, tlsContext,
                                 c.askLoadBalance);
      if (ctx.Done()) return Fail(ctx.Err());
      if (r && *r) {  // sent elsewhere
        const Endpoint& named = **r;
        bool configured = std::find(nodes->begin(), nodes->end(), named) != nodes->end();
        work.push_front({c.node, false, c.verifyName});
        work.push_front({named, false, configured ? named.host : c.verifyName});
        conn->ResetForNextNode();
        continue;
      }
      if (r) {
        connected = true;
        break;
      }
      if (conn->loginRefused_) return Fail(r.error());  // it would fail on every node
      if (core::IsOutOfDescriptors(r.error())) return Fail(r.error());  // so would this
      last = r.error();
      failures.push_back(c.node.Text() + ": " + r.error().Text());
      conn->ResetForNextNode();
    }
    conn->nodeDeadline_.reset();
    if (!connected) {
      if (failures.size() <= 1) return Fail(last);
      std::string text = "vertica: no node could be connected to: ";
      for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
      return Fail(text);
    }
  }
  if (conn->broken_) return Fail(ctx.Err() ? ctx.Err() : core::Error::New("vertica: broken"));
  return conn;
}

void Connection::ResetForNextNode() {
  keyKnown_.store(false, std::memory_order_release);  // no cancel request for this node now
  tls_.reset();
  socket_.Reset();
  frames_ = protocol::FrameBuffer();
  {
    std::lock_guard lock(peerMutex_);
    peer_ = PeerAddress();
  }
  parameters_.clear();
  protocolVersion_ = protocol::kFixedStartupVersion;
  complexTypes_ = false;
  backendKey_ = {};
  txStatus_ = 'I';
  loginRefused_ = false;
  if (!opContext_.Done()) broken_ = false;
}

Result<std::optional<Endpoint>> Connection::ConnectNode(const core::Context& ctx, const Dsn& dsn,
                                                        const Endpoint& node,
                                                        const std::string& verifyName,
                                                        const tls::Settings& tlsSettings,
                                                        const std::shared_ptr<SSL_CTX>& tlsContext,
                                                        bool askLoadBalance) {
  if (auto r = Dial(ctx, node); !r) return Fail(r.error());
  if (askLoadBalance) {
    auto elsewhere = AskLoadBalance(node);
    if (!elsewhere) return Fail(elsewhere.error());
    if (*elsewhere) return *elsewhere;
  }
  if (tlsSettings.mode != tls::Mode::kDisable) {
    if (auto r = StartTls(tlsSettings, tlsContext, node, verifyName); !r) return Fail(r.error());
  }
  if (auto r = Startup(dsn); !r) return Fail(r.error());
  if (auto r = LearnSessionOffset(); !r) return Fail(r.error());
  return std::optional<Endpoint>();
}

Result<std::string> Connection::ReadRaw(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(socket_.Get(), out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return Fail(Broken(core::Error::New("vertica: the server closed the connection")));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Broken(core::Error::New(Errno("vertica: read"))));
    }
    if (auto w = WaitFor(POLLIN, std::nullopt); !w) return Fail(w.error());
  }
  return out;
}

Result<std::optional<Endpoint>> Connection::AskLoadBalance(const Endpoint& node) {
  out_.clear();
  protocol::AppendLoadBalanceRequest(out_);
  if (auto r = Write(out_); !r) return Fail(r.error());
  auto answer = ReadRaw(1);
  if (!answer) return Fail(answer.error());
  if ((*answer)[0] == 'N') return std::optional<Endpoint>();  // the server does not balance
  if ((*answer)[0] != 'Y') {
    return Fail(Broken(core::Error::New(fmt::format(
        "vertica: unexpected answer {:?} to the load balancing request", (*answer)[0]))));
  }
  // 'Y', then Int32 length, UInt32 port, the host as a C string.
  auto head = ReadRaw(4);
  if (!head) return Fail(head.error());
  std::uint32_t length = Be32(*head);
  if (length < 9 || length > 4 + 4 + 1024) {
    return Fail(Broken(core::Error::New(
        fmt::format("vertica: invalid load balancing answer of {} bytes", length))));
  }
  auto body = ReadRaw(length - 4);
  if (!body) return Fail(body.error());
  std::uint32_t port = Be32(*body);
  std::string host = body->substr(4);
  if (std::size_t nul = host.find('\0'); nul != std::string::npos) host.resize(nul);
  if (port == 0 || port > 65535) {
    return Fail(Broken(
        core::Error::New(fmt::format("vertica: the load balancing answer names port {}", port))));
  }
  Endpoint target{host, static_cast<std::uint16_t>(port)};
  if (host.empty() || target == node) return std::optional<Endpoint>();  // stay here
  socket_.Reset();
  return std::optional<Endpoint>(std::move(target));
}

Result<void> Connection::StartTls(const tls::Settings& settings,
                                  const std::shared_ptr<SSL_CTX>& context, const Endpoint& node,
                                  const std::string& verifyName) {
  out_.clear();
  protocol::AppendSslRequest(out_);
  if (auto r = Write(out_); !r) return r;
  auto answer = ReadRaw(1);
  if (!answer) return Fail(answer.error());
  if ((*answer)[0] == 'N') {
    if (settings.mode == tls::Mode::kPrefer) return {};  // clear text on the same socket
    return Fail(Broken(core::Error::New(
        fmt::format("vertica: the server at {} does not offer TLS, which tlsmode={} requires",
                    node.Text(), tls::ModeName(settings.mode)))));
  }
  if ((*answer)[0] != 'S') {
    return Fail(Broken(core::Error::New(
        fmt::format("vertica: unexpected answer {:?} to the TLS request", (*answer)[0]))));
  }
  auto channel = tls::Channel::Create(context, socket_.Get(), settings.mode, verifyName);
  if (!channel) return Fail(Broken(channel.error()));
  for (;;) {
    tls::Step step = (*channel)->Handshake();
    if (step == tls::Step::kDone) break;
    if (step == tls::Step::kWantRead || step == tls::Step::kWantWrite) {
      auto w = WaitFor(step == tls::Step::kWantRead ? POLLIN : POLLOUT, std::nullopt);
      if (!w) return Fail(w.error());
      continue;
    }
    std::string why =
        step == tls::Step::kClosed ? "the server closed the connection" : (*channel)->Failure();
    return Fail(Broken(core::Error::New(
        fmt::format("vertica: TLS handshake with {} failed: {}", node.Text(), why))));
  }
  tls_ = std::move(*channel);
  std::lock_guard lock(peerMutex_);
  peer_.tls = std::make_shared<TlsPeer>(TlsPeer{context, settings.mode, verifyName});
  return {};
}

Result<void> Connection::Dial(const core::Context& ctx, const Endpoint& node) {
  const std::string& host = node.host;
  std::string port = std::to_string(node.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return Fail(core::SystemError("vertica: lookup " + host, errno));
    return Fail(fmt::format("vertica: lookup {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
  core::Error last = core::Error::New("vertica: no address for " + host);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) return Fail(ctx.Err());
    UniqueFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.Get() < 0) {
      last = core::SystemError("vertica: socket", errno);
      // Out of descriptors: the next address would fail the same way.
      if (core::IsOutOfDescriptors(last)) break;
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
    std::lock_guard lock(peerMutex_);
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
            loginRefused_ = true;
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
        loginRefused_ = true;  // the login or the database name: every node would say the same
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

// TIMESTAMP and TIME values carry no offset; they are read in the session's zone (see
// connection_zone.cpp). When the server names no zone it knows, the offset it shows now is
// used for every value; a server that cannot say keeps UTC rather than failing the connection.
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
  if (!zoneKnown_) zone_ = SessionZone(sessionOffset_);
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
    if (tls_) {
      std::size_t done = 0;
      (void)tls_->Write(bye.data(), bye.size(), &done);
    } else {
      [[maybe_unused]] ssize_t n = ::send(socket_.Get(), bye.data(), bye.size(), MSG_NOSIGNAL);
    }
  }
  tls_.reset();
  socket_.Reset();
}

// In the PostgreSQL-style protocol 'E' is the status of a failed transaction block, so such a
// connection is refused along with closed, broken and busy ones. Query and Ping check this before
// sending.
bool Connection::Reusable() const {
  return !closed_ && !broken_.load() && !busy_ && txStatus_ != 'E';
}

bool Connection::Clean() const { return Reusable() && txStatus_ == 'I'; }

bool Connection::LostWhileIdle() const {
  if (!Reusable() || socket_.Get() < 0) return true;
  // Nothing is owed to an idle session: any byte, already held or waiting on the socket, is
  // the server's goodbye (an error, a TLS close) or a message nobody asked for.
  if (frames_.Buffered() > 0 || (tls_ && tls_->Pending())) return true;
  char byte = 0;
  for (;;) {
    ssize_t n = ::recv(socket_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // 0: the server closed it
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset, say
  }
}

// ---- queries -----------------------------------------------------------------------------

Result<void> Connection::DrainToReady() {
  // Reads and discards up to ReadyForQuery, so the next statement does not meet leftovers of this
  // one. The first server error is kept and returned at the end; returning it at once would leave
  // the rest of the answer unread.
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
      // Closes are answered in the order sent, so each CloseComplete belongs to the oldest name in
      // the list.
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
  // From here until Finish the context can interrupt the connection even between two Next calls,
  // and busy_ keeps a second statement from starting on it.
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
    // In the simple protocol RowDescription marks the start of the rows. In the extended one the
    // columns are known from the Describe step, and BindComplete is the signal to return; a
    // RowDescription there just refreshes the columns.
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
          // The statement ended without rows; clearing inResult_ sends Next straight to the drain,
          // which reads up to ReadyForQuery.
          inResult_ = false;
          return {};
        case msg::kError: {
          auto e = protocol::ParseErrorFields(m->body);
          if (!e) return Fail(conn_.Broken(e.error()));
          if (e->EndsSession()) conn_.broken_ = true;
          core::Error err = sql::MakeServerError(std::move(*e));
          // A session-ending error is not followed by a drain, since broken_ is already set and
          // the connection will not be used again.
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

  // Returns true with a row in row_, false at the end. After the last row it still reads to
  // ReadyForQuery, so an error from a later statement comes out of the final call, after the rows
  // have been delivered.
  Result<bool> Next() override {
    if (done_) return false;
    while (inResult_) {
      auto m = conn_.Read();
      if (!m) return Fail(Abandon(m.error()));
      switch (m->type) {
        case msg::kDataRow:
          if (auto r = row_.Reset(m->body); !r) return Fail(Abandon(conn_.Broken(r.error())));
          // Get uses one index for both columns_ and row_, so the two sizes must agree; a mismatch
          // breaks the connection.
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
          // With three columns known, a description of two is ignored, while one of three or four
          // replaces them and sets the count the next row is checked against.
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
    return types::DecodeText(columns_[column].TypeOid, *row_.Get(column), conn_.zone_);
  }

  std::optional<std::string_view> Raw(std::size_t column) const override {
    // Unlike in Get, an index out of range is not an error here and looks the same as NULL.
    if (column >= row_.Size()) return std::nullopt;
    return row_.Get(column);
  }

  void Close() override {
    if (done_) return;
    // Read a short remainder so the connection stays usable; give up on a long one.
    auto until = core::Clock::now() + kDrainTimeBudget;
    // The deadline counts when the socket is empty and the budget when it is not. With 100
    // messages left, the loop normally reaches ReadyForQuery and the connection can be reused;
    // with 5000 arriving quickly, it stops after 4096, and Abandon cancels the statement and gives
    // the connection up. Server errors are dropped, as the caller has stopped reading, unless they
    // end the session.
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
        // Noted, not returned at once: reading on to ReadyForQuery keeps the connection usable
        // after the failure.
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
    // busy_ is cleared before the guard goes; a cancellation that slips in before the guard is
    // gone still sets broken_, and Reusable then refuses the connection.
    done_ = true;
    inResult_ = false;
    conn_.busy_ = false;
    guard_.reset();
  }

 private:
  // The connection is left mid-result: stop the statement and never reuse the connection.
  core::Error Abandon(core::Error err) {
    // If Interrupt broke the connection first, the cancel request was its job, and the exchange
    // keeps this from sending another. busy_ stays set, and the guard stays until this object is
    // destroyed.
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
  // True while rows of the current result may still arrive; false with done_ unset means that the
  // rest up to ReadyForQuery is unread.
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
  // Created before the first write, so interruption and busy_ cover the whole exchange. Each error
  // return below comes after the connection was broken or Finish was called; a new one must do the
  // same, or the destructor's Close has to drain or abandon a half-finished exchange.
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
  // Statements with no confirmed close yet are closed ahead of this one in the same write, so they
  // cost no extra round trip.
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
        // Kept until ReadyForQuery instead of returned at once, because the server skips to the
        // Sync after an error and its ReadyForQuery has to be read.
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
  // Must come before the loop that indexes params by argument: two parameters and three arguments
  // would read past the end at params[2]. The statement exists on the server by now, so it is
  // closed and the answer drained before the error is returned.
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
  // Row limit 0 means no limit, so the portal runs to its end. Bind, Execute, Close and Sync leave
  // in one write and cost one round trip.
  protocol::AppendExecute(out_, "", 0);
  protocol::AppendCloseStatement(out_, name);
  protocol::AppendSync(out_);
  // If Execute fails, the server skips the Close that follows, up to the Sync; the name then stays
  // listed and the next Query with arguments closes it.
  unclosedStatements_.push_back(name);  // until its CloseComplete arrives
  if (auto r = Write(out_); !r) return Fail(r.error());
  if (auto r = rows->ReadHead(true); !r) return Fail(r.error());
  return rows;
}

}  // namespace vertica
