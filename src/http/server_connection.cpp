#include "http/server_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <ctime>
#include <memory>
#include <span>

#include "core/text.h"
#include "http/server_closer.h"
#include "http/server_disconnect_watcher.h"
#include "http/server_handler_pool.h"
#include "http/server_response_writer.h"
#include "http/server_state.h"
#include "http/server_support.h"

namespace http::detail {

namespace {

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

// Takes the field lines longer than kLargeField out of a head with CRLF line ends; `out`
// receives the rest. False for a field that must not be that long (framing, host,
// expectation) or whose name is not a token.
bool TakeLargeFields(std::string_view head, std::string& out,
                     std::vector<std::pair<std::string, std::string>>& fields) {
  std::string rest;
  rest.reserve(head.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    const std::size_t next = std::min(head.size(), eol + 2);
    if (!first && line.size() > kLargeField) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      for (std::string_view framing :
           {"content-length", "transfer-encoding", "host", "expect", "connection"}) {
        if (core::EqualFoldAscii(name, framing)) return false;
      }
      if (!IsHeaderToken(name) || !IsSafeHeaderValue(value)) return false;
      fields.emplace_back(std::string(name), std::string(value));
    } else {
      rest.append(head.substr(pos, next - pos));
    }
    first = false;
    pos = next;
  }
  out = std::move(rest);
  return true;
}

}  // namespace

Connection::Connection(std::shared_ptr<Server::State> st, std::uint64_t id, tcp::socket socket,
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

SteadyClock::time_point Connection::IdleSince() const {
  return SteadyClock::time_point(SteadyClock::duration(idleSince_.load()));
}

void Connection::Start() {
  // Closed before it started (the server stopped meanwhile): the descriptor is no longer ours.
  if (closed_) return;
  watch_ = DisconnectWatcher::Instance().Watch(Fd());
  WaitForRequest();
}

void Connection::Evict() {
  if (closed_) return;
  if (phase_ == Phase::kIdle && !inRequest_ && in_.empty()) {
    Close();
  } else {
    st_->EvictionAborted(id_);
  }
}

void Connection::StopWhenIdle() {
  if (!closed_ && phase_ == Phase::kIdle) Close();
}

void Connection::StopNow() {
  if (!closed_ && phase_ != Phase::kHandling) Close();
}

void Connection::SetPhase(Phase phase) {
  phase_ = phase;
  sharedPhase_.store(phase);
  if (phase == Phase::kIdle) idleSince_.store(SteadyClock::now().time_since_epoch().count());
}

void Connection::WaitForRequest() {
  ArmTimer(SteadyClock::now() + st_->idleTimeout);
  WaitForBytes();
}

void Connection::WaitForBytes() {
  socket_.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
}

void Connection::ArmTimer(SteadyClock::time_point at) {
  const std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (ec || generation != self->timerGeneration_ || self->closed_) return;
    self->OnTimer();
  });
}

void Connection::DisarmTimer() {
  ++timerGeneration_;
  timer_.cancel();
}

SteadyClock::time_point Connection::ReadDeadline(bool& readTimeout) const {
  // The head from the request's first byte; the body from its last byte received.
  SteadyClock::time_point at =
      InBody() ? lastBodyByte_ + st_->bodyTimeout : requestStart_ + st_->headerTimeout;
  readTimeout = false;
  if (st_->readTimeout && requestStart_ + *st_->readTimeout <= at) {
    at = requestStart_ + *st_->readTimeout;
    readTimeout = true;
  }
  return at;
}

void Connection::ArmReadDeadline() {
  bool readTimeout = false;
  ArmTimer(ReadDeadline(readTimeout));
}

void Connection::OnTimer() {
  switch (phase_) {
    case Phase::kHandling:
      return;  // a running request is never cut by a read limit
    case Phase::kReading: {
      bool readTimeout = false;
      const auto at = ReadDeadline(readTimeout);
      // Body bytes came since the timer was set: it runs on from the last of them.
      if (SteadyClock::now() < at) return ArmTimer(at);
      if (readTimeout) return Close();
      return AnswerAndClose(PlainAnswer(408, "Request Timeout"));
    }
    case Phase::kIdle:     // the idle limit
    case Phase::kWriting:  // the client took no byte of the answer for the write time-out
      return Close();
  }
}

