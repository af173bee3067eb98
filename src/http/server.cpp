// The server itself: options, listening, accepting (with the connection cap and the spare
// descriptor for when the process runs out), and the stops. The parts it is built from each
// have a file of their own: server_connection (reading requests and running them),
// server_response_writer, server_handler_pool, server_closer, server_disconnect_watcher.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "http/server_closer.h"
#include "http/server_connection.h"
#include "http/server_state.h"
#include "http/server_support.h"

namespace http {

using detail::BusyAnswer;
using detail::Closer;
using detail::Connection;
using detail::ErrnoText;
using detail::kMinIdleBeforeEviction;
using detail::kMinSilenceBeforeEviction;
using detail::Phase;
using detail::SockAddrText;
using detail::SteadyClock;
using detail::tcp;
namespace net = boost::asio;

const core::Error& ErrServerClosed() {
  // Never destroyed: abandoned connection threads may still copy it while the process exits.
  static const core::Error& err = *new core::Error(core::Error::New("http: Server closed"));
  return err;
}

std::uint64_t BodyLimitBytes(std::int64_t maxBodySizeMiB) {
  if (maxBodySizeMiB <= 0) return kDefaultMaxBodyBytes;
  constexpr std::int64_t kMaxMiB = std::int64_t{1} << 40;  // no shift past 64 bits
  return static_cast<std::uint64_t>(std::min(maxBodySizeMiB, kMaxMiB)) << 20;
}

std::uint64_t DefaultBodyBudgetBytes() {
  constexpr std::uint64_t kMax = std::uint64_t{256} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return kMax;
  return std::min(kMax,
                  static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4);
}

std::uint64_t HeaderLimitBytes(std::int64_t maxHeaderSizeMiB) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (maxHeaderSizeMiB <= 0) return kMiB;
  // The parser counts the limit in 32 bits; larger settings are capped there.
  constexpr std::int64_t kMaxMiB = 4095;
  return static_cast<std::uint64_t>(std::min(maxHeaderSizeMiB, kMaxMiB)) * kMiB;
}

namespace {

// The cap for a requested number of connections: never so close to the descriptor limit
// that accepting or the work behind a request runs out of them. The reserve covers what the
// server holds beside its connections (listening socket, event loops, watcher, closer,
// log files: a few dozen) and what each running request may open (a database socket, an
// eventfd, a spill file), at most half the limit. `slack` receives the room left beyond the
// cap, from the reserve, for connections being closed to make room.
std::size_t EffectiveMaxConnections(std::size_t requested, std::size_t handlerThreads,
                                    std::size_t& slack) {
  std::size_t cap = requested == 0 ? kDefaultMaxConnections : requested;
  slack = cap / 4 + 1;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kServerOwn = 64;
    constexpr rlim_t kPerRequest = 3;
    const rlim_t wanted = kServerOwn + kPerRequest * (handlerThreads + kReservedLaneThreads);
    const rlim_t reserve = std::min<rlim_t>(wanted, limit.rlim_cur / 2);
    const rlim_t room = limit.rlim_cur - reserve;
    cap = std::min<std::size_t>(cap, std::max<rlim_t>(room, 1));
    slack = std::min<std::size_t>(slack, std::max<rlim_t>(reserve / 4, 1));
  }
  return cap;
}

}  // namespace

