/*
 * Runs the service binary in a child process against a config written to a scratch directory, and
 * lets a test signal it and read its log. The constructor writes the config, forks, then polls the
 * port, so by the time it returns Serving() is settled for good. Stop() and the destructor share
 * pid_: whichever reaps the child ends its use, and -1 marks that no child is left to signal. The
 * directory lasts as long as the object, so Log() can still be read after Stop().
 */
#pragma once
// The service binary as a child process with a temporary configuration, for the connector's
// end-to-end tests; killed and reaped when the object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http/raw_client.h"
#include "support/free_port.h"

namespace connector_test {

class ServiceProcess {
 public:
  // Starts `binary` listening on 127.0.0.1:`port`; Serving() says whether it came up.
  ServiceProcess(const std::string& binary, std::uint16_t port) : port_(port) {
    dir_ = std::filesystem::temp_directory_path() /
           ("dv-connector-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "config.json")
        << R"({"http":{"host":"127.0.0.1","port":)" << port << R"(},"log":{"path":")"
        << (dir_ / "service.log").string() << R"("},"discovery":{"url":"http://127.0.0.1:1"}})";
    pid_ = ::fork();
    // The child sends stdout and stderr to one file, then execs; _exit(127) is reached only if
    // execl fails, and skips the parent's inherited exit handlers.
    if (pid_ == 0) {
      int out = ::open((dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string cfg = (dir_ / "config.json").string();
      ::execl(binary.c_str(), binary.c_str(), "--config", cfg.c_str(), "run", nullptr);
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && !serving_) {
      testhttp::Connection c(port, std::chrono::seconds(1));
      serving_ = c.Connected();
      if (!serving_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServiceProcess() {
    // False after Stop() has reaped the child or when fork failed; kill(-1) would signal every
    // process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Serving() const { return serving_; }
  // Sends `sig` and waits up to `limit` for the exit; the exit status, or -1.
  int Stop(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the limit stays in force between polls.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string Pid() const { return std::to_string(pid_); }
  std::uint16_t Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ / "service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_;
  bool serving_ = false;
};

using testsupport::FreePort;

}  // namespace connector_test
