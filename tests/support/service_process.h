// The service binary as a child process with a temporary configuration, for the end-to-end
// suites: started with `--config <dir>/config.json run`, its output in files of its own
// temporary directory, stopped and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/raw_client.h"
#include "support/free_port.h"

extern char** environ;

namespace testsupport {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ServiceOptions {
  // The HTTP port; 0 picks a free one.
  std::uint16_t port = 0;
  // The configuration as an object: "http.host", "http.port", "log.path" (in the temporary
  // directory) and "discovery.url" (a port nobody answers on) are filled in where it has none.
  nlohmann::json config = nlohmann::json::object();
  // The configuration as text, written as it stands (it need not even be valid); when set,
  // `config` is not used.
  std::optional<std::string> configText{};
  // Set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Standard error into the same file as standard output ("stdout").
  bool mergeOutput = false;
  // The temporary directory's name starts with this; a unique suffix follows.
  std::string dirPrefix = "dv-service";
  // What the destructor does to a child still running: this signal, then SIGKILL when it has
  // not ended after `endGrace`.
  int endSignal = SIGKILL;
  std::chrono::milliseconds endGrace{0};
};

class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, ServiceOptions options = {})
      : options_(std::move(options)) {
    port_ = options_.port != 0 ? options_.port : FreePort();
    std::string pattern =
        (std::filesystem::temp_directory_path() / (options_.dirPrefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + pattern);
    dir_ = pattern;
    logPath_ = dir_ / "service.log";
    std::string text;
    if (options_.configText) {
      text = *options_.configText;
      auto parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.contains("log") && parsed["log"].contains("path")) {
        logPath_ = parsed["log"]["path"].get<std::string>();
      }
    } else {
      nlohmann::json config = options_.config;
      auto fill = [&config](const char* section, const char* key, const nlohmann::json& value) {
        if (!config[section].contains(key)) config[section][key] = value;
      };
      fill("http", "host", "127.0.0.1");
      fill("http", "port", port_);
      fill("log", "path", logPath_.string());
      fill("discovery", "url", "http://127.0.0.1:1");
      logPath_ = config["log"]["path"].get<std::string>();
      text = config.dump();
    }
    std::ofstream(dir_ / "config.json") << text;
    Spawn(binary);
  }
  ~ServiceProcess() {
    if (!Exited()) {
      ::kill(pid_, options_.endSignal);
      if (options_.endSignal == SIGKILL || !WaitExit(options_.endGrace)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Waits until the port accepts connections; false when it did not in time or the process
  // ended first.
  bool WaitServing(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Exited()) return false;
      testhttp::Connection c(port_, std::chrono::seconds(1));
      if (c.Connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Signal(int sig) {
    if (!Exited()) ::kill(pid_, sig);
  }
  // Sends `sig` and waits for the exit: the exit status (128 + signal when killed by one), or
  // nullopt when it did not end in time.
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    Signal(sig);
    return WaitExit(limit);
  }
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!Exited() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
  }
  std::optional<int> ExitStatus() {
    Exited();
    return status_;
  }

  pid_t Pid() const { return pid_; }
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  const std::filesystem::path& LogPath() const { return logPath_; }

  std::string Log() const { return ReadFile(logPath_); }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  // Empty when standard error goes with standard output.
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  void Spawn(const std::string& binary) {
    // Everything the child needs is made before the fork: it only opens, duplicates and execs.
    std::string config = (dir_ / "config.json").string();
    std::string out = (dir_ / "stdout").string();
    std::string err = (dir_ / "stderr").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const auto& [name, value] : options_.environment) {
        replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
      }
      if (!replaced) env.emplace_back(*e);
    }
    for (const auto& [name, value] : options_.environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("--config"),
                               config.data(), const_cast<char*>("run"), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int errFd = options_.mergeOutput ? outFd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ServiceOptions options_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
