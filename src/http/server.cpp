#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/text.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

const core::Error& ErrServerClosed() {
  // Never destroyed: abandoned connection threads may still copy it while the process exits.
  static const core::Error& err = *new core::Error(core::Error::New("http: Server closed"));
  return err;
}

std::uint64_t HeaderLimitBytes(std::int64_t maxHeaderSizeMiB) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (maxHeaderSizeMiB <= 0) return kMiB;
  // The parser counts the limit in 32 bits; larger settings are capped there.
  constexpr std::int64_t kMaxMiB = 4095;
  return static_cast<std::uint64_t>(std::min(maxHeaderSizeMiB, kMaxMiB)) * kMiB;
}

namespace {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Network errors read in lower case ("broken pipe", "connection reset by peer").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SockAddrText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {0};
  std::uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

// The Date header value, formatted once per second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

// A header field name: one or more token characters.
bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool SendAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A blocking socket with an optional deadline, shaped as a synchronous read stream for the
// HTTP parser. Blocking reads are interrupted by shutting the socket down from another thread.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetDeadline(std::optional<SteadyClock::time_point> at) { deadline_ = at; }

  // Waits until data can be read, the peer closes, or `timeout` passes (none = forever).
  // Returns false on time-out.
  bool WaitReadable(std::optional<SteadyClock::duration> timeout) {
    while (true) {
      int ms = -1;
      if (timeout) {
        ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count());
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    net::mutable_buffer target;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() > 0) {
        target = b;
        break;
      }
    }
    if (target.size() == 0) return 0;
    while (true) {
      if (deadline_) {
        auto left = *deadline_ - SteadyClock::now();
        if (left <= SteadyClock::duration::zero() || !WaitReadable(left)) {
          ec = beast::error::timeout;
          return 0;
        }
      }
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  int fd_;
  std::optional<SteadyClock::time_point> deadline_;
};

// Reads until the buffer holds a whole request head, through its blank line. The head may
// take `limit` bytes at most, counted the same however its bytes arrive.
void ReadHead(SocketStream& stream, beast::flat_buffer& buffer, std::uint64_t limit,
              beast::error_code& ec) {
  std::size_t scanned = 0;
  while (true) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t end = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (end != std::string_view::npos) {
      if (end + 4 > limit) ec = bhttp::error::header_limit;
      return;
    }
    if (data.size() >= limit) {
      ec = bhttp::error::header_limit;
      return;
    }
    scanned = data.size();
    std::size_t n = stream.read_some(buffer.prepare(64 * 1024), ec);
    if (ec) return;
    buffer.commit(n);
  }
}

// Transfer-Encoding is either absent or exactly one "chunked": any other coding, a repeated
// chunked, or one next to Content-Length leaves the body's end in doubt, and a peer that
// reads it differently would take body bytes for the next request.
bool FramingIsSound(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& msg = parser.get();
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return true;
  if (msg.version() < 11 || msg.count(bhttp::field::content_length) > 0) return false;
  int codings = 0;
  for (auto it = first; it != last; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      if (!coding.empty()) {
        if (!core::EqualFoldAscii(coding, "chunked")) return false;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings == 1;
}

}  // namespace

namespace {

// Cancels the context of a running request as soon as its client disconnects, so that work
// done for a client that has left (a query, a stream producer) stops at once. One thread
// for the whole process waits on the sockets of running requests for a hang-up; it never
// reads, so bytes of a pipelined request do not count.
class DisconnectWatcher {
 public:
  static DisconnectWatcher& Instance() {
    static DisconnectWatcher* watcher = new DisconnectWatcher();  // lives for the process
    return *watcher;
  }

  // Registers a connection's socket; returns an id for the calls below, 0 when the socket
  // cannot be watched. A hang-up is reported once (the connection ends after it anyway).
  std::uint64_t Watch(int fd) {
    if (epoll_ < 0) return 0;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = nextId_++;
      cancels_.emplace(id, core::CancelFunc());
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors are always reported
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mutex_);
      cancels_.erase(id);
      return 0;
    }
    return id;
  }

  // What to cancel while a request runs on the connection; empty between requests.
  void SetRunning(std::uint64_t id, core::CancelFunc cancel) {
    if (id == 0) return;
    std::lock_guard lock(mutex_);
    auto it = cancels_.find(id);
    if (it != cancels_.end()) it->second = std::move(cancel);
  }

  // Must run before the socket is closed.
  void Unwatch(int fd, std::uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    cancels_.erase(id);
  }

 private:
  DisconnectWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        core::CancelFunc cancel;
        {
          std::lock_guard lock(mutex_);
          auto it = cancels_.find(events[i].data.u64);
          if (it == cancels_.end()) continue;  // the connection ended meanwhile
          cancel = it->second;
        }
        if (cancel) cancel();  // nothing runs between requests: the read sees the end
      }
    }
  }

  int epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, core::CancelFunc> cancels_;
  std::uint64_t nextId_ = 1;
};

