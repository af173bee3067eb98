#include "http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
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
#include <vector>

#include "core/text.h"
#include "metrics/server_metrics.h"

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

std::uint64_t BodyLimitBytes(std::int64_t maxBodySizeMiB) {
  if (maxBodySizeMiB <= 0) return kDefaultMaxBodyBytes;
  constexpr std::int64_t kMaxMiB = std::int64_t{1} << 40;  // no shift past 64 bits
  return static_cast<std::uint64_t>(std::min(maxBodySizeMiB, kMaxMiB)) << 20;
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

// Sends everything on a socket that may be non-blocking: when the send buffer is full the
// calling thread waits for room (handler threads block; a shut-down socket ends the wait).
bool SendAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno != EINTR) {
          err = errno;
          return false;
        }
        continue;
      }
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

// Sends a last answer on a connection and closes it. Closing a socket whose request has not
// been read makes the kernel reset the connection, and the reset can overtake the answer at
// the client; so the answer is sent, the sending side shut, and the client's bytes drained for
// a short time until it closes too. One thread for the whole process, a bounded number of
// sockets at a time (beyond it a socket is drained once and closed).
class Closer {
 public:
  static Closer& Instance() {
    static Closer* closer = new Closer();  // lives for the process
    return *closer;
  }

  // Takes over `fd`. Nothing else is in its send buffer: a short answer goes out whole.
  void AnswerAndClose(int fd, std::string_view answer) {
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    if (epoll_ < 0 || lingering_.size() >= kMaxLingering) {
      char scratch[4096];
      while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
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

  Closer() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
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
    // A handler may ask for the connection to close, or to have keep-alive said out loud
    // (streams whose clients look for it); any other Connection value is the server's.
    std::string_view connection = headers_.Get("Connection");
    if (core::EqualFoldAscii(connection, "close")) keepAlive_ = false;
    const bool sayKeepAlive = http10_ || core::EqualFoldAscii(connection, "keep-alive");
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
    } else if (sayKeepAlive) {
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

// ---------------------------------------------------------------------------------------

namespace {

using tcp = net::ip::tcp;

// Where a connection is: waiting for the first byte of a request (after one, or since it
// opened), reading a request, or handing it to a handler thread that owns the socket.
enum class Phase { kIdle, kReading, kHandling };

// Connections idle for less than this are never closed to make room. After an answer, a
// moment: clients of kept-alive connections expect them to close at any time between
// requests. Before a first request, much longer: a client that has just connected is about to
// send it, and closing it then would lose that request without an answer.
constexpr std::chrono::milliseconds kMinIdleBeforeEviction{100};
constexpr std::chrono::seconds kMinSilenceBeforeEviction{10};
// Bytes a connection may buffer beyond what the parser could take (a chunk-size line).
constexpr std::size_t kMaxUnparsedBytes = 64 * 1024;

// A bounded set of threads that run whole requests. Threads start on demand and end after a
// moment without work; requests beyond the threads wait in a bounded queue.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  using Job = std::function<void()>;

  HandlerPool() : starvedFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~HandlerPool() {
    if (starvedFd_ >= 0) ::close(starvedFd_);
  }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Configure(std::size_t maxThreads, std::size_t maxQueued) {
    std::lock_guard lock(mutex_);
    maxThreads_ = std::max<std::size_t>(maxThreads, 1);
    maxQueued_ = maxQueued;
  }

  // False when every thread is busy, no more may start, and the queue is full.
  bool Submit(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      UpdateStarved();
      wake_.notify_one();
      return true;
    }
    if (threads_ < maxThreads_) {
      try {
        // The thread keeps the pool alive until its last step.
        std::thread([self = shared_from_this()] { self->Work(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had now: the queue may still take it.
        if (jobs_.size() >= maxQueued_) return false;
        jobs_.push_back(std::move(job));
        UpdateStarved();
        return true;
      }
      ++threads_;
      jobs_.push_back(std::move(job));
      UpdateStarved();
      return true;
    }
    // A thread that lingers on its connection takes the next job within a moment.
    if (jobs_.size() >= maxQueued_ + lingering_.load()) return false;
    jobs_.push_back(std::move(job));
    UpdateStarved();
    return true;
  }

  // A thread waits a moment on its connection for the next request (see Starved).
  void BeginLinger() { ++lingering_; }
  void EndLinger() { --lingering_; }

  std::size_t Threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // True when requests wait and no thread can start for them (read without the lock: a
  // hint).
  bool Starved() const { return starved_.load(std::memory_order_relaxed); }
  // Readable while Starved() holds: a thread lingering on its connection polls it beside the
  // socket, so that it waits without waking up to look and still gives way at once.
  int StarvedFd() const { return starvedFd_; }
  std::size_t MaxThreads() const {
    std::lock_guard lock(mutex_);
    return maxThreads_;
  }
  std::size_t MaxQueued() const {
    std::lock_guard lock(mutex_);
    return maxQueued_;
  }

  // Runs what is queued, then waits for every thread to end.
  void Stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
  }

 private:
  // Short: a quiet service goes back to its few threads soon; starting one costs little.
  static constexpr std::chrono::seconds kIdleThreadLife{2};

  void Work() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = wake_.wait_for(lock, kIdleThreadLife,
                                   [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        UpdateStarved();
        if (!woke) break;
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      UpdateStarved();
      lock.unlock();
      job();
      job = nullptr;  // its captures end before the count says the thread is free
      lock.lock();
    }
    --threads_;
    UpdateStarved();
    ended_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> jobs_;
  std::size_t maxThreads_ = kDefaultMaxHandlerThreads;
  std::size_t maxQueued_ = static_cast<std::size_t>(kDefaultQueuedRequests);
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::atomic<bool> starved_{false};
  std::atomic<std::size_t> lingering_{0};
  const int starvedFd_;  // an eventfd, -1 when none could be made

  // Called with the lock held.
  void UpdateStarved() {
    const bool starved = threads_ >= maxThreads_ && jobs_.size() > idle_;
    if (starved == starved_.load(std::memory_order_relaxed)) return;
    starved_.store(starved, std::memory_order_relaxed);
    if (starvedFd_ < 0) return;
    if (starved) {
      const std::uint64_t one = 1;
      (void)::write(starvedFd_, &one, sizeof one);
    } else {
      std::uint64_t count = 0;
      (void)::read(starvedFd_, &count, sizeof count);
    }
  }
};

// A complete short answer for requests that never reach a handler; the connection closes
// after it.
std::string PlainAnswer(int status, std::string_view text, bool retryAfter = false) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  if (retryAfter) out += "Retry-After: 1\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

const std::string& BusyAnswer() {
  static const std::string& answer = *new std::string(PlainAnswer(503, "Service Unavailable", true));
  return answer;
}

// A request head with bare LF line ends, written with CRLF for the parser.
std::string WithCrlfLineEnds(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
    out.push_back(head[i]);
  }
  return out;
}

}  // namespace

class Connection;

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions options;
  ServeFunc handler;
  const LogPort* log;
  std::uint64_t headerLimit = 0;
  std::uint64_t bodyLimit = 0;
  std::optional<SteadyClock::duration> readTimeout;
  SteadyClock::duration idleTimeout{};

  // One event loop per I/O thread; a connection lives on one of them for its whole life.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::vector<std::thread> loopThreads;
  std::atomic<std::size_t> nextLoop{0};
  std::unique_ptr<tcp::acceptor> acceptor;  // on loops[0]
  // Held so that one descriptor is free to accept and answer a connection when the process
  // has run out of them.
  int spareFd = -1;
  std::shared_ptr<HandlerPool> pool = std::make_shared<HandlerPool>();

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::uint16_t boundPort = 0;
  bool listening = false;
  bool closed = false;        // no more accepting; Serve returns ErrServerClosed
  bool shuttingDown = false;  // connections close once idle
  bool serving = false;
  std::atomic<bool> stopping{false};  // shuttingDown || closed
  core::Error acceptError;
  core::Context base = core::Context::Background();

  struct Entry {
    std::shared_ptr<Connection> conn;
    int fd = -1;
    bool evicting = false;
  };
  std::unordered_map<std::uint64_t, Entry> conns;
  std::uint64_t nextConnId = 1;
  std::size_t evictingConns = 0;
  std::size_t maxConns = kDefaultMaxConnections;

  // Refusals are logged at most once a second per reason, with the count since the last line.
  struct RefusalLog {
    SteadyClock::time_point last;
    std::uint64_t unlogged = 0;
  };
  RefusalLog connectionRefusals;
  RefusalLog handlerRefusals;

  net::io_context& PickLoop() { return *loops[nextLoop++ % loops.size()]; }

  bool StoppingLocked() const { return shuttingDown || closed; }
  // Read on every request, so without the lock.
  bool Stopping() const { return stopping.load(); }

  void RemoveConn(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (it->second.evicting) --evictingConns;
      conns.erase(it);
    }
    cv.notify_all();
  }
  void EvictionAborted(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = conns.find(id);
    if (it != conns.end() && it->second.evicting) {
      it->second.evicting = false;
      --evictingConns;
    }
  }

  // Picks the connection idle the longest (with no request bytes waiting) and asks its loop
  // to close it; false when there is none.
  bool EvictOneIdleLocked();

  // Counts a refusal and returns the log line to write, if a second has passed since the last.
  std::string NoteRefusalLocked(RefusalLog& log, std::string_view reason, const std::string& what,
                                const std::string& peer) {
    if (auto* counter = metrics::HttpServerRefusals()->WithLabelValues({reason})) counter->Inc();
    ++log.unlogged;
    auto now = SteadyClock::now();
    if (log.last != SteadyClock::time_point{} && now - log.last < std::chrono::seconds(1)) {
      return {};
    }
    std::string line = what + std::to_string(log.unlogged) + " " +
                       (reason == metrics::kRefusalHandlerLimit ? "request(s)" : "connection(s)") +
                       ", the last from " + peer;
    log.unlogged = 0;
    log.last = now;
    return line;
  }
  void NoteConnectionRefusal(const std::string& peer) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      line = NoteRefusalLocked(connectionRefusals, metrics::kRefusalConnectionLimit,
                               "HTTP server at its limit of " + std::to_string(maxConns) +
                                   " open connections, none idle: answered 503 to ",
                               peer);
    }
    if (!line.empty()) log->ErrorlnWithCtx(base, line);
  }
  void NoteHandlerRefusal(const std::string& peer) {
    std::string line;
    {
      std::lock_guard lock(mutex);
      line = NoteRefusalLocked(handlerRefusals, metrics::kRefusalHandlerLimit,
                               "HTTP server at its limit of " + std::to_string(pool->MaxThreads()) +
                                   " running and " + std::to_string(pool->MaxQueued()) +
                                   " waiting requests: answered 503 to ",
                               peer);
    }
    if (!line.empty()) log->ErrorlnWithCtx(base, line);
  }

  void Accept();
  void OnAccepted(const boost::system::error_code& ec, tcp::socket socket);
  void AcceptWithSpareDescriptor();
};

