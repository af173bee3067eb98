/*
 * Applies each option to the descriptor with its own setsockopt call, so one the kernel refuses
 * leaves the others in force.
 */
#include "vertica/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vertica {

void ConfigureDatabaseSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // setsockopt takes an int by address, hence these locals in whole seconds.
  int idle = static_cast<int>(kKeepAliveIdle.count());
  int interval = static_cast<int>(kKeepAliveInterval.count());
  int probes = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace vertica