bool Server::State::EvictOneIdleLocked() {
  const auto now = SteadyClock::now();
  Entry* oldest = nullptr;
  SteadyClock::time_point oldestSince;
  for (auto& [id, entry] : conns) {
    if (entry.evicting || entry.conn->SharedPhase() != Phase::kIdle) continue;
    const auto idleSince = entry.conn->IdleSince();
    const auto cutoff =
        now - (entry.conn->ServedAny() ? SteadyClock::duration(kMinIdleBeforeEviction)
                                       : SteadyClock::duration(kMinSilenceBeforeEviction));
    if (idleSince > cutoff || (oldest != nullptr && idleSince >= oldestSince)) continue;
    // Bytes waiting in the socket are a request on its way: that connection is not idle.
    char c;
    if (::recv(entry.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    oldest = &entry;
    oldestSince = idleSince;
  }
  if (oldest == nullptr) return false;
  oldest->evicting = true;
  ++evictingConns;
  net::post(oldest->conn->Executor(), [conn = oldest->conn] { conn->Evict(); });
  return true;
}

void Server::State::Accept() {
  acceptor->async_accept(PickLoop(),
                         [this](const boost::system::error_code& ec, tcp::socket socket) {
                           OnAccepted(ec, std::move(socket));
                         });
}

void Server::State::OnAccepted(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec) {
    if (Stopping() || ec == net::error::operation_aborted) {
      std::lock_guard lock(mutex);
      cv.notify_all();
      return;
    }
    const int err = ec.value();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: answer one waiting connection with the spare, then pause a little
      // for connections to end, as busy servers do.
      NoteDescriptorShortage(err);
      AcceptWithSpareDescriptor();
      auto pause = std::make_shared<net::steady_timer>(*loops[0], std::chrono::milliseconds(10));
      pause->async_wait([this, pause](const boost::system::error_code&) {
        if (!Stopping()) Accept();
      });
      return;
    }
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) return Accept();
    std::lock_guard lock(mutex);
    acceptError = core::Error::New("accept tcp: " + ErrnoText(err));
    cv.notify_all();
    return;
  }
  boost::system::error_code optionEc;
  socket.set_option(tcp::no_delay(true), optionEc);
  socket.non_blocking(true, optionEc);
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  ::getpeername(socket.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLen);
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  ::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&local), &localLen);

  std::shared_ptr<Connection> conn;
  bool refused = false;
  bool lingerRefused = true;
  {
    std::lock_guard lock(mutex);
    if (StoppingLocked()) {
      boost::system::error_code closeEc;
      socket.close(closeEc);
      cv.notify_all();
      return;
    }
    // Refused sockets the closer still holds count with the connections. Connections being
    // closed to make room still hold their descriptor for a moment; the slack (a quarter of
    // the reserve at most) bounds them when connections arrive faster than that.
    const std::size_t held = conns.size() + Closer::Instance().Lingering();
    const bool room =
        held < maxConns + connSlack && (held - evictingConns < maxConns || EvictOneIdleLocked());
    lingerRefused = held < maxConns + connSlack;
    if (room) {
      const std::uint64_t id = nextConnId++;
      const int fd = socket.native_handle();
      conn = std::make_shared<Connection>(shared_from_this(), id, std::move(socket),
                                          SockAddrText(peer), SockAddrText(local));
      conns[id] = Entry{conn, fd, false};
    } else {
      refused = true;
    }
  }
  if (refused) {
    boost::system::error_code releaseEc;
    int fd = socket.release(releaseEc);
    if (!releaseEc && fd >= 0) Closer::Instance().AnswerAndClose(fd, BusyAnswer(), lingerRefused);
    NoteConnectionRefusal(SockAddrText(peer));
  } else {
    net::post(conn->Executor(), [conn] { conn->Start(); });
  }
  Accept();
}

