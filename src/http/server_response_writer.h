#pragma once
// The response writer of one request on a connection, used on the handler thread that runs
// it. Small responses are sent whole with a Content-Length; a Flush, or a body that grows past
// kStreamThreshold, switches to chunked transfer (or, for HTTP/1.0 clients, to a body that
// ends with the connection).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/message.h"

namespace http::detail {

class ConnWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kStreamThreshold = 64 * 1024;

  struct Options {
    // A blocking send that the client takes no byte of for this long fails the answer.
    std::chrono::steady_clock::duration writeTimeout;
    // The answer is kept whole, never streamed, so that it is sent without ever waiting
    // for the client (the reserved lane's small answers).
    bool wholeOnly = false;
  };

  ConnWriter(int fd, const Request& req, bool keepAlive, core::CancelFunc cancelRequest,
             std::string local, Options options)
      : options_(options),
        fd_(fd),
        http10_(req.proto == "HTTP/1.0"),
        head_(req.method == "HEAD"),
        keepAlive_(keepAlive),
        cancelRequest_(std::move(cancelRequest)),
        local_(std::move(local)),
        remote_(req.remoteAddr) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderNow() override;
  core::Result<std::size_t> Write(std::string_view data) override;
  core::Result<std::size_t> WriteString(std::string_view data) override { return Write(data); }

  core::Error Flush() override;

  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }
  bool Written() const override { return size_ != kNotWritten; }

  bool ClientGone() override;
  void Abort() override;
  bool Aborted() const { return aborted_; }

  // Completes the response. Returns true when the connection can serve another request.
  bool Finish();
  // What of a whole answer the client's socket could not take at once; the connection's
  // loop writes it, so that the handler thread never waits for a client to read.
  std::string TakeUnsent() { return std::move(unsent_); }

  // Forces "Connection: close" on a response not yet sent.
  void CloseAfter() { keepAlive_ = false; }

  // For a request that ended (client gone, service stopping) while its answer was being
  // streamed: the connection is cut instead of ending the body properly, so that a client
  // never takes the part it received for the whole answer.
  bool CutIfStreaming();

 private:
  enum class Mode { kWhole, kChunked, kDeclaredLength, kUntilClose };

  bool BodyAllowed() const;

  void StartStreaming();

  // `wholeLength` set: the complete body is known; otherwise the mode decides the framing.
  void AppendHeader(std::string& out, std::optional<std::size_t> wholeLength);

  void AppendBodyPiece(std::string& out);

  // One piece of the body sent straight from the caller's bytes, framed for the mode.
  void SendBodyPiece(std::string_view data);

  void Send(std::string_view out);

  // A zero-time poll, then a one-byte peek: end of stream or an error means the peer is gone.
  // Bytes of a pipelined request mean it is still there.
  bool PeerClosed() const;

  const Options options_;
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
  std::string unsent_;
  core::Error error_;
  bool aborted_ = false;
};

}  // namespace http::detail
