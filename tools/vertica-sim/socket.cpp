/*
 * Opens listening TCP sockets, accepts clients on them and moves whole buffers over blocking
 * descriptors. A Socket owns its descriptor and closes it when destroyed or overwritten by a move.
 * Setup failures come back as an invalid Socket, whereas a failed read or write throws
 * ConnectionClosed.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vsim {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closing first keeps the old descriptor from leaking; the self-check above stops a self-move
    // from closing the live one.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // With -1 stored, a second Close or the destructor cannot close a number the system has since
    // reused.
    fd_ = -1;
  }
}

std::string Socket::ReadExact(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // recv may deliver fewer bytes than asked, so each pass continues at offset got.
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r == 0) throw ConnectionClosed{};
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed{};
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

void Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed{};
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

Socket Listen(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    *error = std::string("resolve ") + host + ": " + gai_strerror(rc);
    return {};
  }
  Socket sock;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s.valid()) continue;
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins; a rejected one is closed as s leaves
    // scope.
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s.fd(), 128) == 0) {
      sock = std::move(s);
      break;
    }
    *error = "bind " + host + ":" + service + ": " + std::strerror(errno);
  }
  ::freeaddrinfo(res);
  return sock;
}

int LocalPort(const Socket& listener) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

Socket Accept(const Socket& listener) {
  while (true) {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
      // Out of descriptors, the client stays queued, so retrying without this 10 ms pause would
      // spin.
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    return {};
  }
}

}  // namespace vsim
