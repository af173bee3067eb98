#pragma once
// A bare Vertica-protocol client for tests of the simulator: sends hand-built messages and
// returns the server's messages one by one, with a deadline on every read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth.h"
#include "wire.h"

namespace vsim::testing {

struct Message {
  char type = 0;
  std::string body;

  // The fields of an ErrorResponse/NoticeResponse by code.
  std::map<char, std::string> Fields() const {
    std::map<char, std::string> out;
    MessageReader r(body);
    while (r.remaining() > 0 && r.Peek() != 0) {
      char code = static_cast<char>(r.U8());
      out[code] = r.CString();
    }
    return out;
  }
  // The values of a DataRow (std::nullopt for NULL).
  std::vector<std::optional<std::string>> Values() const {
    std::vector<std::optional<std::string>> out;
    MessageReader r(body);
    int16_t n = r.I16();
    for (int i = 0; i < n; ++i) {
      int32_t len = r.I32();
      if (len < 0) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(r.Bytes(static_cast<size_t>(len)));
      }
    }
    return out;
  }
};

struct ServerEnv {
  std::string host;
  int port = 0;
  int silent_port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string pg_conninfo;
};

// The servers of scripts/test-env, or nothing when its variables are not set.
inline std::optional<ServerEnv> ServerFromEnv() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  ServerEnv env{get("DV_TEST_VERTICA_HOST"),
                std::atoi(get("DV_TEST_VERTICA_PORT").c_str()),
                std::atoi(get("DV_TEST_VERTICA_SILENT_PORT").c_str()),
                get("DV_TEST_VERTICA_DATABASE"),
                get("DV_TEST_VERTICA_USER"),
                get("DV_TEST_VERTICA_PASSWORD"),
                get("DV_TEST_PG_CONNINFO")};
  if (env.host.empty() || env.port == 0 || env.user.empty()) return std::nullopt;
  return env;
}

class RawClient {
 public:
  RawClient(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // A message without type byte (startup, SSL, cancel): length word then body.
  void SendUntyped(const std::string& body) {
    MessageWriter w;
    w.I32(static_cast<int32_t>(body.size() + 4));
    w.Bytes(body);
    SendRaw(w.buffer());
  }
  void Send(char type, const std::string& body = {}) {
    MessageWriter w;
    w.Begin(type);
    w.Bytes(body);
    w.End();
    SendRaw(w.buffer());
  }
  void SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }

  // The next message; std::nullopt when the server closed the connection. Throws when
  // nothing arrives within the timeout.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string header;
    if (!ReadExact(5, header, timeout)) return std::nullopt;
    Message m;
    m.type = header[0];
    MessageReader r(std::string_view(header).substr(1));
    int32_t len = r.I32();
    if (!ReadExact(static_cast<size_t>(len - 4), m.body, timeout)) return std::nullopt;
    return m;
  }
  // One raw byte (the answer to SSLRequest / LoadBalanceRequest).
  std::optional<char> ReceiveByte(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string b;
    if (!ReadExact(1, b, timeout)) return std::nullopt;
    return b[0];
  }
  // True when data (or EOF) arrives within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    if (buffer_.size() > pos_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Messages up to and including ReadyForQuery (or up to the connection's end).
  std::vector<Message> ReceiveUntilReady() {
    std::vector<Message> out;
    while (auto m = Receive()) {
      out.push_back(*m);
      if (m->type == 'Z') break;
    }
    return out;
  }

  static std::string StartupBody(const std::string& user, const std::string& database,
                                 uint32_t version = 0x00030010) {
    MessageWriter w;
    w.U32(kFixedStartupVersion);
    w.CString("protocol_version");
    w.U32(version);
    w.U8(0);
    w.CString("user");
    w.CString(user);
    w.CString("database");
    w.CString(database);
    w.CString("client_type");
    w.CString("raw-test-client");
    w.U8(0);
    return w.buffer();
  }

  // Startup and login; returns the messages after the password (up to ReadyForQuery or the
  // error that ended the connection).
  std::vector<Message> Login(const std::string& user, const std::string& password,
                             const std::string& database, uint32_t version = 0x00030010) {
    SendUntyped(StartupBody(user, database, version));
    auto auth = Receive();
    if (!auth) return {};
    if (auth->type != 'R') return {*auth};
    MessageReader r(auth->body);
    int32_t code = r.I32();
    auth_code = code;
    std::string answer;
    if (code == kAuthCleartext) {
      answer = password;
    } else {
      std::string salt = r.Bytes(4);
      r.I32();
      std::string user_salt = r.Bytes(16);
      bool md5 = code == kAuthMd5 || code == kAuthHashMd5;
      answer = md5 ? Md5PasswordAnswer(user, password, salt)
                   : Sha512PasswordAnswer(password, salt, user_salt);
    }
    MessageWriter p;
    p.CString(answer);
    Send('p', p.buffer());
    auto rest = ReceiveUntilReady();
    for (const auto& m : rest) {
      if (m.type == 'K') {
        MessageReader k(m.body);
        backend_pid = k.U32();
        backend_key = k.U32();
      }
      if (m.type == 'S') {
        MessageReader s(m.body);
        std::string name = s.CString();
        parameters[name] = s.CString();
      }
    }
    return rest;
  }

  std::vector<Message> Query(const std::string& sql) {
    MessageWriter w;
    w.CString(sql);
    Send('Q', w.buffer());
    return ReceiveUntilReady();
  }

  int32_t auth_code = -1;  // the authentication request the server sent
  uint32_t backend_pid = 0;
  uint32_t backend_key = 0;
  std::map<std::string, std::string> parameters;

 private:
  bool ReadExact(size_t n, std::string& out, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() - pos_ < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        throw std::runtime_error("timed out waiting for the server");
      }
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      buffer_.erase(0, pos_);  // compact only when refilling, not per message
      pos_ = 0;
      buffer_.append(buf, static_cast<size_t>(got));
    }
    out = buffer_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
};

// Sends a CancelRequest for `session` on a connection of its own, as a client's cancel
// does; `keyOffset` != 0 sends a wrong key.
inline void SendCancelRequest(const std::string& host, int port, const RawClient& session,
                              uint32_t keyOffset = 0) {
  RawClient canceller(host, port);
  MessageWriter cancel;
  cancel.U32(kCancelRequestCode);
  cancel.U32(session.backend_pid);
  cancel.U32(session.backend_key + keyOffset);
  canceller.SendUntyped(cancel.buffer());
}

inline std::string Types(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) out.push_back(m.type);
  return out;
}

}  // namespace vsim::testing
