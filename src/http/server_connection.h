#pragma once
// One client connection. Its loop reads and parses; a handler thread takes over the socket
// while a request runs and gives it back when the answer is complete.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/server.h"
#include "http/server_chunked_body.h"

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Where a connection is: waiting for the first byte of a request (after one, or since it
// opened), reading a request, handing it to a handler thread that owns the socket, or
// writing the rest of an answer the client has not taken yet.
enum class Phase { kIdle, kReading, kHandling, kWriting };

// Connections idle for less than this are never closed to make room. After an answer, a
// moment: clients of kept-alive connections expect them to close at any time between
// requests. Before a first request, much longer: a client that has just connected is about to
// send it, and closing it then would lose that request without an answer.
constexpr std::chrono::milliseconds kMinIdleBeforeEviction{100};
constexpr std::chrono::seconds kMinSilenceBeforeEviction{10};
// Header fields longer than this are kept beside the parser, whose store takes 64 KiB each.
constexpr std::size_t kLargeField = 32 * 1024;
// Bytes a connection may buffer beyond what the parser could take (a chunk-size line).
constexpr std::size_t kMaxUnparsedBytes = 64 * 1024;
// Room an emptied read buffer keeps while its body is still to come; more is given back.
constexpr std::size_t kKeptReadRoom = 4 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, std::uint64_t id, tcp::socket socket,
             std::string remote, std::string local);

  net::any_io_executor Executor() { return socket_.get_executor(); }
  int Fd() const { return fd_; }
  // For the server's bookkeeping, from any thread.
  Phase SharedPhase() const { return sharedPhase_.load(); }
  // Whether the connection has answered a request yet.
  bool ServedAny() const { return servedAny_.load(); }
  SteadyClock::time_point IdleSince() const;

  // The calls below run on the connection's loop.
  void Start();
  // Closes the connection if it is still idle with nothing received.
  void Evict();
  // Graceful stop: an idle connection closes; a request being read or run completes first.
  void StopWhenIdle();
  // Immediate stop; a running handler's socket was already shut down, it ends on its own.
  void StopNow();

 private:
  enum class ParseStep { kNeedMore, kComplete, kRefused };
  enum class InlineStep { kRequest, kHandBack, kRefused, kClosed, kWriteRest };

  // How long a handler thread that has just answered waits for the connection's next
  // request before giving the connection back to its loop. Clients that send requests back
  // to back then cost one thread wake-up per request, not three; a client that waits costs
  // the thread no longer than this.
  static constexpr std::chrono::microseconds kHandlerLinger{2000};
  // How often a lingering thread looks whether a request waits for a thread.
  static constexpr std::chrono::microseconds kLingerSlice{200};

  void SetPhase(Phase phase);

  void WaitForRequest();

  void WaitForBytes();

  void ArmTimer(SteadyClock::time_point at);
  void DisarmTimer();
  void ArmReadDeadline();
  // When the request being read times out, and whether that is the read time-out (closed
  // without an answer) rather than the head or body deadline (answered 408).
  SteadyClock::time_point ReadDeadline(bool& readTimeout) const;
  void OnTimer();

  void OnReadable(const boost::system::error_code& ec);

  // The first bytes of a request are here: its read time-out starts.
  void StartRequestState();

  bool BeginRequest();

  void Advance();
  // The request's head is read: its body follows.
  bool InBody() const { return inRequest_ && parser_.has_value(); }
  // Whether the request whose head is read is one of the reserved lane.
  bool IsLaneRequest() const;
  // Stops reading until the body budget has room again.
  void WaitForBudget();
  void ReleaseBudget();
  // Sets up reading the body after the head; false when the head is refused.
  ParseStep ReadBody(std::string& answer);

  // Moves the request on with the bytes received: head, then body. On kRefused, `answer`
  // holds what to send before closing (empty: just close). Runs on whichever thread owns the
  // connection; it makes no call on the loop's objects.
  ParseStep ParseBuffered(std::string& answer);

  static ParseStep ParseError(const beast::error_code& ec, std::string& answer);

  // The parsed request, handed over whole; the connection is ready for the next one.
  std::shared_ptr<Request> TakeRequest(bool& keepAlive);

  // The whole request is here: a handler thread takes it, or it is answered 503.
  void Dispatch();

  // On a handler thread, which owns the connection until it gives it back to the loop:
  // the request, and the ones that follow it closely on the same connection.
  void RunRequests(std::shared_ptr<Request> req, bool keepAlive);

  // Runs one request; true when the connection can serve another. `unsent` takes the part of
  // a whole answer the client has not taken yet (the loop writes it).
  bool RunOne(Request& req, bool keepAlive, std::string& unsent);

  // Waits a moment on the handler thread for the next whole request.
  InlineStep ReadNextInline(std::shared_ptr<Request>& req, bool& keepAlive, std::string& answer);

  // Gives the connection back to its loop: to wait for or go on reading the next request,
  // to answer a refused one, or to close.
  void HandBack(InlineStep step, std::string answer, bool reusable = false);
  // On the loop: the rest of an answer, then the next request (or the close).
  void WriteRest();

  // The loop stops watching the socket while a handler thread owns it: otherwise each
  // request that the handler thread reads itself would also wake the loop for nothing.
  void Detach();
  bool Attach();

  // Back on the loop after a request: the next one may be partly or wholly buffered.
  void Resume();

  // Hands the socket to the closer, which sends the answer, lets the client read it and
  // then closes.
  void AnswerAndClose(std::string_view answer);

  void Close();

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
  // The body: read by declared length, or decoded chunk by chunk; when its last byte came.
  std::string body_;
  std::uint64_t bodyLeft_ = 0;
  std::optional<ChunkedBody> chunked_;
  SteadyClock::time_point lastBodyByte_;
  bool skippedEmptyLine_ = false;
  bool headJustRead_ = false;
  // Fields too long for the parser's store, added to the request as they are.
  std::vector<std::pair<std::string, std::string>> largeFields_;
  // Whether the request runs on the reserved lane.
  bool lane_ = false;
  // Body bytes taken from the budget by the request being read or waiting for a thread.
  std::size_t budgetHeld_ = 0;
  bool waitingForBudget_ = false;
  // An answer's rest that the loop writes, and whether the connection closes after it.
  std::string unsent_;
  std::size_t unsentPos_ = 0;
  bool closeAfterUnsent_ = false;
};

}  // namespace http::detail
