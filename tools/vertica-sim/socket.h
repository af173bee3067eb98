#pragma once
// Owned TCP sockets and blocking I/O on them.
#include <string>
#include <string_view>

namespace vsim {

// The peer closed the connection or a socket call failed: the session ends.
struct ConnectionClosed {};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

  // Reads exactly n bytes; throws ConnectionClosed on EOF or error.
  std::string ReadExact(size_t n);
  // Writes every byte; throws ConnectionClosed when the peer is gone.
  void WriteAll(std::string_view data);

 private:
  int fd_ = -1;
};

// A listening socket on host:port (port 0 picks a free one).
Socket Listen(const std::string& host, int port, std::string* error);
int LocalPort(const Socket& listener);
// Blocks for the next client; an invalid socket when the listener was closed.
Socket Accept(const Socket& listener);

}  // namespace vsim
