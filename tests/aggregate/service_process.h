#pragma once
// The service binary as a child process on a free loopback port, with a temporary folder for
// its configuration, log and output; killed and reaped, and its folder removed, when the object
// goes. Used by the aggregate end-to-end tests and the aggregate service benchmark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http/raw_client.h"

namespace testservice {

inline std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ServiceProcess {
 public:
  // `logLevel`: the service's log threshold (4 info, 2 error only).
  ServiceProcess(const std::string& binary, const std::filesystem::path& dir, int logLevel = 4)
      : port_(FreePort()), dir_(dir) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "config.json")
        << R"({"http": {"host": "127.0.0.1", "port": )" << port_ << R"(}, "log": {"path": ")"
        << LogPath().string() << R"(", "lvl": )" << logLevel
        << R"(}, "discovery": {"url": "http://127.0.0.1:1"}})";
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open((dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string cfg = (dir_ / "config.json").string();
      ::execl(binary.c_str(), binary.c_str(), "--config", cfg.c_str(), "run", nullptr);
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the port accepts connections; false when the process ended or time ran out.
  bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      testhttp::Connection c(port_, std::chrono::seconds(1));
      if (c.Connected()) return true;
    }
    return false;
  }

  std::uint16_t Port() const { return port_; }
  std::filesystem::path LogPath() const { return dir_ / "service.log"; }
  std::string Log() const {
    std::ifstream in(LogPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::uint16_t port_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace testservice
