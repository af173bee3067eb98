#pragma once
// A vertica-sim of a test's own, with the options the test needs (TLS, load balancing), in
// front of the PostgreSQL of scripts/test-env (DV_TEST_PG_CONNINFO), whose connection string
// may take extra words (for example "options='-c TimeZone=Europe/Berlin'", so that the
// simulator's sessions run in that zone). It listens on a free loopback port and ends with the
// object.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

class SimProcess {
 public:
  // Null when the simulator did not get ready within a few seconds; `error` says why.
  static std::unique_ptr<SimProcess> Start(std::vector<std::string> options, std::string* error,
                                           std::string usersFile = DV_SIM_USERS_FILE,
                                           const std::string& pgExtra = "") {
    const char* pg = std::getenv("DV_TEST_PG_CONNINFO");
    if (pg == nullptr || *pg == '\0') {
      *error = "DV_TEST_PG_CONNINFO not set";
      return nullptr;
    }
    std::unique_ptr<SimProcess> p(new SimProcess());
    static int counter = 0;
    p->ready_ = (std::filesystem::temp_directory_path() /
                 ("dv_sim_ready_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
                    .string();
    std::filesystem::remove(p->ready_);
    std::vector<std::string> args = {DV_VERTICA_SIM_BIN, "--listen", "127.0.0.1", "--port", "0",
                                     "--pg", pgExtra.empty() ? std::string(pg) : std::string(pg) + " " + pgExtra,
                                     "--users", usersFile, "--ready-file", p->ready_};
    args.insert(args.end(), options.begin(), options.end());
    std::string log = p->ready_ + ".log";
    p->pid_ = ::fork();
    if (p->pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (FILE* f = std::freopen(log.c_str(), "w", stderr)) (void)f;
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(p->ready_);
      std::string line;
      if (in && std::getline(in, line) && line.rfind("port=", 0) == 0) {
        p->port_ = std::stoi(line.substr(5));
        return p;
      }
      int status = 0;
      if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
        p->pid_ = -1;
        std::ifstream err(log);
        *error = "vertica-sim exited: " + std::string(std::istreambuf_iterator<char>(err), {});
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "vertica-sim did not get ready";
    return nullptr;
  }

  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(ready_, ec);
    std::filesystem::remove(ready_ + ".log", ec);
  }

  int port() const { return port_; }
  // What the simulator wrote to standard error so far.
  std::string Log() const {
    std::ifstream in(ready_ + ".log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  SimProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ready_;
};

}  // namespace simtest