// One client connection. Its loop reads and parses; a handler thread takes over the socket
// while a request runs and gives it back when the answer is complete.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, std::uint64_t id, tcp::socket socket,
             std::string remote, std::string local)
      : st_(std::move(st)),
        id_(id),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(socket_.get_executor()),
        remote_(std::move(remote)),
        local_(std::move(local)) {
    boost::system::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    if (!ec) protocol_ = endpoint.protocol();
    idleSince_.store(SteadyClock::now().time_since_epoch().count());
  }

  net::any_io_executor Executor() { return socket_.get_executor(); }
  int Fd() const { return fd_; }
  // For the server's bookkeeping, from any thread.
  Phase SharedPhase() const { return sharedPhase_.load(); }
  // Whether the connection has answered a request yet.
  bool ServedAny() const { return servedAny_.load(); }
  SteadyClock::time_point IdleSince() const {
    return SteadyClock::time_point(SteadyClock::duration(idleSince_.load()));
  }

  // The calls below run on the connection's loop.
  void Start() {
    watch_ = DisconnectWatcher::Instance().Watch(Fd());
    WaitForRequest();
  }
  // Closes the connection if it is still idle with nothing received.
  void Evict() {
    if (closed_) return;
    if (phase_ == Phase::kIdle && !inRequest_ && in_.empty()) {
      Close();
    } else {
      st_->EvictionAborted(id_);
    }
  }
  // Graceful stop: an idle connection closes; a request being read or run completes first.
  void StopWhenIdle() {
    if (!closed_ && phase_ == Phase::kIdle) Close();
  }
  // Immediate stop; a running handler's socket was already shut down, it ends on its own.
  void StopNow() {
    if (!closed_ && phase_ != Phase::kHandling) Close();
  }

 private:
  enum class ParseStep { kNeedMore, kComplete, kRefused };
  enum class InlineStep { kRequest, kHandBack, kRefused, kClosed };

  // How long a handler thread that has just answered waits for the connection's next
  // request before giving the connection back to its loop. Clients that send requests back
  // to back then cost one thread wake-up per request, not three; a client that waits costs
  // the thread no longer than this.
  static constexpr std::chrono::microseconds kHandlerLinger{2000};
  // How often a lingering thread looks whether a request waits for a thread.
  static constexpr std::chrono::microseconds kLingerSlice{200};

  void SetPhase(Phase phase) {
    phase_ = phase;
    sharedPhase_.store(phase);
    if (phase == Phase::kIdle) idleSince_.store(SteadyClock::now().time_since_epoch().count());
  }

  void WaitForRequest() {
    ArmTimer(SteadyClock::now() + st_->idleTimeout);
    WaitForBytes();
  }

  void WaitForBytes() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         self->OnReadable(ec);
                       });
  }

  void ArmTimer(SteadyClock::time_point at) {
    const std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->timerGeneration_ || self->closed_) return;
      // The idle limit, or the read time-out of a request: either way the connection ends.
      if (self->phase_ != Phase::kHandling) self->Close();
    });
  }
  void DisarmTimer() {
    ++timerGeneration_;
    timer_.cancel();
  }
  void ArmReadDeadline() {
    if (st_->readTimeout) {
      ArmTimer(requestStart_ + *st_->readTimeout);
    } else {
      DisarmTimer();
    }
  }

  void OnReadable(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) return Close();
    // One buffer per loop thread: an idle or slow connection keeps only the bytes it sent.
    thread_local std::array<char, 64 * 1024> scratch;
    ssize_t n = ::recv(Fd(), scratch.data(), scratch.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WaitForBytes();
      return Close();
    }
    if (n == 0) return Close();  // the client left (between requests or in the middle of one)
    in_.append(scratch.data(), static_cast<std::size_t>(n));
    if (!inRequest_ && !BeginRequest()) return Close();
    Advance();
  }

  // The first bytes of a request are here: its read time-out starts.
  void StartRequestState() {
    inRequest_ = true;
    requestStart_ = SteadyClock::now();
    scanned_ = 0;
    bareLf_ = false;
    parser_.reset();
    path_.clear();
    rawQuery_.clear();
  }

  bool BeginRequest() {
    if (st_->Stopping()) return false;
    StartRequestState();
    SetPhase(Phase::kReading);
    ArmReadDeadline();
    return true;
  }

  void Advance() {
    std::string answer;
    switch (ParseBuffered(answer)) {
      case ParseStep::kNeedMore:
        return WaitForBytes();
      case ParseStep::kRefused:
        return AnswerAndClose(answer);
      case ParseStep::kComplete:
        return Dispatch();
    }
  }

  // Moves the request on with the bytes received: head, then body. On kRefused, `answer`
  // holds what to send before closing (empty: just close). Runs on whichever thread owns the
  // connection; it makes no call on the loop's objects.
  ParseStep ParseBuffered(std::string& answer) {
    beast::error_code ec;
    if (!parser_) {
      // The head ends at the first empty line; lines may end in CRLF or a bare LF.
      std::size_t end = std::string::npos;
      for (std::size_t i = scanned_; i < in_.size(); ++i) {
        if (in_[i] != '\n') continue;
        if (i == 0 || in_[i - 1] != '\r') bareLf_ = true;
        if ((i >= 1 && in_[i - 1] == '\n') ||
            (i >= 2 && in_[i - 1] == '\r' && in_[i - 2] == '\n')) {
          end = i + 1;
          break;
        }
      }
      if (end == std::string::npos) {
        scanned_ = in_.size();
        if (in_.size() >= st_->headerLimit) {
          answer = PlainAnswer(431, "Request Header Fields Too Large");
          return ParseStep::kRefused;
        }
        return ParseStep::kNeedMore;
      }
      if (end > st_->headerLimit) {
        answer = PlainAnswer(431, "Request Header Fields Too Large");
        return ParseStep::kRefused;
      }
      parser_.emplace();
      parser_->header_limit(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * st_->headerLimit, UINT32_MAX)));
      parser_->body_limit(st_->bodyLimit);
      parser_->eager(true);
      std::string normalized;
      std::string_view head(in_.data(), end);
      if (bareLf_) {
        normalized = WithCrlfLineEnds(head);
        head = normalized;
      }
      try {
        parser_->put(net::buffer(head.data(), head.size()), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;  // the header store refuses single fields above 64 KiB
      } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
      }
      in_.erase(0, end);
      if (!ec && !parser_->is_header_done()) ec = bhttp::error::bad_value;
      if (ec) return ParseError(ec, answer);
      const auto& msg = parser_->get();
      if (!FramingIsSound(*parser_)) {
        answer = PlainAnswer(400, "Bad Request");
        return ParseStep::kRefused;
      }
      if (msg.version() != 10 && msg.version() != 11) {
        answer = PlainAnswer(505, "HTTP Version Not Supported");
        return ParseStep::kRefused;
      }
      if (msg.version() == 11 && !msg.count(bhttp::field::host)) {
        answer = PlainAnswer(400, "Bad Request: missing required Host header");
        return ParseStep::kRefused;
      }
      if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), path_,
                       rawQuery_)) {
        answer = PlainAnswer(400, "Bad Request");
        return ParseStep::kRefused;
      }
      if (!parser_->is_done() && msg[bhttp::field::expect] == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // Nothing else is in the send buffer now: it goes out whole or the client is gone.
        ssize_t sent = ::send(Fd(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(kContinue.size())) return ParseStep::kRefused;
      }
    }
    while (!parser_->is_done() && !in_.empty()) {
      std::size_t used = 0;
      try {
        used = parser_->put(net::buffer(in_.data(), in_.size()), ec);
      } catch (const std::exception&) {
        ec = bhttp::error::bad_value;
      }
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) return ParseError(ec, answer);
      in_.erase(0, used);
      if (used == 0) break;
    }
    if (parser_->is_done()) return ParseStep::kComplete;
    if (in_.size() > kMaxUnparsedBytes) {
      answer = PlainAnswer(400, "Bad Request");
      return ParseStep::kRefused;
    }
    return ParseStep::kNeedMore;
  }

  static ParseStep ParseError(const beast::error_code& ec, std::string& answer) {
    if (ec == bhttp::error::header_limit) {
      answer = PlainAnswer(431, "Request Header Fields Too Large");
    } else if (ec == bhttp::error::body_limit) {
      answer = PlainAnswer(413, "Request Entity Too Large");
    } else {
      answer = PlainAnswer(400, "Bad Request");
    }
    return ParseStep::kRefused;
  }

  // The parsed request, handed over whole; the connection is ready for the next one.
  std::shared_ptr<Request> TakeRequest(bool& keepAlive) {
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->path = std::move(path_);
    req->rawQuery = std::move(rawQuery_);
    req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->remoteAddr = remote_;
    for (const auto& field : msg) {
      req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req->host = std::string(msg[bhttp::field::host]);
    if (auto len = parser_->content_length()) req->contentLength = static_cast<std::int64_t>(*len);
    req->body = std::move(msg.body());
    keepAlive = msg.keep_alive();
    parser_.reset();
    // A large head or body may have grown the buffer; an idle connection keeps little.
    if (in_.empty() && in_.capacity() > kMaxUnparsedBytes) std::string().swap(in_);
    path_.clear();
    rawQuery_.clear();
    inRequest_ = false;
    return req;
  }

  // The whole request is here: a handler thread takes it, or it is answered 503.
  void Dispatch() {
    DisarmTimer();
    bool keepAlive = false;
    auto req = TakeRequest(keepAlive);
    SetPhase(Phase::kHandling);
    Detach();
    auto self = shared_from_this();
    if (!st_->pool->Submit([self, req, keepAlive] { self->RunRequests(req, keepAlive); })) {
      st_->NoteHandlerRefusal(remote_);
      AnswerAndClose(BusyAnswer());
    }
  }

  // On a handler thread, which owns the connection until it gives it back to the loop:
  // the request, and the ones that follow it closely on the same connection.
  void RunRequests(std::shared_ptr<Request> req, bool keepAlive) {
    while (true) {
      if (!RunOne(*req, keepAlive) || st_->Stopping()) return HandBack(InlineStep::kClosed, {});
      // Others waiting for a thread go first.
      if (st_->pool->Starved()) return HandBack(InlineStep::kHandBack, {});
      std::string answer;
      InlineStep step = ReadNextInline(req, keepAlive, answer);
      if (step != InlineStep::kRequest) return HandBack(step, std::move(answer));
    }
  }

  // Runs one request; true when the connection can serve another.
  bool RunOne(Request& req, bool keepAlive) {
    servedAny_.store(true);
    keepAlive = keepAlive && !st_->Stopping();
    auto [reqCtx, cancelReq] = core::Context::WithCancel(st_->base);
    ConnWriter writer(Fd(), req, keepAlive, cancelReq, local_);
    bool handlerFailed = false;
    DisconnectWatcher::Instance().SetRunning(watch_, cancelReq);
    try {
      st_->handler(req, writer, reqCtx);
    } catch (...) {
      // The router's recovery stage answers handler faults; this only guards the server.
      handlerFailed = true;
    }
    DisconnectWatcher::Instance().SetRunning(watch_, {});
    if (handlerFailed) {
      writer.CloseAfter();
      if (!writer.Written()) {
        writer.WriteHeader(500);
        writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)writer.Write("500 Internal Server Error");
      }
    }
    if (st_->Stopping()) writer.CloseAfter();
    if (reqCtx.Done()) writer.CutIfStreaming();
    const bool reusable = writer.Finish();
    cancelReq();
    return reusable;
  }

  // Waits a moment on the handler thread for the next whole request.
  InlineStep ReadNextInline(std::shared_ptr<Request>& req, bool& keepAlive, std::string& answer) {
    const auto until = SteadyClock::now() + kHandlerLinger;
    st_->pool->BeginLinger();
    struct EndLinger {
      HandlerPool& pool;
      ~EndLinger() { pool.EndLinger(); }
    } endLinger{*st_->pool};
    while (true) {
      if (!in_.empty()) {
        if (!inRequest_) StartRequestState();
        switch (ParseBuffered(answer)) {
          case ParseStep::kComplete:
            req = TakeRequest(keepAlive);
            return InlineStep::kRequest;
          case ParseStep::kRefused:
            return InlineStep::kRefused;
          case ParseStep::kNeedMore:
            break;
        }
      }
      const auto now = SteadyClock::now();
      // A request that waits for a thread goes first.
      if (now >= until || st_->pool->Starved()) return InlineStep::kHandBack;
      // Without the pool's eventfd, wake up now and then to look whether others wait.
      const int starvedFd = st_->pool->StarvedFd();
      const auto left = starvedFd >= 0 ? until - now
                                       : std::min<SteadyClock::duration>(until - now, kLingerSlice);
      timespec wait{0, static_cast<long>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())};
      pollfd p[2] = {{Fd(), POLLIN, 0}, {starvedFd, POLLIN, 0}};
      int r = ::ppoll(p, starvedFd >= 0 ? 2 : 1, &wait, nullptr);
      if (r < 0 && errno != EINTR) return InlineStep::kClosed;
      if (r <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[16 * 1024];
      ssize_t n = ::recv(Fd(), buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return InlineStep::kClosed;
      }
    }
  }

  // Gives the connection back to its loop: to wait for or go on reading the next request,
  // to answer a refused one, or to close.
  void HandBack(InlineStep step, std::string answer) {
    net::post(Executor(), [self = shared_from_this(), step, answer = std::move(answer)] {
      switch (step) {
        case InlineStep::kHandBack:
        case InlineStep::kRequest:
          return self->Resume();
        case InlineStep::kRefused:
          self->SetPhase(Phase::kReading);
          return self->AnswerAndClose(answer);
        case InlineStep::kClosed:
          self->SetPhase(Phase::kIdle);
          return self->Close();
      }
    });
  }

  // The loop stops watching the socket while a handler thread owns it: otherwise each
  // request that the handler thread reads itself would also wake the loop for nothing.
  void Detach() {
    boost::system::error_code ec;
    (void)socket_.release(ec);  // the descriptor stays open, now ours alone
  }
  bool Attach() {
    if (socket_.is_open()) return true;
    boost::system::error_code ec;
    socket_.assign(protocol_, fd_, ec);
    if (!ec) socket_.non_blocking(true, ec);
    return !ec;
  }

  // Back on the loop after a request: the next one may be partly or wholly buffered.
  void Resume() {
    if (closed_) return;
    if (!Attach()) return Close();
    if (inRequest_) {
      SetPhase(Phase::kReading);
      ArmReadDeadline();
      return Advance();
    }
    SetPhase(Phase::kIdle);
    if (st_->Stopping()) return Close();
    if (in_.empty()) return WaitForRequest();
    if (!BeginRequest()) return Close();
    Advance();
  }

  // Hands the socket to the closer, which sends the answer, lets the client read it and
  // then closes.
  void AnswerAndClose(std::string_view answer) {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    DisconnectWatcher::Instance().Unwatch(Fd(), watch_);
    boost::system::error_code ec;
    if (socket_.is_open()) (void)socket_.release(ec);
    if (!ec) {
      Closer::Instance().AnswerAndClose(fd_, answer);
    } else {
      socket_.close(ec);
    }
    st_->RemoveConn(id_);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    DisconnectWatcher::Instance().Unwatch(Fd(), watch_);
    if (socket_.is_open()) {
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    } else {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    st_->RemoveConn(id_);
  }

  std::shared_ptr<Server::State> st_;
  const std::uint64_t id_;
  tcp::socket socket_;
  const int fd_;
  tcp protocol_ = tcp::v4();
  net::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  const std::string remote_;
  const std::string local_;
  std::uint64_t watch_ = 0;

  // Owned by the loop, or by the handler thread while it runs the connection's requests.
  Phase phase_ = Phase::kIdle;
  std::atomic<Phase> sharedPhase_{Phase::kIdle};
  std::atomic<bool> servedAny_{false};
  std::atomic<SteadyClock::rep> idleSince_{0};
  bool closed_ = false;
  // Received and not yet parsed.
  std::string in_;
  // The request being read: when its first byte came, how far the search for the end of its
  // head got, whether a bare LF was seen, and the parser once the head is complete.
  bool inRequest_ = false;
  SteadyClock::time_point requestStart_;
  std::size_t scanned_ = 0;
  bool bareLf_ = false;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string path_;
  std::string rawQuery_;
};

