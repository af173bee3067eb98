// The `healthcheck` command: asks the service running on this host (the configured
// http.host and http.port) for /api/health-check and exits 0 on 200, 1 otherwise. A
// container's HEALTHCHECK runs it, so the image needs no HTTP tool of its own.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "cmd/commands.h"
#include "core/context.h"
#include "platform/http_client.h"

namespace cmd {
namespace {

// The container runtime's own health-check timeout is 30 s by default; answer well before it.
constexpr std::chrono::seconds kHealthCheckTimeout{3};

// What a check prints of an answer's body: the health check's own is one short line.
constexpr std::size_t kBodyShown = 200;

void Print(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

std::string HealthCheckUrl(const config::HttpSection& http) {
  // A wildcard listen address is reached through loopback; an IPv6 literal needs brackets.
  std::string host = http.Host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(http.Port) + "/api/health-check";
}

int HealthCheck() {
  const std::string url = HealthCheckUrl(config::Global().Http);
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kHealthCheckTimeout);
  remote::PlainTransportOptions transport;
  transport.maxIdlePerHost = 0;  // one request: no connection to keep
  remote::Client client(remote::NewPlainTransport(transport));
  auto answer = client.R().SetContext(ctx).Get(url);
  cancel();
  if (!answer) {
    Print(stderr, "healthcheck: " + url + ": " + answer.error().Text());
    return 1;
  }
  const std::string said = "healthcheck: " + url + " answered " + answer->Status + ": " +
                          answer->Body.substr(0, kBodyShown);
  if (answer->StatusCode != 200) {
    Print(stderr, said);
    return 1;
  }
  Print(stdout, said);
  return 0;
}

}  // namespace cmd