void Server::State::AcceptWithSpareDescriptor() {
  if (spareFd < 0) return;
  ::close(spareFd);
  spareFd = -1;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    // No descriptor to spare for lingering: answer, take what the client sent, close.
    (void)::send(fd, BusyAnswer().data(), BusyAnswer().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char scratch[4096];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    NoteConnectionRefusal(SockAddrText(peer));
  }
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// ---------------------------------------------------------------------------------------

Server::Server(ServerOptions options, ServeFunc handler, const LogPort* log)
    : state_(std::make_shared<State>()) {
  State& st = *state_;
  st.options = std::move(options);
  st.handler = std::move(handler);
  st.log = log ? log : &DiscardLog::Instance();
  st.headerLimit = HeaderLimitBytes(st.options.maxHeaderSizeMiB);
  st.bodyLimit = st.options.maxBodyBytes > 0 ? st.options.maxBodyBytes : kDefaultMaxBodyBytes;
  if (st.options.readTimeoutSeconds > 0) {
    st.readTimeout = std::chrono::seconds(st.options.readTimeoutSeconds);
  }
  st.idleTimeout = st.options.idleTimeout.count() > 0
                       ? SteadyClock::duration(st.options.idleTimeout)
                       : SteadyClock::duration(kDefaultIdleTimeout);
  auto orDefault = [](std::chrono::milliseconds value, SteadyClock::duration fallback) {
    return value.count() > 0 ? SteadyClock::duration(value) : fallback;
  };
  st.headerTimeout = orDefault(st.options.headerTimeout, kDefaultDeadline);
  st.bodyTimeout = orDefault(st.options.bodyTimeout, kDefaultDeadline);
  st.writeTimeout = orDefault(st.options.writeTimeout, kDefaultDeadline);
  const auto handlerWait = orDefault(st.options.handlerWaitTimeout, kDefaultHandlerWait);
  st.pool->Configure(
      st.options.maxHandlerThreads > 0 ? st.options.maxHandlerThreads : kDefaultMaxHandlerThreads,
      static_cast<std::size_t>(st.options.maxQueuedRequests >= 0 ? st.options.maxQueuedRequests
                                                                 : kDefaultQueuedRequests),
      handlerWait);
  st.lanePool->Configure(kReservedLaneThreads, kReservedLaneQueue, handlerWait);
  // Data requests give way to the built-in routes' lane and the event loops when the CPU is
  // full (a thousand loads decoding rows at once), so that a health check keeps its pace.
  st.pool->SetNiceIncrement(kDataHandlerNiceIncrement);
  // One request's body always fits.
  st.budget.SetLimit(std::max(
      st.options.bodyBudgetBytes > 0 ? st.options.bodyBudgetBytes : DefaultBodyBudgetBytes(),
      st.bodyLimit));
  metrics::HttpServerRefusals();  // the family exists before the first refusal
}

Server::~Server() {
  Close();
  auto& st = *state_;
  {
    std::unique_lock lock(st.mutex);
    st.cv.wait(lock, [&] { return st.conns.empty() && !st.serving; });
  }
  st.pool->Stop();
  st.lanePool->Stop();
  st.keepRunning.clear();
  for (auto& loop : st.loops) loop->stop();
  for (auto& thread : st.loopThreads) thread.join();
  st.loopThreads.clear();
  st.acceptor.reset();
  st.loops.clear();  // drops what was still queued on them
  if (st.spareFd >= 0) ::close(st.spareFd);
  st.spareFd = -1;
}

std::string Server::Address() const {
  return state_->options.host + ":" + std::to_string(state_->options.port);
}

std::uint16_t Server::BoundPort() const {
  std::lock_guard lock(state_->mutex);
  return state_->boundPort;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

std::size_t Server::MaxConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxConns;
}

std::size_t Server::HandlerThreads() const { return state_->pool->Threads(); }

std::size_t Server::QueuedRequests() const { return state_->pool->Queued(); }

std::uint64_t Server::BufferedBodyBytes() const { return state_->budget.InUse(); }

core::Error Server::Start(const core::Context& ctx) {
  core::Error err = Listen();
  // Said once the socket is bound, so that the line means the port answers.
  if (!err) state_->log->InfolnWithCtx(ctx, "HTTP server listening on " + Address());
  if (!err) err = Serve(ctx);
  return core::Error::Wrap(err, "HttpServer Start ListenAndServe failed");
}

core::Error Server::Listen() {
  State& st = *state_;
  const ServerOptions& o = st.options;
  std::string prefix = "listen tcp " + Address() + ": ";
  if (o.port > 65535) return core::Error::New(prefix + "address " + Address() + ": invalid port");
  {
    std::lock_guard lock(st.mutex);
    if (st.listening) return core::Error::New(prefix + "already listening");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(o.port);
  int rc = ::getaddrinfo(o.host.empty() ? nullptr : o.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return core::Error::New(prefix + "lookup " + o.host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

  int lastErr = 0;
  const char* lastStep = "socket";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      lastStep = "socket";
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      lastStep = "bind";
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      lastErr = errno;
      lastStep = "listen";
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::lock_guard lock(st.mutex);
    if (st.closed) {
      ::close(fd);
      return ErrServerClosed();
    }
    std::size_t loopCount = o.ioThreads;
    if (loopCount == 0) {
      loopCount = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
    }
    for (std::size_t i = 0; i < loopCount; ++i) {
      st.loops.push_back(std::make_unique<net::io_context>(1));
      st.keepRunning.push_back(net::make_work_guard(*st.loops.back()));
    }
    st.acceptor = std::make_unique<tcp::acceptor>(*st.loops[0]);
    boost::system::error_code ec;
    st.acceptor->assign(ai->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      st.acceptor.reset();
      st.keepRunning.clear();
      st.loops.clear();
      return core::Error::New(prefix + "listen: " + ec.message());
    }
    for (auto& loop : st.loops) {
      st.loopThreads.emplace_back([&io = *loop] { io.run(); });
    }
    st.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    st.listening = true;
    st.maxConns = EffectiveMaxConnections(o.maxConnections, st.pool->MaxThreads(), st.connSlack);
    st.boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return {};
  }
  return core::Error::New(prefix + lastStep + ": " + ErrnoText(lastErr));
}

core::Error Server::Serve(const core::Context& ctx) {
  auto st = state_;
  std::unique_lock lock(st->mutex);
  if (st->closed) return ErrServerClosed();
  if (!st->listening) return core::Error::New("http: Serve called before Listen");
  if (st->serving) return core::Error::New("http: Serve called twice");
  st->serving = true;
  st->base = ctx;
  net::post(*st->loops[0], [st] { st->Accept(); });
  st->cv.wait(lock, [&] { return st->closed || static_cast<bool>(st->acceptError); });
  core::Error err = st->closed ? ErrServerClosed() : st->acceptError;
  // No more accepting either way.
  net::post(*st->loops[0], [st] {
    boost::system::error_code ec;
    if (st->acceptor) st->acceptor->close(ec);
  });
  st->serving = false;
  st->cv.notify_all();
  return err;
}

namespace {

// Stops accepting and asks each connection's loop to stop it, gracefully or at once.
void StopConnectionsLocked(Server::State& st, bool now) {
  st.shuttingDown = true;
  st.closed = true;
  st.stopping = true;
  if (!st.loops.empty()) {
    net::post(*st.loops[0], [&st] {
      boost::system::error_code ec;
      if (st.acceptor) st.acceptor->close(ec);
    });
  }
  for (auto& [id, entry] : st.conns) {
    const Phase phase = entry.conn->SharedPhase();
    if (now && phase == Phase::kHandling) {
      ::shutdown(entry.fd, SHUT_RDWR);  // wakes a handler blocked on the socket
    }
    if (now || phase == Phase::kIdle) {
      net::post(entry.conn->Executor(), [conn = entry.conn, now] {
        if (now) {
          conn->StopNow();
        } else {
          conn->StopWhenIdle();
        }
      });
    }
  }
  st.cv.notify_all();
}

}  // namespace

core::Error Server::Shutdown(const core::Context& ctx) {
  auto st = state_;
  std::stop_callback wake(ctx.StopToken(), [st] {
    { std::lock_guard lock(st->mutex); }
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mutex);
  StopConnectionsLocked(*st, /*now=*/false);
  st->cv.wait(lock, [&] { return (st->conns.empty() && !st->serving) || ctx.Done(); });
  if (st->conns.empty() && !st->serving) return {};
  return ctx.Err();
}

void Server::Close() {
  std::lock_guard lock(state_->mutex);
  StopConnectionsLocked(*state_, /*now=*/true);
}

}  // namespace http