bool Server::State::EvictOneIdleLocked() {
  const auto now = SteadyClock::now();
  Entry* oldest = nullptr;
  SteadyClock::time_point oldestSince;
  for (auto& [id, entry] : conns) {
    if (entry.evicting || entry.conn->SharedPhase() != Phase::kIdle) continue;
    const auto idleSince = entry.conn->IdleSince();
    const auto cutoff = now - (entry.conn->ServedAny()
                                   ? SteadyClock::duration(kMinIdleBeforeEviction)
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
  acceptor->async_accept(PickLoop(), [this](const boost::system::error_code& ec,
                                            tcp::socket socket) { OnAccepted(ec, std::move(socket)); });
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
  {
    std::lock_guard lock(mutex);
    if (StoppingLocked()) {
      boost::system::error_code closeEc;
      socket.close(closeEc);
      cv.notify_all();
      return;
    }
    // Connections being closed to make room still hold their descriptor for a moment; a
    // quarter of the cap on top (at least one) bounds them when connections arrive faster
    // than that.
    const bool room = conns.size() < maxConns + maxConns / 4 + 1 &&
                      (conns.size() - evictingConns < maxConns || EvictOneIdleLocked());
    if (room) {
      const std::uint64_t id = nextConnId++;
      const int fd = socket.native_handle();
      conn = std::make_shared<Connection>(shared_from_this(), id, std::move(socket), SockAddrText(peer),
                                          SockAddrText(local));
      conns[id] = Entry{conn, fd, false};
    } else {
      refused = true;
    }
  }
  if (refused) {
    boost::system::error_code releaseEc;
    int fd = socket.release(releaseEc);
    if (!releaseEc && fd >= 0) Closer::Instance().AnswerAndClose(fd, BusyAnswer());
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
  st.idleTimeout = st.options.idleTimeout.count() > 0 ? SteadyClock::duration(st.options.idleTimeout)
                                                      : SteadyClock::duration(kDefaultIdleTimeout);
  st.pool->Configure(st.options.maxHandlerThreads > 0 ? st.options.maxHandlerThreads
                                                     : kDefaultMaxHandlerThreads,
                    static_cast<std::size_t>(st.options.maxQueuedRequests >= 0
                                                 ? st.options.maxQueuedRequests
                                                 : kDefaultQueuedRequests));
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

core::Error Server::Start(const core::Context& ctx) {
  state_->log->InfolnWithCtx(ctx, "HTTP server listening on " + Address());
  core::Error err = Listen();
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
    st.maxConns = EffectiveMaxConnections(o.maxConnections);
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