// Answers connections beyond the cap with 503 and closes them. Closing a socket whose request
// has not been read makes the kernel reset the connection, and the reset can overtake the
// answer at the client; so the answer is sent, the sending side shut, and the client's bytes
// drained for a short time until it closes too. One thread for the whole process, a bounded
// number of sockets at a time (beyond it a socket is closed at once).
class Refuser {
 public:
  static Refuser& Instance() {
    static Refuser* refuser = new Refuser();  // lives for the process
    return *refuser;
  }

  void Refuse(int fd) {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nRetry-After: 1\r\nContent-Length: 23\r\n\r\n"
        "503 Service Unavailable";
    // A new socket's send buffer is empty: the answer goes out whole without blocking.
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    if (epoll_ < 0 || lingering_.size() >= kMaxLingering) {
      ::close(fd);
      return;
    }
    std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return;
    }
    lingering_.emplace(id, fd);
    order_.push_back({SteadyClock::now() + kLinger, id});
  }

 private:
  static constexpr std::size_t kMaxLingering = 1024;
  static constexpr std::chrono::milliseconds kLinger{2000};

  Refuser() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ >= 0) std::thread([this] { Loop(); }).detach();
  }

  void CloseLocked(std::uint64_t id) {
    auto it = lingering_.find(id);
    if (it == lingering_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second, nullptr);
    ::close(it->second);
    lingering_.erase(it);
  }

  void Loop() {
    epoll_event events[64];
    char scratch[4096];
    while (true) {
      int waitMs = 200;
      {
        std::lock_guard lock(mutex_);
        auto now = SteadyClock::now();
        while (!order_.empty() && order_.front().first <= now) {
          CloseLocked(order_.front().second);
          order_.pop_front();
        }
        if (!order_.empty()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              order_.front().first - now);
          waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 200));
        }
      }
      int n = ::epoll_wait(epoll_, events, 64, waitMs);
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto it = lingering_.find(events[i].data.u64);
        if (it == lingering_.end()) continue;
        ssize_t got;
        while ((got = ::recv(it->second, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        bool drained = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (!drained) CloseLocked(events[i].data.u64);  // the client closed or failed
      }
    }
  }

  int epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, int> lingering_;
  // Close times in the order the sockets came (one fixed linger, so also in time order).
  std::deque<std::pair<SteadyClock::time_point, std::uint64_t>> order_;
  std::uint64_t nextId_ = 1;
};

// The cap for a requested number of connections: never so close to the descriptor limit
// that accepting (or the work behind a request: database sockets, files) runs out of them.
std::size_t EffectiveMaxConnections(std::size_t requested) {
  std::size_t cap = requested == 0 ? kDefaultMaxConnections : requested;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    constexpr rlim_t kReserved = 128;
    rlim_t room = limit.rlim_cur > 2 * kReserved ? limit.rlim_cur - kReserved : limit.rlim_cur / 2;
    cap = std::min<std::size_t>(cap, std::max<rlim_t>(room, 1));
  }
  return cap;
}

}  // namespace

// ---------------------------------------------------------------------------------------

