// The options a database connection's socket carries, read back from the open socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "vertica/connection.h"
#include "vertica/scripted_server.h"

namespace vertica {
namespace {

using testing::Peer;
using testing::ScriptedServer;

// The descriptor of this process's TCP socket connected to 127.0.0.1:port, or -1.
int SocketConnectedTo(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      // The server's accepted socket has the port as its local one, not as its peer's.
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

TEST(DatabaseSocket, KeepAliveNoticesADeadPeerWithinAboutTwoMinutes) {
  std::promise<void> checked;
  ScriptedServer server([&](Peer& peer) {
    peer.AcceptLogin();
    checked.get_future().wait();
  });
  auto conn = Connection::Open(core::Context::Background(), server.MakeDsn());
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  int fd = SocketConnectedTo(server.MakeDsn().port);
  ASSERT_GE(fd, 0) << "no socket connected to the server";
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  int idle = IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
  int interval = IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  int probes = IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(idle, 60);  // an idle minute before the first probe
  EXPECT_GE(probes, 2);
  EXPECT_LE(probes, 5);
  // Idle time plus the unanswered probes: the connection ends after about two minutes.
  EXPECT_GE(idle + interval * probes, 90);
  EXPECT_LE(idle + interval * probes, 150);
  checked.set_value();
  (*conn)->Close();
}

}  // namespace
}  // namespace vertica
