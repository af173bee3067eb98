/*
 * Builds one answer and puts it on the client's socket. Body bytes gather in a buffer; if they
 * stay below the streaming threshold and nobody flushes, Finish sends head and body together with
 * an exact length. Otherwise Flush sends the head first, which fixes the framing, and the body
 * follows in pieces. The first error is kept and stops all later sending, and the result of Finish
 * says whether the connection can serve another request.
 */
#include "http/server_response_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/text.h"
#include "http/server_support.h"

namespace http::detail {

// The status can change until the first Write or Flush moves size_ off kNotWritten; later calls,
// and values of zero or below, are ignored.
void ConnWriter::WriteHeader(int status) {
  if (status > 0 && size_ == kNotWritten) status_ = status;
}

void ConnWriter::WriteHeaderNow() {
  if (size_ == kNotWritten) size_ = 0;
}

core::Result<std::size_t> ConnWriter::Write(std::string_view data) {
  if (error_) return core::Fail(error_);
  WriteHeaderNow();
  // Counted even when the body is then dropped, since Finish needs the total to declare a HEAD
  // answer's length.
  size_ += static_cast<std::int64_t>(data.size());
  if (!BodyAllowed()) return data.size();
  if (!options_.wholeOnly && data.size() >= kStreamThreshold) {
    // A large piece goes out as it is, without a copy through the buffer.
    if (core::Error err = Flush()) return core::Fail(err);
    // Flush has just sent the head and the bytes buffered earlier, so this piece keeps its place
    // in the body.
    SendBodyPiece(data);
    if (error_) return core::Fail(error_);
    return data.size();
  }
  body_.append(data);
  if (!options_.wholeOnly && body_.size() >= kStreamThreshold) {
    if (core::Error err = Flush()) return core::Fail(err);
  }
  return data.size();
}

core::Error ConnWriter::Flush() {
  if (error_) return error_;
  WriteHeaderNow();
  if (options_.wholeOnly) return {};  // sent whole at the end
  std::string out;
  if (!headerSent_) {
    StartStreaming();
    AppendHeader(out, std::nullopt);
  }
  // After the head in the same string, so the head and the first piece leave in one Send.
  AppendBodyPiece(out);
  Send(out);
  return error_;
}

bool ConnWriter::ClientGone() {
  if (!error_ && PeerClosed()) {
    error_ = core::Error::New("client connection closed");
  }
  if (error_ && cancelRequest_) cancelRequest_();
  return static_cast<bool>(error_);
}

bool ConnWriter::Finish() {
  if (error_) return false;
  std::string out;
  if (!headerSent_) {
    // A HEAD answer declares the length the GET answer would have.
    std::size_t length = BodyAllowed() ? body_.size() : 0;
    // Bytes the handler wrote win over its declared length: 500 written gives 500, none written
    // with "1234" declared gives 1234, and neither gives 0.
    if (head_) {
      std::string_view declared = headers_.Get("Content-Length");
      std::uint64_t n = 0;
      if (size_ > 0) {
        length = static_cast<std::size_t>(size_);
      } else if (std::from_chars(declared.data(), declared.data() + declared.size(), n).ec ==
                 std::errc()) {
        length = static_cast<std::size_t>(n);
      }
    }
    AppendHeader(out, length);
    if (BodyAllowed()) out.append(body_);
    std::string().swap(body_);
    // Whatever the socket takes now; the connection's loop writes the rest.
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      error_ = core::Error::New("write tcp " + local_ + "->" + remote_ +
                                ": write: " + ErrnoText(n < 0 ? errno : EPIPE));
      return false;
    }
    // If the socket took 600 of 1000 bytes, the last 400 stay here. The result can still be true,
    // so they must go out before any other answer on this connection.
    if (sent < out.size()) unsent_ = out.substr(sent);
    return keepAlive_;
  } else {
    AppendBodyPiece(out);
    // The zero-size chunk marks the end of the body; without it the client would keep waiting for
    // more.
    if (mode_ == Mode::kChunked) out.append("0\r\n\r\n");
  }
  Send(out);
  if (mode_ == Mode::kUntilClose) return false;
  // With 100 bytes declared and 90 sent, the client would read the first 10 bytes of the next
  // answer as the end of this body.
  if (mode_ == Mode::kDeclaredLength && declaredLength_ != static_cast<std::uint64_t>(sent_)) {
    return false;  // the body did not match its declared length: framing is lost
  }
  return !error_ && keepAlive_;
}

void ConnWriter::Abort() {
  keepAlive_ = false;
  aborted_ = true;
  if (headerSent_) return;  // cut by the connection when the handler returns
  // Nothing has gone out: the part buffered must not be sent as if it were the whole answer.
  std::string().swap(body_);
  headers_ = Headers();
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  status_ = 500;
  // Starts the count afresh, so the Write below counts only its own text and Finish declares 25
  // bytes.
  size_ = kNotWritten;
  (void)Write("500 Internal Server Error");
}

bool ConnWriter::CutIfStreaming() {
  if (!headerSent_ || mode_ == Mode::kWhole) return false;
  // The error makes a later Finish return false before it writes the closing chunk, so a cut
  // chunked answer does not look complete.
  if (!error_) error_ = core::Error::New("the request ended while its answer was streamed");
  return true;
}

bool ConnWriter::BodyAllowed() const {
  return !head_ && status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
}

// Must run before AppendHeader, which reads the mode and keepAlive_ set here. A length the handler
// declared comes first, then answers without a body. HTTP/1.0 has no chunked coding, so there the
// close of the connection marks the end.
void ConnWriter::StartStreaming() {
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

// A wholeLength means the full body is known and its length is written here; nullopt means
// streaming, where mode_ decides the framing.
void ConnWriter::AppendHeader(std::string& out, std::optional<std::size_t> wholeLength) {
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
    // Dropped only for a whole answer, which gets its computed length below; when streaming, the
    // handler's own field is the declared length.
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

void ConnWriter::AppendBodyPiece(std::string& out) {
  // An empty chunk would end a chunked body early, so an empty buffer adds nothing.
  if (body_.empty()) return;
  if (mode_ == Mode::kChunked) {
    char len[32];
    // The size line is in hexadecimal without the line ends: 255 bytes give "ff", 4096 give
    // "1000".
    int n = std::snprintf(len, sizeof len, "%zx\r\n", body_.size());
    out.append(len, static_cast<std::size_t>(n));
    out.append(body_);
    out.append("\r\n");
  } else {
    out.append(body_);
  }
  // Counts body bytes only, not chunk size lines, because Finish compares the total with the
  // declared length.
  sent_ += static_cast<std::int64_t>(body_.size());
  body_.clear();
}

void ConnWriter::SendBodyPiece(std::string_view data) {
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

void ConnWriter::Send(std::string_view out) {
  if (out.empty() || error_) return;
  int err = 0;
  if (!SendAll(fd_, out, options_.writeTimeout, err)) {
    error_ = core::Error::New("write tcp " + local_ + "->" + remote_ + ": write: " +
                              (err == ETIMEDOUT ? std::string("i/o timeout") : ErrnoText(err)));
    // The handler may be busy with work for this answer, so a failed send cancels its request at
    // once.
    if (cancelRequest_) cancelRequest_();
  }
}

bool ConnWriter::PeerClosed() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    // Readable can mean an end of stream or bytes of a next request. Peeking tells them apart, 0
    // being the end, and leaves those bytes for whoever reads the socket next.
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

}  // namespace http::detail