struct Server::State {
  ServerOptions options;
  ServeFunc handler;
  const LogPort* log;

  mutable std::mutex mutex;
  std::condition_variable cv;
  int listenFd = -1;
  std::uint16_t boundPort = 0;
  bool closed = false;        // no more accepting; Serve returns ErrServerClosed
  bool shuttingDown = false;  // connections close once idle
  bool serving = false;

  struct Conn {
    int fd = -1;
    bool idle = true;
    bool evicted = false;  // closed to make room; its thread is on its way out
    SteadyClock::time_point idleSince;
  };
  std::unordered_map<std::uint64_t, Conn> conns;
  std::uint64_t nextConnId = 1;
  std::size_t maxConns = kDefaultMaxConnections;
  std::size_t evictedConns = 0;
  // Refusals are logged at most once a second, with the count since the last line.
  SteadyClock::time_point lastRefusalLog;
  std::uint64_t refusalsUnlogged = 0;

  // Marks the connection active unless the server is stopping or closed it to make room.
  // Returns false to close.
  bool BeginRequest(std::uint64_t id) {
    std::lock_guard lock(mutex);
    Conn& conn = conns[id];
    if (shuttingDown || closed || conn.evicted) return false;
    conn.idle = false;
    return true;
  }
  bool EndRequest(std::uint64_t id) {
    std::lock_guard lock(mutex);
    Conn& conn = conns[id];
    conn.idle = true;
    conn.idleSince = SteadyClock::now();
    return !(shuttingDown || closed || conn.evicted);
  }
  // Closes the connection idle the longest to make room for a new one; false when every
  // connection is in a request.
  bool EvictOldestIdleLocked() {
    Conn* oldest = nullptr;
    for (auto& [connId, conn] : conns) {
      if (!conn.idle || conn.evicted || conn.fd < 0) continue;
      if (oldest == nullptr || conn.idleSince < oldest->idleSince) oldest = &conn;
    }
    if (oldest == nullptr) return false;
    oldest->evicted = true;
    ++evictedConns;
    ::shutdown(oldest->fd, SHUT_RDWR);  // wakes its thread, which closes it
    return true;
  }
  bool Stopping() const {
    std::lock_guard lock(mutex);
    return shuttingDown || closed;
  }
  void CloseConn(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (it->second.fd >= 0) ::close(it->second.fd);
      if (it->second.evicted) --evictedConns;
      conns.erase(it);
    }
    cv.notify_all();
  }

  void ServeConnection(std::uint64_t id, int fd, std::string remote, std::string local,
                       core::Context base);
};

namespace {

// The response writer of one request on a connection. Small responses are sent whole with a
// Content-Length; a Flush, or a body that grows past kStreamThreshold, switches to chunked
// transfer (or, for HTTP/1.0 clients, to a body that ends with the connection).
class ConnWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kStreamThreshold = 64 * 1024;

