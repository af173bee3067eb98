#pragma once
// A stand-in for the platform's discovery service, for tests and local runs. It keeps a
// registry in memory (register answers an increasing id; heartbeat, health, look-up, list and
// deregister act on it), records every request it gets, and answers as scripted: a status,
// a body (garbage included), a delay, for the next N requests of one method and path.
//
// Besides the discovery routes it offers a control API:
//   POST /stub/script    {"method":"PUT","path":"/api/module/v1/discovery/x","status":404,
//                         "body":"...","delay_ms":0,"times":1}   (times -1: for ever;
//                         status 0: the normal answer, after the delay; "drop":true:
//                         close the connection without an answer)
//   POST /stub/restart   forgets every registration (heartbeats then answer 404)
//   POST /stub/reset     forgets registrations, scripts and recorded requests
//   GET  /stub/requests  the recorded requests as JSON
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace discovery_stub {

struct Scripted {
  std::string method;
  std::string path;
  int status = 0;  // 0: the normal answer
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
  int times = 1;  // -1: every request
  // Read the request, then close the connection without a byte of answer (after `delay`).
  bool drop = false;
};

// A scripted answer: `status` with `body` to the next `times` requests of method and path,
// after `delay`.
Scripted Answer(std::string method, std::string path, int status, std::string body = "{}", int times = 1,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Reads the next `times` requests of method and path and closes their connections unanswered.
Scripted Drop(std::string method, std::string path, int times = 1);

struct Recorded {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string remoteAddr;
  std::chrono::steady_clock::time_point at;
};

struct Module {
  std::uint64_t id = 0;
  std::string body;  // the registration body as sent
  std::string name;
  std::string backUrl;
  std::string frontUrl;
  std::string type;
};

class Stub {
 public:
  // Listens on host:port (0 picks a free port) and serves on a thread of its own.
  explicit Stub(std::uint16_t port = 0, std::string host = "127.0.0.1");
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const;

  void Script(Scripted answer);
  void ForgetRegistrations();
  void Reset();
  std::vector<Recorded> Requests() const;
  // The recorded requests of one method whose path starts with `prefix`.
  std::vector<Recorded> Requests(const std::string& method, const std::string& prefix) const;
  std::vector<Module> Modules() const;
  // Blocks until `count` requests matching method/prefix were recorded or `limit` passed.
  bool WaitFor(const std::string& method, const std::string& prefix, std::size_t count,
               std::chrono::milliseconds limit) const;

 private:
  void Serve(http::Request& req, http::ResponseWriter& w, const core::Context& ctx);
  void Control(http::Request& req, http::ResponseWriter& w);
  void Discovery(http::Request& req, http::ResponseWriter& w);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Scripted> scripts_;
  std::vector<Recorded> requests_;
  std::map<std::string, Module> modules_;  // by name
  std::uint64_t nextId_ = 1;

  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::string host_;
  core::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace discovery_stub
