#pragma once
// Owned TCP sockets and blocking I/O on them, in clear text or, once StartTls succeeded,
// through TLS.
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vsim {

// The peer closed the connection or a socket call failed: the session ends.
struct ConnectionClosed {};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_) {
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

  // The server side of a TLS handshake on this socket; false (with OpenSSL's reason in
  // `error`) when it fails. Reads and writes go through TLS afterwards.
  bool StartTls(SSL_CTX* context, std::string* error);
  bool tls() const { return ssl_ != nullptr; }
  // "TLSv1.3 (server name localhost)"; "clear text" without TLS, "no server name" when the
  // client sent none.
  std::string TlsDescription() const;

  // Bytes TLS has already decrypted and not handed out.
  bool Pending() const;
  // Reads exactly n bytes; throws ConnectionClosed on EOF or error.
  std::string ReadExact(size_t n);
  // Writes every byte; throws ConnectionClosed when the peer is gone.
  void WriteAll(std::string_view data);

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// A server context for the certificate and key files (PEM), TLS 1.2 at least. With
// `client_ca` set, clients must present a certificate that this CA signed. Null, with the
// reason in `error`, when a file cannot be used.
SSL_CTX* NewServerTlsContext(const std::string& cert_file, const std::string& key_file,
                             const std::string& client_ca, std::string* error);

// A listening socket on host:port (port 0 picks a free one).
Socket Listen(const std::string& host, int port, std::string* error);
int LocalPort(const Socket& listener);
// Blocks for the next client; an invalid socket when the listener was closed.
Socket Accept(const Socket& listener);

}  // namespace vsim