  ConnWriter(int fd, const Request& req, bool keepAlive, core::CancelFunc cancelRequest,
             std::string local)
      : fd_(fd),
        http10_(req.proto == "HTTP/1.0"),
        head_(req.method == "HEAD"),
        keepAlive_(keepAlive),
        cancelRequest_(std::move(cancelRequest)),
        local_(std::move(local)),
        remote_(req.remoteAddr) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status > 0 && size_ == kNotWritten) status_ = status;
  }
  void WriteHeaderNow() override {
    if (size_ == kNotWritten) size_ = 0;
  }
  core::Result<std::size_t> Write(std::string_view data) override {
    if (error_) return core::Fail(error_);
    WriteHeaderNow();
    size_ += static_cast<std::int64_t>(data.size());
    if (!BodyAllowed()) return data.size();
    if (data.size() >= kStreamThreshold) {
      // A large piece goes out as it is, without a copy through the buffer.
      if (core::Error err = Flush()) return core::Fail(err);
      SendBodyPiece(data);
      if (error_) return core::Fail(error_);
      return data.size();
    }
    body_.append(data);
    if (body_.size() >= kStreamThreshold) {
      if (core::Error err = Flush()) return core::Fail(err);
    }
    return data.size();
  }
  core::Result<std::size_t> WriteString(std::string_view data) override { return Write(data); }

  core::Error Flush() override {
    if (error_) return error_;
    WriteHeaderNow();
    std::string out;
    if (!headerSent_) {
      StartStreaming();
      AppendHeader(out, std::nullopt);
    }
    AppendBodyPiece(out);
    Send(out);
    return error_;
  }

  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }
  bool Written() const override { return size_ != kNotWritten; }

  bool ClientGone() override {
    if (!error_ && PeerClosed()) {
      error_ = core::Error::New("client connection closed");
    }
    if (error_ && cancelRequest_) cancelRequest_();
    return static_cast<bool>(error_);
  }

  // Completes the response. Returns true when the connection can serve another request.
  bool Finish() {
    if (error_) return false;
    std::string out;
    if (!headerSent_) {
      AppendHeader(out, BodyAllowed() ? body_.size() : 0);
      if (BodyAllowed()) out.append(body_);
      body_.clear();
    } else {
      AppendBodyPiece(out);
      if (mode_ == Mode::kChunked) out.append("0\r\n\r\n");
    }
    Send(out);
    if (mode_ == Mode::kUntilClose) return false;
    if (mode_ == Mode::kDeclaredLength && declaredLength_ != static_cast<std::uint64_t>(sent_)) {
      return false;  // the body did not match its declared length: framing is lost
    }
    return !error_ && keepAlive_;
  }

  // Forces "Connection: close" on a response not yet sent.
  void CloseAfter() { keepAlive_ = false; }

  // For a request that ended (client gone, service stopping) while its answer was being
  // streamed: the connection is cut instead of ending the body properly, so that a client
  // never takes the part it received for the whole answer.
  bool CutIfStreaming() {
    if (!headerSent_ || mode_ == Mode::kWhole) return false;
    if (!error_) error_ = core::Error::New("the request ended while its answer was streamed");
    return true;
  }

 private:
  enum class Mode { kWhole, kChunked, kDeclaredLength, kUntilClose };

  bool BodyAllowed() const {
    return !head_ && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
  }

  void StartStreaming() {
    std::string_view declared = headers_.Get("Content-Length");
    std::uint64_t length = 0;
    if (!declared.empty() &&
        std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
            std::errc()) {
      mode_ = Mode::kDeclaredLength;
      declaredLength_ = length;
    } else if (!BodyAllowed()) {
      mode_ = Mode::kDeclaredLength;
      declaredLength_ = 0;
    } else if (http10_) {
      mode_ = Mode::kUntilClose;
      keepAlive_ = false;
    } else {
      mode_ = Mode::kChunked;
    }
  }

  // `wholeLength` set: the complete body is known; otherwise the mode decides the framing.
  void AppendHeader(std::string& out, std::optional<std::size_t> wholeLength) {
    out.reserve(256 + (wholeLength ? *wholeLength : 0));
    out.append("HTTP/1.1 ");
    out.append(std::to_string(status_));
    out.push_back(' ');
    std::string_view reason = StatusText(status_);
    out.append(reason.empty() ? std::string_view("status code") : reason);
    out.append("\r\n");
    bool hasDate = false, hasType = false;
    for (const auto& f : headers_.All()) {
      // Framing headers are the server's business.
      if (core::EqualFoldAscii(f.name, "Transfer-Encoding")) continue;
      if (core::EqualFoldAscii(f.name, "Connection")) continue;
      if (wholeLength && core::EqualFoldAscii(f.name, "Content-Length")) continue;
      // A field that could end the header early or add lines of its own is never sent.
      if (!IsHeaderToken(f.name) || !IsSafeHeaderValue(f.value)) continue;
      if (core::EqualFoldAscii(f.name, "Date")) hasDate = true;
      if (core::EqualFoldAscii(f.name, "Content-Type")) hasType = true;
      out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (!hasType && wholeLength && *wholeLength > 0) {
      out.append("Content-Type: text/plain; charset=utf-8\r\n");
    }
    if (!hasDate) out.append("Date: ").append(HttpDate()).append("\r\n");
    if (wholeLength) {
      if (BodyAllowed() || head_) {
        out.append("Content-Length: ").append(std::to_string(*wholeLength)).append("\r\n");
      }
    } else if (mode_ == Mode::kChunked) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
    if (!keepAlive_) {
      out.append("Connection: close\r\n");
    } else if (http10_) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    headerSent_ = true;
  }

  void AppendBodyPiece(std::string& out) {
    if (body_.empty()) return;
    if (mode_ == Mode::kChunked) {
      char len[32];
      int n = std::snprintf(len, sizeof len, "%zx\r\n", body_.size());
      out.append(len, static_cast<std::size_t>(n));
      out.append(body_);
      out.append("\r\n");
    } else {
      out.append(body_);
    }
    sent_ += static_cast<std::int64_t>(body_.size());
    body_.clear();
  }

  // One piece of the body sent straight from the caller's bytes, framed for the mode.
  void SendBodyPiece(std::string_view data) {
    if (mode_ == Mode::kChunked) {
      char len[32];
      int n = std::snprintf(len, sizeof len, "%zx\r\n", data.size());
      Send(std::string_view(len, static_cast<std::size_t>(n)));
      Send(data);
      Send("\r\n");
    } else {
      Send(data);
    }
    sent_ += static_cast<std::int64_t>(data.size());
  }

  void Send(std::string_view out) {
    if (out.empty() || error_) return;
    int err = 0;
    if (!SendAll(fd_, out, err)) {
      error_ =
          core::Error::New("write tcp " + local_ + "->" + remote_ + ": write: " + ErrnoText(err));
      if (cancelRequest_) cancelRequest_();
    }
  }

  // A zero-time poll, then a one-byte peek: end of stream or an error means the peer is gone.
  // Bytes of a pipelined request mean it is still there.
  bool PeerClosed() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }

  int fd_;
  bool http10_;
  bool head_;
  bool keepAlive_;
  core::CancelFunc cancelRequest_;
  std::string local_;
  std::string remote_;

  Headers headers_;
  int status_ = 200;
  std::int64_t size_ = kNotWritten;
  bool headerSent_ = false;
  Mode mode_ = Mode::kWhole;
  std::uint64_t declaredLength_ = 0;
  std::int64_t sent_ = 0;
  std::string body_;
  core::Error error_;
};

