#pragma once
// The listeners: the protocol listener (a thread per client) and the silent listener that
// accepts connections and never answers, for connect-timeout tests.
#include <string>
#include <thread>

#include "session.h"
#include "socket.h"

namespace vsim {

class Server {
 public:
  explicit Server(ServerContext& context) : context_(context) {}

  // Binds both listeners; silent_port < 0 means no silent listener.
  bool Listen(const std::string& host, int port, int silent_port, std::string* error);
  int port() const { return LocalPort(listener_); }
  int silent_port() const { return silent_.valid() ? LocalPort(silent_) : -1; }

  // Serves until the process ends.
  void Serve();

 private:
  void ServeSilent();

  ServerContext& context_;
  Socket listener_;
  Socket silent_;
};

}  // namespace vsim
