// A Vertica-protocol test server of a test's own: the vertica-sim binary started on a free
// loopback port in front of the test environment's PostgreSQL (DV_TEST_PG_CONNINFO), with
// extra words for its PostgreSQL connection string (for example
// "options='-c TimeZone=Europe/Berlin'", so that its sessions run in that zone). Stopped and
// reaped when the object goes. Needs DV_VERTICA_SIM_BINARY and DV_VERTICA_SIM_USERS defined
// by the build.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PrivateSim {
 public:
  explicit PrivateSim(const std::string& extraPgConninfo) {
    const char* base = std::getenv("DV_TEST_PG_CONNINFO");
    if (base == nullptr || *base == '\0') {
      error_ = "DV_TEST_PG_CONNINFO is not set";
      return;
    }
    char pattern[] = "/tmp/dv-private-sim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    const std::string ready = (dir_ / "ready").string();
    const std::string log = (dir_ / "sim.log").string();
    std::vector<std::string> args = {DV_VERTICA_SIM_BINARY,
                                     "--listen", "127.0.0.1",
                                     "--port", "0",
                                     "--silent-port", "-1",
                                     "--pg", std::string(base) + " " + extraPgConninfo,
                                     "--users", DV_VERTICA_SIM_USERS,
                                     "--ready-file", ready};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* out = std::freopen(log.c_str(), "w", stderr);
      (void)out;
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Bounded: the simulator writes its ready file within a second when PostgreSQL answers.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(ready);
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with("port=")) port_ = line.substr(5);
      }
      if (!port_.empty()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "vertica-sim exited: " + ReadLog();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "vertica-sim did not get ready: " + ReadLog();
  }

  ~PrivateSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateSim(const PrivateSim&) = delete;
  PrivateSim& operator=(const PrivateSim&) = delete;

  bool Ready() const { return !port_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Port() const { return port_; }

 private:
  std::string ReadLog() const {
    std::ifstream in(dir_ / "sim.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string port_;
  std::string error_;
};

}  // namespace testsupport
