#pragma once
// A scripted database server on loopback: each accepted connection runs a test's script,
// written as straight-line code, for message forms and faults the test server never produces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vertica/dsn.h"
#include "vertica/wire_bytes.h"

namespace vertica::testing {

// The server side of one connection, written as straight-line code by each test.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  int Fd() const { return fd_; }

  // The startup packet's text pairs (protocol_version rendered as its number).
  std::map<std::string, std::string> ReadStartup() {
    std::string len = ReadN(4);
    if (len.size() < 4 || Be32(len) < 8) return {};
    std::uint32_t n = Be32(len);
    std::string body = ReadN(n - 4);
    std::map<std::string, std::string> params;
    std::size_t at = 4;
    while (at < body.size() && body[at] != '\0') {
      std::string key(body.c_str() + at);
      at += key.size() + 1;
      if (key == "protocol_version") {
        params[key] = std::to_string(Be32(body.substr(at, 4)));
        at += 5;
        continue;
      }
      std::string value(body.c_str() + at);
      at += value.size() + 1;
      params[key] = value;
    }
    return params;
  }
  // The next message; type 0 once the client has hung up.
  std::pair<char, std::string> Read() {
    std::string head = ReadN(5);
    if (head.size() < 5 || Be32(head.substr(1)) < 4) return {'\0', ""};
    return {head[0], ReadN(Be32(head.substr(1)) - 4)};
  }
  void Send(const std::string& bytes) {
    [[maybe_unused]] ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Send(char type, const WireBytes& body) { Send(WireBytes::Message(type, body)); }
  // False once the client is gone.
  bool TrySend(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::string ReadRaw(std::size_t n) { return ReadN(n); }

  // Login without a password and the session-offset query.
  void AcceptLogin(std::string_view offset = "+00") {
    ReadStartup();
    Send('R', WireBytes().U32(0));
    Send('K', WireBytes().U32(7).U32(8));
    Send('Z', WireBytes().U8('I'));
    EXPECT_EQ(Read().first, 'Q');
    SendRows({{"now", 13}}, {std::string("2024-01-01 00:00:00") + std::string(offset)});
  }
  // One text result: a row description, the rows, CommandComplete and ReadyForQuery.
  void SendRows(std::vector<std::pair<std::string, std::uint32_t>> columns,
                std::vector<std::string> values) {
    WireBytes t;
    t.U16(static_cast<std::uint16_t>(columns.size())).U32(0);
    for (const auto& [name, oid] : columns) {
      t.Str(name).U64(0).U16(0).U8(0).U32(oid).U16(8).U16(1).U16(0).U32(0xFFFFFFFF).U16(0);
    }
    Send('T', t);
    for (const auto& v : values) Send('D', WireBytes().U16(1).U32(v.size()).Raw(v));
    Send('C', WireBytes().Str("SELECT"));
    Send('Z', WireBytes().U8('I'));
  }

 private:
  static std::uint32_t Be32(std::string_view b) {
    return std::uint32_t(std::uint8_t(b[0])) << 24 | std::uint32_t(std::uint8_t(b[1])) << 16 |
           std::uint32_t(std::uint8_t(b[2])) << 8 | std::uint8_t(b[3]);
  }
  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return std::string();
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  int fd_;
};

// Serves connections on a loopback port, one script per accepted connection, in order.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&)> script)
      : ScriptedServer(std::vector<std::function<void(Peer&)>>{std::move(script)}) {}
  explicit ScriptedServer(std::vector<std::function<void(Peer&)>> scripts) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        Peer peer(fd);
        script(peer);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url() const { return "vertica://u:pw@127.0.0.1:" + std::to_string(port_) + "/db"; }
  Dsn MakeDsn() const {
    Dsn dsn;
    dsn.user = "u";
    dsn.password = "pw";
    dsn.host = "127.0.0.1";
    dsn.port = port_;
    dsn.database = "db";
    return dsn;
  }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace vertica::testing
