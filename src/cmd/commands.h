#pragma once
// The commands and the start-up sequence of the service binary.
#include <string>
#include <string_view>

#include "app/run.h"
#include "config/service_config.h"

namespace cmd {

// The `echo` output: the two header lines, then the configuration in `format`, then a line
// feed. The header always names the default configuration path.
std::string EchoText(const config::ServiceConfig& cfg, std::string_view format);
void Echo(std::string_view format);

// The `run` command; returns the process exit status. `options` lets a program built around
// the same start-up add wiring of its own (the end-to-end tests' harness does).
int Run(const app::RunOptions& options = {});

// The `healthcheck` command: GET /api/health-check of the service at http.host/http.port
// (a wildcard address through loopback); 0 on 200, 1 otherwise, within a few seconds.
std::string HealthCheckUrl(const config::HttpSection& http);
int HealthCheck();

// The whole program: version, command line, configuration, tracing, logger, command.
int Main(int argc, const char* const* argv, const app::RunOptions& runOptions = {});

}  // namespace cmd