void Connection::OnReadable(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) return Close();
  // One buffer per loop thread: an idle or slow connection keeps only the bytes it sent. It
  // is made at the first read, since a buffer held in place in thread-local storage would be
  // cleared for every thread the process starts (a thousand handler threads: 64 MiB).
  constexpr std::size_t kScratchSize = 64 * 1024;
  thread_local std::unique_ptr<char[]> scratchBuffer;
  if (!scratchBuffer) scratchBuffer = std::make_unique_for_overwrite<char[]>(kScratchSize);
  const std::span<char> scratch(scratchBuffer.get(), kScratchSize);
  std::size_t want = scratch.size();
  const bool inBody = InBody();
  if (inBody) {
    want = st_->budget.TryReserve(want);
    if (want == 0) return WaitForBudget();
  }
  ssize_t n = ::recv(Fd(), scratch.data(), want, 0);
  if (inBody) {
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    st_->budget.Release(want - got);
    budgetHeld_ += got;
    if (got > 0) lastBodyByte_ = SteadyClock::now();
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WaitForBytes();
    return Close();
  }
  if (n == 0) return Close();  // the client left (between requests or in the middle of one)
  in_.append(scratch.data(), static_cast<std::size_t>(n));
  if (!inRequest_ && !BeginRequest()) return Close();
  Advance();
}

void Connection::WaitForBudget() {
  // The body deadline keeps running meanwhile: a client is not kept open by the wait.
  waitingForBudget_ = true;
  std::weak_ptr<Connection> weak = shared_from_this();
  net::any_io_executor executor = Executor();
  st_->budget.Wait([weak, executor] {
    net::post(executor, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_ || !self->waitingForBudget_) return;
      self->waitingForBudget_ = false;
      self->WaitForBytes();
    });
  });
}

void Connection::ReleaseBudget() {
  st_->budget.Release(budgetHeld_);
  budgetHeld_ = 0;
}

void Connection::StartRequestState() {
  inRequest_ = true;
  requestStart_ = SteadyClock::now();
  scanned_ = 0;
  bareLf_ = false;
  parser_.reset();
  path_.clear();
  rawQuery_.clear();
  body_.clear();
  bodyLeft_ = 0;
  chunked_.reset();
  skippedEmptyLine_ = false;
}

bool Connection::BeginRequest() {
  if (st_->Stopping()) return false;
  StartRequestState();
  SetPhase(Phase::kReading);
  ArmReadDeadline();
  return true;
}

void Connection::Advance() {
  std::string answer;
  const ParseStep step = ParseBuffered(answer);
  if (headJustRead_) {
    headJustRead_ = false;
    if (step == ParseStep::kNeedMore) ArmReadDeadline();  // the body's deadline from now on
  }
  switch (step) {
    case ParseStep::kNeedMore:
      return WaitForBytes();
    case ParseStep::kRefused:
      return AnswerAndClose(answer);
    case ParseStep::kComplete:
      return Dispatch();
  }
}