// A short plain-text answer for requests that never reach a handler; the connection closes.
void SendPlainAndClose(int fd, int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  int err = 0;
  SendAll(fd, out, err);
}

// Splits the request target into decoded path and raw query. Absolute-form targets
// ("http://host/path") are accepted as well.
bool ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rawPath = RawTargetPath(target);
  if (rawPath.empty()) return false;
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) rawQuery = std::string(target.substr(q + 1));
  auto decoded = PercentDecode(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

}  // namespace

void Server::State::ServeConnection(std::uint64_t id, int fd, std::string remote, std::string local,
                                    core::Context base) {
  auto [connCtx, cancelConn] = core::Context::WithCancel(base);
  const std::uint64_t watch = DisconnectWatcher::Instance().Watch(fd);
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  const std::uint64_t headerLimit = HeaderLimitBytes(options.maxHeaderSizeMiB);
  std::optional<SteadyClock::duration> readTimeout;
  if (options.readTimeoutSeconds > 0)
    readTimeout = std::chrono::seconds(options.readTimeoutSeconds);
  SteadyClock::duration idleTimeout = options.idleTimeout.count() > 0
                                          ? SteadyClock::duration(options.idleTimeout)
                                          : SteadyClock::duration(kDefaultIdleTimeout);
  if (readTimeout) idleTimeout = std::min(idleTimeout, *readTimeout);

  while (true) {
    // Idle: wait for the first bytes of the next request (one read, no separate wait).
    if (buffer.size() == 0) {
      stream.SetDeadline(SteadyClock::now() + idleTimeout);
      beast::error_code idleEc;
      std::size_t n = stream.read_some(buffer.prepare(16 * 1024), idleEc);
      if (idleEc) break;
      buffer.commit(n);
    }
    if (!BeginRequest(id)) break;
    if (readTimeout) stream.SetDeadline(SteadyClock::now() + *readTimeout);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(headerLimit, UINT32_MAX)));
    parser.body_limit(options.maxBodyBytes);
    parser.eager(true);

    beast::error_code ec;
    try {
      ReadHead(stream, buffer, headerLimit, ec);
      if (!ec) bhttp::read_header(stream, buffer, parser, ec);
      if (!ec && !FramingIsSound(parser)) ec = bhttp::error::bad_transfer_encoding;
      if (!ec && parser.get()[bhttp::field::expect] == "100-continue" && !parser.is_done()) {
        int err = 0;
        SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", err);
      }
      if (!ec && !parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // The header store refuses single fields above 64 KiB.
      ec = bhttp::error::header_limit;
    } catch (const std::exception&) {
      ec = bhttp::error::bad_value;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        SendPlainAndClose(fd, 431, "Request Header Fields Too Large");
      } else if (ec == bhttp::error::body_limit) {
        SendPlainAndClose(fd, 413, "Request Entity Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        SendPlainAndClose(fd, 400, "Bad Request");
      }
      // Time-outs, resets and a peer that went away mid-request: just close.
      break;
    }
    stream.SetDeadline(std::nullopt);

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remoteAddr = remote;
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.host = std::string(msg[bhttp::field::host]);
    if (auto len = parser.content_length()) req.contentLength = static_cast<std::int64_t>(*len);
    if (!ParseTarget(req.target, req.path, req.rawQuery)) {
      SendPlainAndClose(fd, 400, "Bad Request");
      break;
    }
    if (msg.version() == 11 && !msg.count(bhttp::field::host)) {
      SendPlainAndClose(fd, 400, "Bad Request: missing required Host header");
      break;
    }
    if (msg.version() != 10 && msg.version() != 11) {
      SendPlainAndClose(fd, 505, "HTTP Version Not Supported");
      break;
    }
    req.body = std::move(msg.body());
    bool keepAlive = msg.keep_alive() && !Stopping();

    auto [reqCtx, cancelReq] = core::Context::WithCancel(connCtx);
    ConnWriter writer(fd, req, keepAlive, cancelReq, local);
    bool handlerFailed = false;
    DisconnectWatcher::Instance().SetRunning(watch, cancelReq);
    try {
      handler(req, writer, reqCtx);
    } catch (...) {
      // The router's recovery stage answers handler faults; this only guards the server.
      handlerFailed = true;
    }
    DisconnectWatcher::Instance().SetRunning(watch, {});
    if (handlerFailed) {
      writer.CloseAfter();
      if (!writer.Written()) {
        writer.WriteHeader(500);
        writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)writer.Write("500 Internal Server Error");
      }
    }
    if (Stopping()) writer.CloseAfter();
    if (reqCtx.Done()) writer.CutIfStreaming();
    bool reusable = writer.Finish();
    cancelReq();
    if (!reusable || !EndRequest(id)) break;
  }
  DisconnectWatcher::Instance().Unwatch(fd, watch);
  cancelConn();
  ::shutdown(fd, SHUT_RDWR);
  CloseConn(id);
}

