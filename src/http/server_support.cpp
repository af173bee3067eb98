/*
 * Turns errno values, socket addresses and the clock into text, checks header names, and writes
 * bytes and short fixed answers to a socket. The functions work independently, except that the
 * busy answer is built by the plain one. What they keep between calls is a date per thread and one
 * 503 text for the process.
 */
#include "http/server_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace http::detail {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Network errors read in lower case ("broken pipe", "connection reset by peer").
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SockAddrText(const sockaddr_storage& addr) {
  // Sized for the longer IPv6 form, so it fits both families.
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
  // Per-thread storage needs no lock, but the returned reference changes its text when the same
  // thread calls again in a later second.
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
  // Unsigned, because isalnum is undefined for negative char values.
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
bool SendAll(int fd, std::string_view data, std::chrono::steady_clock::duration timeout, int& err) {
  // poll returns at once for 0 and waits forever for a negative value, so 500 µs, which truncates
  // to 0, becomes 1 ms.
  const int timeoutMs = static_cast<int>(std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count(), 1, INT32_MAX));
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno != EINTR) {
          err = errno;
          return false;
        }
        if (r == 0) {
          err = ETIMEDOUT;
          return false;
        }
        // The poll's revents are not examined: on a hangup or socket error the next send reports
        // the cause.
        continue;
      }
      err = errno;
      return false;
    }
    // A send may be partial: if 10 of 25 bytes went, the next round offers 15.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string PlainAnswer(int status, std::string_view text, bool retryAfter) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  if (retryAfter) out += "Retry-After: 1\r\n";
  // Counts the body alone: "503 Service Unavailable" gives 23.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

const std::string& BusyAnswer() {
  // Never destroyed, so threads still running during process exit can use it.
  static const std::string& answer =
      *new std::string(PlainAnswer(503, "Service Unavailable", true));
  return answer;
}

}  // namespace http::detail
