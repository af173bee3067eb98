// The `healthcheck` command a container's HEALTHCHECK runs: the service binary asks the
// service on the configured (or environment-given) address and answers with its exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/commands.h"
#include "stub.h"
#include "support/free_port.h"
#include "support/service_process.h"

using namespace std::chrono_literals;

namespace {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error
};

// The binary's healthcheck with this configuration file and environment prefix; bounded by
// timeout(1) so that a hang fails instead of blocking the suite.
CommandResult RunHealthCheck(const std::filesystem::path& config, const std::string& environment = "") {
  const std::string command = environment + " timeout 30 " DV_SERVICE_BINARY " --config '" +
                              config.string() + "' healthcheck 2>&1";
  CommandResult result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The checker's own configuration: the service's address, a log file of its own.
class HealthCheckCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dv-healthcheck-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Config(std::uint16_t port, const std::string& host = "127.0.0.1") {
    const auto path = dir_ / "checker.json";
    std::ofstream(path) << R"({"http":{"host":")" << host << R"(","port":)" << port
                        << R"(},"log":{"path":")" << LogPath().string() << R"("}})";
    return path;
  }
  std::filesystem::path LogPath() const { return dir_ / "checker.log"; }

  std::filesystem::path dir_;
};

TEST_F(HealthCheckCommand, RunningServiceIsHealthyAndTheCheckWritesNoLog) {
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-healthcheck-service"});
  ASSERT_TRUE(service.WaitServing()) << service.Stdout();

  // The wildcard address the service listens on by default is reached through loopback.
  for (const std::string host : {"127.0.0.1", "0.0.0.0"}) {
    auto result = RunHealthCheck(Config(service.Port(), host));
    EXPECT_EQ(result.status, 0) << host << ": " << result.output;
    EXPECT_NE(result.output.find("answered 200 OK"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(R"("success":1)"), std::string::npos) << result.output;
  }
  // Run every 30 s by the container runtime: nothing of it may pile up in the log.
  EXPECT_FALSE(std::filesystem::exists(LogPath())) << testsupport::ReadFile(LogPath());
}

TEST_F(HealthCheckCommand, PortFromTheEnvironmentWinsOverTheFile) {
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-healthcheck-service"});
  ASSERT_TRUE(service.WaitServing()) << service.Stdout();
  const std::uint16_t nobody = testsupport::FreePort();
  const auto config = Config(nobody);

  EXPECT_EQ(RunHealthCheck(config).status, 1);
  auto result = RunHealthCheck(config, "QUARRENDEL_PLUGIN_VERTICA_HTTP_PORT=" + std::to_string(service.Port()));
  EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(HealthCheckCommand, NoServiceIsUnhealthy) {
  const std::uint16_t nobody = testsupport::FreePort();
  auto result = RunHealthCheck(Config(nobody));
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("http://127.0.0.1:" + std::to_string(nobody) + "/api/health-check"),
            std::string::npos)
      << result.output;
}

TEST_F(HealthCheckCommand, AnswerOtherThan200IsUnhealthy) {
  // Another HTTP server on the port: it answers the path with 404.
  discovery_stub::Stub other;
  const auto port = static_cast<std::uint16_t>(std::stoi(other.Url().substr(other.Url().rfind(':') + 1)));
  auto result = RunHealthCheck(Config(port));
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("answered 404"), std::string::npos) << result.output;
}

TEST_F(HealthCheckCommand, ServiceThatNeverAnswersIsUnhealthyInBoundedTime) {
  // A listening socket nobody accepts from: the connection is made, no answer ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  auto result = RunHealthCheck(Config(ntohs(addr.sin_port)));
  ::close(fd);
  // 124 would be timeout(1)'s: the command must give up on its own.
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("deadline"), std::string::npos) << result.output;
}

TEST(HealthCheckUrl, ListenAddressToTheAddressAsked) {
  struct Case {
    std::string host;
    std::string url;
  };
  for (const Case& c : {Case{"0.0.0.0", "http://127.0.0.1:6055/api/health-check"},
                        Case{"", "http://127.0.0.1:6055/api/health-check"},
                        Case{"127.0.0.2", "http://127.0.0.2:6055/api/health-check"},
                        Case{"localhost", "http://localhost:6055/api/health-check"},
                        Case{"::", "http://[::1]:6055/api/health-check"},
                        Case{"::1", "http://[::1]:6055/api/health-check"},
                        Case{"[::1]", "http://[::1]:6055/api/health-check"}}) {
    config::HttpSection http;
    http.Host = c.host;
    EXPECT_EQ(cmd::HealthCheckUrl(http), c.url) << c.host;
  }
}

}  // namespace
