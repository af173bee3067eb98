#pragma once
// One Vertica session over TCP: startup, login, simple and extended queries, cancellation.
// Thread model: one thread at a time uses a connection; only the cancellation callback (run by
// whoever ends the context) touches it from elsewhere, through atomics and a wake-up fd.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "sql/driver.h"
#include "vertica/dsn.h"
#include "vertica/endpoints.h"
#include "vertica/protocol.h"
#include "vertica/timezone.h"
#include "vertica/tls.h"

namespace vertica {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

// How a cancel request reaches a session that runs over TLS: through TLS as well, checked
// the way the session was.
struct TlsPeer {
  std::shared_ptr<SSL_CTX> context;
  tls::Mode mode = tls::Mode::kRequire;
  std::string host;
};

// Where the session's server listens; a cancel request goes to the same address.
struct PeerAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::shared_ptr<const TlsPeer> tls;  // null for a clear-text session
};

class Connection final : public sql::driver::Conn {
 public:
  // Connects, logs in and learns the session's time zone offset. The context bounds it all.
  // The nodes of dsn.host are tried in order (each within node_connect_timeout when there
  // are several); a login the server refuses ends the attempt at once.
  static core::Result<std::unique_ptr<Connection>> Open(const core::Context& ctx, const Dsn& dsn);
  ~Connection() override;

  core::Result<std::unique_ptr<sql::driver::Rows>> Query(const core::Context& ctx,
                                                         std::string_view sql,
                                                         std::span<const sql::Value> args) override;
  core::Result<void> Ping(const core::Context& ctx) override;
  bool Reusable() const override;
  bool Clean() const override;
  bool LostWhileIdle() const override;
  void Close() override;

  // Session facts.
  std::uint32_t ProtocolVersion() const { return protocolVersion_; }
  const std::map<std::string, std::string>& Parameters() const { return parameters_; }
  protocol::BackendKey BackendKey() const { return backendKey_; }
  std::chrono::seconds SessionOffset() const { return sessionOffset_; }
  // The zone TIMESTAMP and TIME values are read in, as the session's `timezone` setting last
  // named it (see connection_zone.cpp).
  const SessionZone& Zone() const { return zone_; }

 private:
  class ResultRows;
  friend class ResultRows;
  // Ties an operation to a context: when the context ends, the blocked read returns at once,
  // the connection is abandoned, and a running statement is cancelled on the server.
  class Interruption;

  Connection() = default;
  // One node: TCP, the load balancing question, TLS, startup and login. A value when the
  // server sent the client elsewhere (the socket is closed then). `verifyName`: the name the
  // certificate must carry under verify-full (also sent for SNI).
  core::Result<std::optional<Endpoint>> ConnectNode(const core::Context& ctx, const Dsn& dsn,
                                                    const Endpoint& node,
                                                    const std::string& verifyName,
                                                    const tls::Settings& tlsSettings,
                                                    const std::shared_ptr<SSL_CTX>& tlsContext,
                                                    bool askLoadBalance);
  core::Result<void> Dial(const core::Context& ctx, const Endpoint& node);
  core::Result<std::optional<Endpoint>> AskLoadBalance(const Endpoint& node);
  core::Result<void> StartTls(const tls::Settings& settings,
                              const std::shared_ptr<SSL_CTX>& context, const Endpoint& node,
                              const std::string& verifyName);
  // Exactly n bytes from the socket before TLS (the one-byte answers).
  core::Result<std::string> ReadRaw(std::size_t n);
  // Forgets everything of a failed node before the next one is tried.
  void ResetForNextNode();
  core::Result<void> Startup(const Dsn& dsn);
  core::Result<void> LearnSessionOffset();

  // Reads the next backend message; handles ParameterStatus and notices on the way only when
  // asked (see ReadSkippingAsync). `until`: give up quietly (nullopt message) at that time.
  core::Result<std::optional<protocol::Message>> ReadMessage(
      std::optional<core::Clock::time_point> until = std::nullopt);
  core::Result<protocol::Message> Read();
  core::Result<void> Write(std::string_view bytes);
  // Bytes received into `space` (through TLS when it is on); 0 with `wait` set to the poll
  // events to wait for when none are there yet.
  core::Result<std::size_t> Receive(std::span<char> space, short* wait);
  // Waits until the socket is ready; fails when interrupted.
  enum class Ready { kReady, kTimeout };
  core::Result<Ready> WaitFor(short events, std::optional<core::Clock::time_point> until);
  // A message that may arrive at any time: ParameterStatus, notice. True when consumed.
  bool HandleAsync(const protocol::Message& m);
  void TrackTimeZone(std::string_view name);
  // Reads up to ReadyForQuery; the first server error seen is returned.
  core::Result<void> DrainToReady();
  core::Result<void> SimpleQueryToEnd(std::string_view sql);
  core::Error Broken(core::Error err);
  void Interrupt();
  core::Error InterruptedError() const;

  UniqueFd socket_;
  UniqueFd wake_;  // eventfd written by Interrupt
  std::unique_ptr<tls::Channel> tls_;  // set once the TLS handshake is done
  PeerAddress peer_;
  // Held while the connect path changes peer_ and while Interrupt (another thread) copies it.
  std::mutex peerMutex_;
  // While connecting to one node of several: the time it must have answered by, and its name.
  std::optional<core::Clock::time_point> nodeDeadline_;
  std::string nodeText_;
  bool loginRefused_ = false;  // the server refused the login: no other node is tried
  protocol::FrameBuffer frames_;
  std::string out_;

  std::uint32_t protocolVersion_ = protocol::kFixedStartupVersion;
  std::map<std::string, std::string> parameters_;
  protocol::BackendKey backendKey_;
  std::atomic<bool> keyKnown_{false};
  std::chrono::seconds sessionOffset_{0};
  SessionZone zone_;
  bool zoneKnown_ = false;  // zone_ is the one the server named
  bool complexTypes_ = false;

  std::atomic<bool> broken_{false};
  bool busy_ = false;  // a result is being read
  bool closed_ = false;
  char txStatus_ = 'I';
  core::Context opContext_;  // the context of the running operation
  std::uint64_t statementCounter_ = 0;
  std::vector<std::string> unclosedStatements_;
};

// Sends a CancelRequest for the session on a new connection, from a short-lived sender thread
// so that the caller never waits for it; each attempt is bounded by a few seconds. At most a
// few senders run at a time, and requests beyond them wait in a queue.
void SendCancelRequestAsync(const PeerAddress& peer, protocol::BackendKey key);
// How many sender threads run now (for tests).
std::size_t CancelSendersRunning();

}  // namespace vertica