// ---------------------------------------------------------------------------------------

Server::Server(ServerOptions options, ServeFunc handler, const LogPort* log)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->handler = std::move(handler);
  state_->log = log ? log : &DiscardLog::Instance();
}

Server::~Server() {
  Close();
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->conns.empty() && !state_->serving; });
  if (state_->listenFd >= 0) {
    ::close(state_->listenFd);
    state_->listenFd = -1;
  }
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

core::Error Server::Start(const core::Context& ctx) {
  state_->log->InfolnWithCtx(ctx, "HTTP server listening on " + Address());
  core::Error err = Listen();
  if (!err) err = Serve(ctx);
  return core::Error::Wrap(err, "HttpServer Start ListenAndServe failed");
}

core::Error Server::Listen() {
  const ServerOptions& o = state_->options;
  std::string prefix = "listen tcp " + Address() + ": ";
  if (o.port > 65535) return core::Error::New(prefix + "address " + Address() + ": invalid port");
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
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      ::close(fd);
      return ErrServerClosed();
    }
    state_->listenFd = fd;
    state_->maxConns = EffectiveMaxConnections(o.maxConnections);
    state_->boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return {};
  }
  return core::Error::New(prefix + lastStep + ": " + ErrnoText(lastErr));
}

core::Error Server::Serve(const core::Context& ctx) {
  auto st = state_;
  int listenFd;
  {
    std::lock_guard lock(st->mutex);
    if (st->closed) return ErrServerClosed();
    if (st->listenFd < 0) return core::Error::New("http: Serve called before Listen");
    listenFd = st->listenFd;
    st->serving = true;
  }
  auto stopServing = [&](core::Error err) {
    std::lock_guard lock(st->mutex);
    st->serving = false;
    if (st->listenFd >= 0) {
      ::close(st->listenFd);
      st->listenFd = -1;
    }
    st->cv.notify_all();
    return err;
  };

  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (st->Stopping()) return stopServing(ErrServerClosed());
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: free an idle connection's, or wait a little for connections to
        // close, as busy servers do.
        {
          std::lock_guard lock(st->mutex);
          st->EvictOldestIdleLocked();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return stopServing(core::Error::New("accept tcp: " + ErrnoText(err)));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);

    std::uint64_t id = 0;
    std::string refusalLog;
    {
      std::lock_guard lock(st->mutex);
      if (st->closed) {
        ::close(fd);
        continue;  // the next accept fails and ends the loop
      }
      // Connections closed to make room still hold a thread for a moment; a quarter of the
      // cap on top bounds them when connections arrive faster than those threads end.
      const std::size_t live = st->conns.size() - st->evictedConns;
      const bool room = st->conns.size() < st->maxConns + st->maxConns / 4 &&
                        (live < st->maxConns || st->EvictOldestIdleLocked());
      if (room) {
        id = st->nextConnId++;
        st->conns[id] = State::Conn{fd, true, false, SteadyClock::now()};
      } else {
        ++st->refusalsUnlogged;
        auto now = SteadyClock::now();
        if (now - st->lastRefusalLog >= std::chrono::seconds(1)) {
          refusalLog = "HTTP server at its limit of " + std::to_string(st->maxConns) +
                       " open connections, all in a request: answered 503 to " +
                       std::to_string(st->refusalsUnlogged) + " connection(s), the last from " +
                       SockAddrText(peer);
          st->refusalsUnlogged = 0;
          st->lastRefusalLog = now;
        }
      }
    }
    if (id == 0) {
      Refuser::Instance().Refuse(fd);
      if (!refusalLog.empty()) st->log->ErrorlnWithCtx(ctx, refusalLog);
      continue;
    }
    try {
      std::thread([st, id, fd, remote = SockAddrText(peer), localText = SockAddrText(local), ctx] {
        st->ServeConnection(id, fd, remote, localText, ctx);
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: refuse it rather than fail the server.
      st->CloseConn(id);
    }
  }
}

core::Error Server::Shutdown(const core::Context& ctx) {
  auto st = state_;
  std::stop_callback wake(ctx.StopToken(), [st] {
    { std::lock_guard lock(st->mutex); }
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mutex);
  st->shuttingDown = true;
  st->closed = true;
  if (st->listenFd >= 0) ::shutdown(st->listenFd, SHUT_RDWR);
  for (auto& [id, conn] : st->conns) {
    if (conn.idle && conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }
  st->cv.wait(lock, [&] { return (st->conns.empty() && !st->serving) || ctx.Done(); });
  if (st->conns.empty() && !st->serving) return {};
  return ctx.Err();
}

void Server::Close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->shuttingDown = true;
  if (state_->listenFd >= 0) ::shutdown(state_->listenFd, SHUT_RDWR);
  for (auto& [id, conn] : state_->conns) {
    if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }
}

}  // namespace http
