#pragma once
// A deliberately small HTTP/1.1 client over loopback for tests: sends raw bytes, reads one
// response (Content-Length, chunked, or until close), and exposes the bytes as received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testhttp {

struct Response {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // everything received for this response
  bool chunked = false;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Connection {
 public:
  // `receiveBuffer` above 0 makes the socket's receive buffer that small (for clients that
  // never read: the server's answer then waits after a few KiB).
  explicit Connection(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      int receiveBuffer = 0)
      : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; nullopt on time-out or when the connection closed before a status.
  std::optional<Response> Read() {
    Response r;
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, headerEnd);
    buf_.erase(0, headerEnd + 4);
    r.raw = head + "\r\n\r\n";
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = end + 2;
    }
    if (r.status == 100) return Read();
    if (headOnly_ || r.status == 204 || r.status == 304) return r;
    if (r.Header("transfer-encoding") == "chunked") {
      r.chunked = true;
      while (true) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + size + 2) {
          if (!Fill()) return std::nullopt;
        }
        r.raw += buf_.substr(0, le + 2 + size + 2);
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
      return r;
    }
    std::string len = r.Header("content-length");
    if (!len.empty()) {
      std::size_t n = std::stoul(len);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (Fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
    r.raw += r.body;
    return r;
  }

  // Sends a request and reads its response.
  std::optional<Response> RoundTrip(std::string_view raw) {
    headOnly_ = raw.starts_with("HEAD ");
    if (!Send(raw)) return std::nullopt;
    return Read();
  }

  // True when the server closed the connection (EOF) within the time-out.
  bool WaitClosed() {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  const std::string& Pending() const { return buf_; }
  // Waits for more bytes; false on time-out or end of stream.
  bool ReadMore() { return Fill(); }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool headOnly_ = false;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

inline std::string Get(std::string_view path, std::string_view extraHeaders = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "\r\n";
}

inline std::string Post(std::string_view path, std::string_view body,
                        std::string_view extraHeaders = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" +
         std::string(body);
}

}  // namespace testhttp
