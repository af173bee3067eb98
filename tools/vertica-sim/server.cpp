/*
 * Accepts clients and gives each a detached thread that owns its socket and Session, while a
 * further thread holds the silent connections. Listen has to succeed before Serve, which blocks
 * and returns only when accept fails. The threads use this object and its context without owning
 * them, so both must outlive every session.
 */
#include "server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace vsim {

bool Server::Listen(const std::string& host, int port, int silent_port, std::string* error) {
  listener_ = vsim::Listen(host, port, error);
  if (!listener_.valid()) return false;
  if (silent_port >= 0) {
    silent_ = vsim::Listen(host, silent_port, error);
    if (!silent_.valid()) return false;
  }
  return true;
}

void Server::Serve() {
  if (silent_.valid()) std::thread([this] { ServeSilent(); }).detach();
  while (true) {
    Socket client = Accept(listener_);
    if (!client.valid()) {
      std::perror("vertica-sim: accept");
      return;
    }
    std::thread([this, s = std::move(client)]() mutable {
      try {
        Session session(std::move(s), context_);
        session.Run();
      } catch (const std::exception& e) {  // one broken session must not end the server
        std::fprintf(stderr, "vertica-sim: session ended: %s\n", e.what());
      }
    }).detach();
  }
}

void Server::ServeSilent() {
  // Held connections are read and discarded (so a closed peer is noticed and its socket
  // freed) but never answered.
  std::vector<Socket> held;
  while (true) {
    std::vector<pollfd> fds;
    fds.push_back({silent_.fd(), POLLIN, 0});
    for (const auto& s : held) fds.push_back({s.fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    std::vector<Socket> still_open;
    for (size_t i = 1; i < fds.size(); ++i) {
      // fds[0] is the listener, so the held socket for fds[i] is held[i - 1].
      Socket& s = held[i - 1];
      if (fds[i].revents != 0) {
        char buf[4096];
        ssize_t n = ::recv(s.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) continue;  // closed
      }
      still_open.push_back(std::move(s));
    }
    held = std::move(still_open);
    if (fds[0].revents & POLLIN) {
      // New clients are added after the held list is rebuilt; adding them earlier would break the
      // match between fds and held.
      Socket client = Accept(silent_);
      if (client.valid() && held.size() < 4096) held.push_back(std::move(client));
    }
  }
}

}  // namespace vsim