Connection::ParseStep Connection::ParseBuffered(std::string& answer) {
  beast::error_code ec;
  if (!parser_) {
    // One empty line before a request line is ignored (a client's stray CRLF after a body).
    if (!skippedEmptyLine_ && scanned_ == 0 && !in_.empty()) {
      if (in_[0] == '\n') {
        in_.erase(0, 1);
        skippedEmptyLine_ = true;
      } else if (in_[0] == '\r') {
        if (in_.size() < 2) return ParseStep::kNeedMore;
        if (in_[1] == '\n') {
          in_.erase(0, 2);
          skippedEmptyLine_ = true;
        }
      }
      if (in_.empty()) return ParseStep::kNeedMore;
    }
    // The head ends at the first empty line; lines may end in CRLF or a bare LF.
    std::size_t end = std::string::npos;
    for (std::size_t i = scanned_; i < in_.size(); ++i) {
      if (in_[i] != '\n') continue;
      if (i == 0 || in_[i - 1] != '\r') bareLf_ = true;
      if ((i >= 1 && in_[i - 1] == '\n') || (i >= 2 && in_[i - 1] == '\r' && in_[i - 2] == '\n')) {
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
    // The parser's field store takes fields of up to 64 KiB; longer ones (a large cookie or
    // token) are taken out here and added to the request as they are.
    largeFields_.clear();
    if (head.size() > kLargeField) {
      if (!TakeLargeFields(head, normalized, largeFields_)) {
        answer = PlainAnswer(431, "Request Header Fields Too Large");
        return ParseStep::kRefused;
      }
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
    if (msg.count(bhttp::field::host) > 1) {
      answer = PlainAnswer(400, "Bad Request: more than one Host header");
      return ParseStep::kRefused;
    }
    if (!ParseTarget(std::string_view(msg.target().data(), msg.target().size()), path_,
                     rawQuery_)) {
      answer = PlainAnswer(400, "Bad Request");
      return ParseStep::kRefused;
    }
    // An HTTP/1.0 client's expectation is ignored: it cannot read the interim answer.
    const auto expect = msg[bhttp::field::expect];
    if (!parser_->is_done() && msg.version() == 11 &&
        core::EqualFoldAscii(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      // Nothing else is in the send buffer now: it goes out whole or the client is gone.
      ssize_t sent = ::send(Fd(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent != static_cast<ssize_t>(kContinue.size())) return ParseStep::kRefused;
    }
    if (parser_->chunked()) {
      chunked_.emplace(st_->bodyLimit);
    } else {
      bodyLeft_ = parser_->content_length().value_or(0);
    }
    // Body bytes that came with the head are held like any other.
    const std::size_t early = static_cast<std::size_t>(
        chunked_ ? in_.size() : std::min<std::uint64_t>(bodyLeft_, in_.size()));
    st_->budget.ForceReserve(early);
    budgetHeld_ += early;
    lastBodyByte_ = SteadyClock::now();
    headJustRead_ = true;
  }
  return ReadBody(answer);
}

Connection::ParseStep Connection::ReadBody(std::string& answer) {
  if (chunked_) {
    switch (chunked_->Feed(in_, body_)) {
      case ChunkedBody::Step::kDone:
        return ParseStep::kComplete;
      case ChunkedBody::Step::kNeedMore:
        return ParseStep::kNeedMore;
      case ChunkedBody::Step::kTooLarge:
        answer = PlainAnswer(413, "Request Entity Too Large");
        return ParseStep::kRefused;
      case ChunkedBody::Step::kBad:
        answer = PlainAnswer(400, "Bad Request");
        return ParseStep::kRefused;
    }
  }
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, in_.size()));
  if (take > 0) {
    if (body_.empty() && take == in_.size()) {
      body_.swap(in_);  // the usual case: the body is all that is buffered
    } else {
      AppendBodyBytes(body_, std::string_view(in_).substr(0, take), body_.size() + bodyLeft_);
      in_.erase(0, take);
    }
    bodyLeft_ -= take;
  }
  // A body that stops part way keeps only what it sent: not also a read's worth of room in the
  // buffer its bytes passed through (a few thousand such bodies would hold that many reads).
  if (bodyLeft_ > 0 && in_.empty() && in_.capacity() > kKeptReadRoom) std::string().swap(in_);
  return bodyLeft_ == 0 ? ParseStep::kComplete : ParseStep::kNeedMore;
}

Connection::ParseStep Connection::ParseError(const beast::error_code& ec, std::string& answer) {
  if (ec == bhttp::error::header_limit) {
    answer = PlainAnswer(431, "Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    answer = PlainAnswer(413, "Request Entity Too Large");
  } else {
    answer = PlainAnswer(400, "Bad Request");
  }
  return ParseStep::kRefused;
}

std::shared_ptr<Request> Connection::TakeRequest(bool& keepAlive) {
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
  for (auto& [name, value] : largeFields_) req->headers.Add(std::move(name), std::move(value));
  largeFields_.clear();
  req->host = std::string(msg[bhttp::field::host]);
  if (auto len = parser_->content_length()) req->contentLength = static_cast<std::int64_t>(*len);
  req->body = std::move(body_);
  body_.clear();
  chunked_.reset();
  keepAlive = msg.keep_alive();
  parser_.reset();
  // A large head or body may have grown the buffer; an idle connection keeps little.
  if (in_.empty() && in_.capacity() > kMaxUnparsedBytes) std::string().swap(in_);
  path_.clear();
  rawQuery_.clear();
  inRequest_ = false;
  return req;
}

bool Connection::IsLaneRequest() const {
  return st_->options.reservedLane && st_->options.reservedLane(path_);
}

void Connection::Dispatch() {
  DisarmTimer();
  lane_ = IsLaneRequest();
  bool keepAlive = false;
  auto req = TakeRequest(keepAlive);
  SetPhase(Phase::kHandling);
  Detach();
  auto self = shared_from_this();
  HandlerPool& pool = lane_ ? *st_->lanePool : *st_->pool;
  const bool queued = pool.Submit([self, req, keepAlive] { self->RunRequests(req, keepAlive); },
                                  // Waited too long for a thread: refused like a full queue.
                                  [self] {
                                    net::post(self->Executor(), [self] {
                                      self->st_->NoteHandlerRefusal(self->remote_);
                                      self->SetPhase(Phase::kReading);
                                      self->AnswerAndClose(BusyAnswer());
                                    });
                                  });
  if (!queued) {
    st_->NoteHandlerRefusal(remote_);
    AnswerAndClose(BusyAnswer());
  }
}

void Connection::RunRequests(std::shared_ptr<Request> req, bool keepAlive) {
  HandlerPool& pool = lane_ ? *st_->lanePool : *st_->pool;
  while (true) {
    std::string unsent;
    const bool reusable = RunOne(*req, keepAlive, unsent);
    if (!unsent.empty()) {
      // The client has not taken the whole answer: the loop writes the rest.
      return HandBack(InlineStep::kWriteRest, std::move(unsent), reusable && !st_->Stopping());
    }
    if (!reusable || st_->Stopping()) return HandBack(InlineStep::kClosed, {});
    // Others waiting for a thread go first.
    if (pool.Starved()) return HandBack(InlineStep::kHandBack, {});
    std::string answer;
    InlineStep step = ReadNextInline(req, keepAlive, answer);
    if (step != InlineStep::kRequest) return HandBack(step, std::move(answer));
  }
}

bool Connection::RunOne(Request& req, bool keepAlive, std::string& unsent) {
  // The request is off the wait: its body no longer counts against the budget.
  ReleaseBudget();
  (lane_ ? *st_->lanePool : *st_->pool).Busy();
  servedAny_.store(true);
  keepAlive = keepAlive && !st_->Stopping();
  auto [reqCtx, cancelReq] = core::Context::WithCancel(st_->base);
  ConnWriter writer(Fd(), req, keepAlive, cancelReq, local_,
                    ConnWriter::Options{st_->writeTimeout, /*wholeOnly=*/lane_});
  bool handlerFailed = false;
  DisconnectWatcher::Instance().SetRunning(watch_, cancelReq);
  try {
    st_->handler(req, writer, reqCtx);
  } catch (...) {
    // The router's recovery stage answers handler faults; this only guards the server.
    handlerFailed = true;
  }
  DisconnectWatcher::Instance().SetRunning(watch_, {});
  (lane_ ? *st_->lanePool : *st_->pool).Finishing();
  if (handlerFailed) writer.Abort();  // a 500, or a cut if part of the answer went out
  if (st_->Stopping()) writer.CloseAfter();
  // A stream whose request ended, or whose handler failed or gave it up, is cut, never ended.
  if (reqCtx.Done() || writer.Aborted()) writer.CutIfStreaming();
  const bool reusable = writer.Finish();
  unsent = writer.TakeUnsent();
  cancelReq();
  return reusable;
}

Connection::InlineStep Connection::ReadNextInline(std::shared_ptr<Request>& req, bool& keepAlive,
                                                  std::string& answer) {
  HandlerPool& pool = lane_ ? *st_->lanePool : *st_->pool;
  const auto until = SteadyClock::now() + kHandlerLinger;
  while (true) {
    if (!in_.empty()) {
      if (!inRequest_) StartRequestState();
      switch (ParseBuffered(answer)) {
        case ParseStep::kComplete:
          // A request for the other lane goes through the loop to a thread of its own.
          if (IsLaneRequest() != lane_) return InlineStep::kHandBack;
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
    if (now >= until || pool.Starved()) return InlineStep::kHandBack;
    // Without the pool's eventfd, wake up now and then to look whether others wait.
    const int starvedFd = pool.StarvedFd();
    const auto left =
        starvedFd >= 0 ? until - now : std::min<SteadyClock::duration>(until - now, kLingerSlice);
    timespec wait{
        0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())};
    pollfd p[2] = {{Fd(), POLLIN, 0}, {starvedFd, POLLIN, 0}};
    int r = ::ppoll(p, starvedFd >= 0 ? 2 : 1, &wait, nullptr);
    if (r < 0 && errno != EINTR) return InlineStep::kClosed;
    if (r <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[16 * 1024];
    std::size_t want = sizeof buf;
    const bool inBody = InBody();
    if (inBody) {
      want = st_->budget.TryReserve(want);
      if (want == 0) return InlineStep::kHandBack;  // the loop waits for the budget
    }
    ssize_t n = ::recv(Fd(), buf, want, 0);
    if (inBody) {
      const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
      st_->budget.Release(want - got);
      budgetHeld_ += got;
      if (got > 0) lastBodyByte_ = SteadyClock::now();
    }
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return InlineStep::kClosed;
    }
  }
}

void Connection::HandBack(InlineStep step, std::string answer, bool reusable) {
  net::post(Executor(),
            [self = shared_from_this(), step, answer = std::move(answer), reusable]() mutable {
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
                case InlineStep::kWriteRest:
                  if (self->closed_) return;
                  if (!self->Attach()) return self->Close();
                  self->unsent_ = std::move(answer);
                  self->unsentPos_ = 0;
                  self->closeAfterUnsent_ = !reusable;
                  self->SetPhase(Phase::kWriting);
                  self->ArmTimer(SteadyClock::now() + self->st_->writeTimeout);
                  return self->WriteRest();
              }
            });
}

void Connection::WriteRest() {
  if (closed_) return;
  while (unsentPos_ < unsent_.size()) {
    ssize_t n = ::send(Fd(), unsent_.data() + unsentPos_, unsent_.size() - unsentPos_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      unsentPos_ += static_cast<std::size_t>(n);
      // The client takes bytes: the write time-out starts again.
      ArmTimer(SteadyClock::now() + st_->writeTimeout);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                           if (ec) return self->Close();
                           self->WriteRest();
                         });
      return;
    }
    return Close();
  }
  std::string().swap(unsent_);
  unsentPos_ = 0;
  if (closeAfterUnsent_) return Close();
  Resume();
}

void Connection::Detach() {
  boost::system::error_code ec;
  (void)socket_.release(ec);  // the descriptor stays open, now ours alone
}

bool Connection::Attach() {
  if (socket_.is_open()) return true;
  boost::system::error_code ec;
  socket_.assign(protocol_, fd_, ec);
  if (!ec) socket_.non_blocking(true, ec);
  return !ec;
}

void Connection::Resume() {
  if (closed_) return;
  if (!Attach()) return Close();
  if (inRequest_) {
    SetPhase(Phase::kReading);
    headJustRead_ = false;
    ArmReadDeadline();
    return Advance();
  }
  SetPhase(Phase::kIdle);
  if (st_->Stopping()) return Close();
  if (in_.empty()) return WaitForRequest();
  if (!BeginRequest()) return Close();
  Advance();
}

void Connection::AnswerAndClose(std::string_view answer) {
  if (closed_) return;
  closed_ = true;
  DisarmTimer();
  ReleaseBudget();
  DisconnectWatcher::Instance().Unwatch(Fd(), watch_);
  // Off the server's books before the closer may close the descriptor: a concurrent stop
  // must never shut down a descriptor that has since been reused.
  st_->RemoveConn(id_);
  boost::system::error_code ec;
  if (socket_.is_open()) (void)socket_.release(ec);
  if (!ec) {
    Closer::Instance().AnswerAndClose(fd_, answer);
  } else {
    socket_.close(ec);
  }
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  DisarmTimer();
  ReleaseBudget();
  DisconnectWatcher::Instance().Unwatch(Fd(), watch_);
  st_->RemoveConn(id_);  // before the close, as above
  if (socket_.is_open()) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  } else {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

}  // namespace http::detail
