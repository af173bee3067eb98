// End-to-end: the service process with a temporary configuration, over loopback HTTP.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "http/raw_client.h"
#include "support/free_port.h"
#include "support/service_process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::ServiceOptions;
using testsupport::ServiceProcess;

// One record of the log file: its level and its message, unquoted.
struct LogRecord {
  std::string level;
  std::string message;
  std::string traceId;
};

// Returns the value of one key=value field of a log line, or an empty string when the key is not
// there. The space in front of the key keeps it from matching the tail of a longer key, which also
// means that a field at the very start of a line is not found.
std::string FieldOf(const std::string& line, const std::string& key) {
  std::string needle = " " + key + "=";
  std::size_t at = line.find(needle);
  if (at == std::string::npos) return {};
  std::size_t i = at + needle.size();
  if (i >= line.size()) return {};
  // An unquoted value runs to the next space. For the last field find gives npos, and substr then
  // cuts the length down to what is left of the line.
  if (line[i] != '"') return line.substr(i, line.find(' ', i) - i);
  std::string out;
  // Steps over the opening quote and stops at the first quote that is not escaped, so a value
  // written as "a \"b\" c" comes back as a "b" c.
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char c = line[++i];
      // An escaped n or t becomes a newline or tab again; any other escaped character, such as a
      // quote or backslash, stands for itself.
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// Makes one record per line of the log. A field that a line lacks is left empty, so the vector
// always has as many records as the text has lines.
std::vector<LogRecord> ParseLog(const std::string& text) {
  std::vector<LogRecord> records;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    records.push_back(
        {FieldOf(line, "logLevel"), FieldOf(line, "message"), FieldOf(line, "traceId")});
  }
  return records;
}

nlohmann::json ConfigFor(std::uint16_t port, const fs::path& logPath, bool withResponse = false,
                         int readTimeout = 0) {
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, so these nested lists become objects and not arrays.
  return {{"http", {{"host", "127.0.0.1"}, {"port", port}, {"read_timeout", readTimeout}}},
          {"log", {{"path", logPath.string()}, {"with_response", withResponse}}},
          {"discovery", {{"url", "http://127.0.0.1:1"}}}};
}

// Waits until the service has accepted a connection on `port` and read all bytes sent to it:
// the receive queue of its side of the connection (in /proc/net/tcp) is empty. Bounded.
bool ServerHasReadEverything(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    bool established = false, unread = false;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      // The first five columns are the slot, the local address, the remote address, the state, and
      // the send and receive queues joined by a colon.
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // State 01 is an established connection, and ports are written in hex, so 8080 stands there
      // as 1F90. Matching the local port picks the service's end; the client's end has this port
      // in the remote column.
      if (state != "01" || std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) {
        continue;
      }
      established = true;
      // The part after the colon is the receive queue. One connection with bytes left in it is
      // enough to keep waiting.
      unread = unread || std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0;
    }
    // Without the check for an established connection, a table that does not list the connection
    // yet would pass as everything read.
    if (established && !unread) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Parameter: the program to start.
class ServiceE2E : public ::testing::TestWithParam<std::string> {
 protected:
  // Starts the program on a free port with a log directory named after this process and port, so
  // runs side by side do not share a log. FAIL only leaves this function and not the calling test,
  // which is why the tests return when service is null.
  void StartService(bool withResponse = false, int readTimeout = 0) {
    port = FreePort();
    logDir = fs::path(::testing::TempDir()) /
             ("dv-e2e-log-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    fs::create_directories(logDir);
    service = std::make_unique<ServiceProcess>(
        GetParam(), ServiceOptions{.port = port,
                                   .config = ConfigFor(port, LogPath(), withResponse, readTimeout),
                                   .dirPrefix = "dv-e2e"});
    if (!service->WaitServing()) {
      // The output is copied before the reset, which destroys the object that holds it.
      std::string why = service->Stdout() + service->Stderr();
      service.reset();
      FAIL() << "the service did not start: " << why;
    }
  }
  fs::path LogPath() const { return logDir / "service.log"; }
  std::vector<LogRecord> Log() const { return ParseLog(ReadFile(LogPath())); }

  std::optional<testhttp::Response> Call(const std::string& raw) {
    // Each call opens a connection of its own, so a request does not depend on what an earlier one
    // left behind.
    testhttp::Connection c(port);
    return c.RoundTrip(raw);
  }

  // The records whose message starts with `prefix`.
  std::vector<LogRecord> Messages(const std::string& prefix) const {
    std::vector<LogRecord> out;
    // The file is read again on each call. The tests look at it after Stop, when the process has
    // ended and has written its last lines.
    for (auto& r : Log()) {
      if (r.message.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  std::uint16_t port = 0;
  fs::path logDir;
  // Null until StartService has succeeded, and null again if the program did not come up.
  std::unique_ptr<ServiceProcess> service;
};

TEST_P(ServiceE2E, HealthCheckRedirectsAndNotFound) {
  StartService();
  if (!service) return;
  auto r = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(r);
  // The date changes from run to run, so it is cut out before the rest of the response is compared
  // byte for byte.
  std::string withoutDate = std::regex_replace(r->raw, std::regex("Date: [^\r]*\r\n"), "");
  EXPECT_EQ(withoutDate,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 31\r\n\r\n{\"version\":\"2.8.2\",\"success\":1}");

  // The path exists for GET only, and the wrong method is answered with 404, not with 405.
  r = Call(testhttp::Post("/api/v1/info", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
  EXPECT_EQ(r->Header("content-type"), "text/plain");

  r = Call(testhttp::Get("/api/v1/info/?a=1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r->Header("location"), "/api/v1/info?a=1");
  EXPECT_EQ(r->body, "<a href=\"/api/v1/info?a=1\">Moved Permanently</a>.\n\n");
  // A POST gets 307 and not 301, because 307 obliges the client to repeat the same method and body
  // at the new address.
  r = Call(testhttp::Post("/api/v1/get-rows/", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(r->Header("location"), "/api/v1/get-rows");
  EXPECT_EQ(r->body, "");

  // Only the presence of an answer is checked here. The log check below leaves the status open in
  // the same way and compares what stands before and after it.
  r = Call(testhttp::Get("/api/v1/info?x=1"));
  ASSERT_TRUE(r);

  ASSERT_EQ(service->Stop(SIGTERM), 0);
  auto lines = Messages("incoming request");
  // Of the five requests, only the 404 and the last GET are logged.
  ASSERT_EQ(lines.size(), 2u) << "health check and redirects write no line";
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message,
            "incoming request | StatusCode=404 | Method=POST | Path=/api/v1/info");
  EXPECT_EQ(lines[0].traceId.size(), 32u);
  // An ID of all zeros is invalid in the W3C trace context format, so this shows that a real one
  // was made although the request brought none.
  EXPECT_NE(lines[0].traceId, std::string(32, '0'));
  EXPECT_TRUE(lines[1].message.starts_with("incoming request | StatusCode="));
  EXPECT_TRUE(lines[1].message.ends_with(" | Method=GET | Path=/api/v1/info?x=1"));
}

TEST_P(ServiceE2E, BindingErrorsAnswerTheCommonBody) {
  StartService();
  if (!service) return;
  struct Case {
    std::string body;
    std::string errorPrefix;
  };
  // An empty body fails at its end, and a string in a number's place fails by type. Both give the
  // same outer body and differ only in the error text.
  for (const Case& tc :
       {Case{"", "EOF"}, Case{R"({"limit":"ten"})", "json: cannot unmarshal string"}}) {
    // The second part of the traceparent header is the caller's trace ID, and it has to come back
    // as traceID in the answer.
    auto r = Call(
        testhttp::Post("/api/v1/get-rows", tc.body,
                       "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto body = nlohmann::json::parse(r->body);
    EXPECT_EQ(body["code"], "bad request");
    EXPECT_EQ(body["httpCode"], 400);
    EXPECT_EQ(body["title"], "Bad request");
    EXPECT_EQ(body["message"], "received unexpected data types");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(tc.errorPrefix)) << r->body;
    EXPECT_EQ(body["traceID"], "4bf92f3577b34da6a3ce929d0e0e4736");
  }
  ASSERT_EQ(service->Stop(SIGTERM), 0);
  auto lines = Messages("incoming request | StatusCode=400");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "error");
  // The message ends its error part with a newline. It is escaped in the file, and FieldOf has
  // turned it back by the time it is compared here.
  EXPECT_NE(lines[0].message.find(" | Error=Error #01: [bad request] - Bad request: received "
                                  "unexpected data types, error: EOF\n"),
            std::string::npos);
}

TEST_P(ServiceE2E, AFailingHandlerAnswers500AndTheServiceGoesOn) {
  if (GetParam() == DV_SERVICE_BINARY) {
    GTEST_SKIP() << "only the run harness has a handler that throws";
  }
  StartService();
  if (!service) return;
  auto r = Call(testhttp::Post("/api/module/v1/check-connection", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"Message":"internal server error"})");
  // Sent on a new connection after the failure, to tell a handler that failed from a process that
  // died.
  auto health = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << "the process survives a failing handler";

  ASSERT_EQ(service->Stop(SIGTERM), 0);
  auto report = Messages("[Recovery] ");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].level, "info");
  EXPECT_TRUE(report[0].message.ends_with(" panic recovered:"));
  // The prefix match finds the text at the start of a message, so the failure is a record of its
  // own and not part of the report's line.
  EXPECT_EQ(Messages("index out of range").size(), 1u) << "the failure's text follows the report";
  auto lines = Messages("incoming request | StatusCode=500");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("Path=/api/module/v1/check-connection"), std::string::npos);
}

TEST_P(ServiceE2E, ResponseBodiesInTheLogAndTheConfigEndpoint) {
  StartService(/*withResponse=*/true);
  if (!service) return;
  auto r = Call(testhttp::Get("/api/module/v1/config"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json; charset=utf-8");
  // Compared as text, so the order of the keys counts as well as the values. ConfigFor sets only a
  // few of them and the rest are defaults, so a new setting or a changed default has to be entered
  // here too.
  std::string want =
      R"({"DiscoveryID":0,"log":{"Lvl":4,"Path":")" + LogPath().string() +
      R"(","WithResponse":true,"ShipQueueRecords":10000,"ShipQueueBytes":16777216},"http":{"host":"127.0.0.1","port":)" + std::to_string(port) +
      R"(,"max_header_size":0,"read_timeout":0,"max_body_size":0,"shutdown_grace":0,"header_timeout":60,"body_timeout":60,"write_timeout":60,"handler_wait_timeout":5,"body_budget":0},"RabbitMQ":{"User":"guest","Host":"127.0.0.1","Port":"5673","VHost":""},"Path":{"TmpStoragePath":""},"module":{"back_url":"http://host.docker.internal:6055"},"discovery":{"url":"http://127.0.0.1:1"},"Database":{"MaxOpenedConnections":10,"MaxIdleConnections":10,"TlsMode":"disable","TlsCaFile":"","TlsCertFile":"","TlsKeyFile":"","LoadBalance":false,"NodeConnectTimeout":5,"IdleTimeout":0,"MaxLifetime":1800,"MaxIdleConnectionsTotal":256},"Debug":{"SkipCertVerify":false}})";
  EXPECT_EQ(r->body, want);
  ASSERT_EQ(service->Stop(SIGTERM), 0);
  auto lines =
      Messages("incoming request | StatusCode=200 | Method=GET | Path=/api/module/v1/config");
  ASSERT_EQ(lines.size(), 1u);
  // With with_response on, the logged line ends with the body exactly as the client received it.
  EXPECT_EQ(lines[0].message,
            "incoming request | StatusCode=200 | Method=GET | "
            "Path=/api/module/v1/config | ResponseBody=" +
                want);
}

TEST_P(ServiceE2E, MetricsScrape) {
  StartService();
  if (!service) return;
  // The process metrics: CPU since the previous call, so 0 on the first one.
  auto usage = Call(testhttp::Get("/api/v1/metrics"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, 200);
  auto figures = nlohmann::json::parse(usage->body);
  // rfind with position 0 looks only at the start of the body, so this is a prefix check.
  EXPECT_EQ(usage->body.rfind("{\"cpu\":0,\"memory\":", 0), 0u) << usage->body;
  EXPECT_GT(figures["memory"].get<double>(), 0);
  EXPECT_LT(figures["memory"].get<double>(), 100);
  // Gives the scrape below at least one health check request to show in its histogram.
  ASSERT_TRUE(Call(testhttp::Get("/api/health-check")));
  auto plain = Call(testhttp::Get("/metrics_v2"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_TRUE(plain->Header("content-type").starts_with("text/plain; version=0.0.4"));
  std::istringstream in(plain->body);
  std::string line;
  int series = 0, buckets = 0;
  while (std::getline(in, line)) {
    // Lines starting with # are the help and type lines of the format; what remains is one sample
    // per line.
    if (line.empty() || line[0] == '#') continue;
    ++series;
    EXPECT_NE(line.find("service=\"database-vertica\""), std::string::npos) << line;
    if (line.starts_with("http_request_duration_seconds_bucket{") &&
        line.find("path=\"/api/health-check\"") != std::string::npos) {
      ++buckets;
    }
  }
  EXPECT_GT(series, 10);
  // A histogram writes one line per bucket bound, so six lines mean six bounds under a single set
  // of labels for this path.
  EXPECT_EQ(buckets, 6);
  // Exemplars, which carry the trace ID, belong to the OpenMetrics format requested next and must
  // not leak into the plain one.
  EXPECT_EQ(plain->body.find("traceID"), std::string::npos);

  auto om =
      Call(testhttp::Get("/metrics_v2", "Accept: application/openmetrics-text; version=1.0.0\r\n"));
  ASSERT_TRUE(om);
  EXPECT_TRUE(om->Header("content-type").starts_with("application/openmetrics-text"));
  EXPECT_TRUE(std::regex_search(om->body, std::regex(R"(# \{traceID="[0-9a-f]{32}"\})")));

  auto gz = Call(testhttp::Get("/metrics_v2", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->Header("content-encoding"), "gzip");
  ASSERT_GE(gz->body.size(), 2u);
  // A gzip stream begins with the bytes 1f 8b. The cast is needed because char may be signed.
  EXPECT_EQ(static_cast<unsigned char>(gz->body[0]), 0x1f);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
  EXPECT_TRUE(Messages("incoming request").empty()) << "none of these paths is logged";
}

TEST_P(ServiceE2E, SigtermStopsGracefully) {
  StartService();
  if (!service) return;
  ASSERT_EQ(service->Stop(SIGTERM), 0);
  EXPECT_TRUE(service->Stdout().starts_with("Running with "));
  std::vector<std::string> lifecycle;
  for (const auto& r : Log()) {
    if (r.message.starts_with("registered hook") || r.message.starts_with("HTTP server") ||
        r.message.starts_with("HttpServer")) {
      // The measured time differs on each run, so it is replaced: "termination in 3ms (out"
      // becomes "termination in D (out".
      lifecycle.push_back(r.level + " " +
                          std::regex_replace(r.message, std::regex(" in [^ ]+ "), " in D "));
    }
  }
  ASSERT_EQ(lifecycle.size(), 4u);
  EXPECT_EQ(lifecycle[0], "info HTTP server listening on 127.0.0.1:" + std::to_string(port));
  // Deregistration (order 1) has ended before the HTTP server's shutdown (order 2) begins.
  EXPECT_EQ(lifecycle[1],
            "info registered hook finished termination in D (out of maximum 10s) for component: "
            "\"serviceRegistry\" (order: 1)");
  // The serving task ends as soon as the shutdown begins and the hook reports when it is done;
  // the two run in different threads, so their lines may come in either order.
  std::vector<std::string> stopLines(lifecycle.begin() + 2, lifecycle.end());
  // After sorting, the HTTP line comes first whatever the order in the log, because a capital H
  // sorts before the r of registered.
  std::sort(stopLines.begin(), stopLines.end());
  EXPECT_EQ(stopLines[0], "info HTTP server closed");
  EXPECT_EQ(stopLines[1],
            "info registered hook finished termination in D (out of maximum 10s) for component: "
            "\"httpServer\" (order: 2)");
}

TEST_P(ServiceE2E, ARequestStillRunningAtTheStopTimesTheHookOut) {
  StartService();
  if (!service) return;
  // A request whose body never completes keeps its connection busy (no read time-out set).
  testhttp::Connection slow(port);
  // Announces 100 bytes of body and sends 4, so the handler goes on waiting for the rest while the
  // connection stays open.
  ASSERT_TRUE(
      slow.Send("POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\""));
  // If the signal came before the service had read these bytes, it could stop without a running
  // request and the hook would not time out.
  ASSERT_TRUE(ServerHasReadEverything(port)) << "the service never read the request";
  // The wait must be longer than the 10 s the hook is given. The exit status is still 0 although
  // the hook timed out.
  ASSERT_EQ(service->Stop(SIGTERM, 25s), 0);
  auto timedOut = Messages("registered hook timed out after");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0].message,
            "registered hook timed out after 10s for component: \"httpServer\" (order: 2)");
}

TEST_P(ServiceE2E, PortAlreadyTakenStopsWithStatusOne) {
  StartService();
  if (!service) return;
  EXPECT_EQ(service->Stop(SIGTERM), 0);
  // Hold a port, then start the service on it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux a socket that is only bound may not stop another bind when both
  // allow address reuse, while a listening one does.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t taken = ntohs(addr.sin_port);

  fs::path dir = fs::path(::testing::TempDir()) / ("dv-e2e-taken-" + std::to_string(taken));
  fs::create_directories(dir);
  ServiceProcess p(GetParam(), {.port = taken,
                                .config = ConfigFor(taken, dir / "service.log"),
                                .dirPrefix = "dv-e2e"});
  // Waits for the process to end by itself, as it is not expected to serve at all here.
  auto status = p.WaitExit(20s);
  ::close(holder);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(p.Stdout().starts_with("Running with "));
  bool sawBindError = false;
  // The exit status does not tell why the start failed, so the log must name the address and the
  // system's reason.
  for (const auto& r : ParseLog(ReadFile(dir / "service.log"))) {
    if (r.level == "error" &&
        r.message == "HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:" +
                         std::to_string(taken) + ": bind: address already in use") {
      sawBindError = true;
    }
  }
  EXPECT_TRUE(sawBindError);
}

TEST_P(ServiceE2E, BadInputNeverTakesTheServiceDown) {
  StartService();
  if (!service) return;
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1200 * 1024, 'a') + "\r\n\r\n",
      "POST /api/v1/get-rows HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nnot json",
      "DELETE /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& raw : bad) {
    testhttp::Connection c(port);
    // The result is ignored on purpose of the check: the service may close the connection before
    // it has taken all the bytes, and a failed send is fine here.
    c.Send(raw);
    // Closing the sending side tells the service that nothing more follows, so an unfinished
    // request does not keep WaitClosed waiting for more input.
    c.ShutdownWrite();
    c.WaitClosed();
  }
  // What each bad request was answered is not checked; only that a new client is still served.
  auto r = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

TEST_P(ServiceE2E, SlowClientsAreCutOffAtTheReadTimeout) {
  StartService(/*withResponse=*/false, /*readTimeout=*/1);
  if (!service) return;
  testhttp::Connection slow(port, 5s);
  // The empty line that ends the headers is missing, so the request never becomes complete and the
  // 1 s read time-out has to end it, well within the client's own 5 s.
  ASSERT_TRUE(slow.Send("GET /api/health-check HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.WaitClosed());
  // The connection is closed without a single byte of an answer.
  EXPECT_EQ(slow.Pending(), "");
  auto r = Call(testhttp::Get("/api/health-check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

TEST_P(ServiceE2E, TheBodyLimitComesFromTheFileOrTheEnvironment) {
  // One way of setting the limit per case: the same value 1 comes once from the configuration file
  // and once from an environment variable, and the service must behave alike.
  struct Case {
    const char* name;
    nlohmann::json httpSettings;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  const Case cases[] = {
      {"file", {{"max_body_size", 1}}, {}},
      {"environment", nlohmann::json::object(), {{"QUARRENDEL_PLUGIN_VERTICA_HTTP_MAX_BODY_SIZE", "1"}}},
  };
  for (const auto& c : cases) {
    const std::uint16_t p = FreePort();
    nlohmann::json config = {{"http", {{"host", "127.0.0.1"}, {"port", p}}}};
    // update merges the case's keys into the http section. The empty object of the environment
    // case leaves the file without a limit, so the value can come only from the variable.
    config["http"].update(c.httpSettings);
    ServiceProcess svc(GetParam(), ServiceOptions{.port = p,
                                                  .config = config,
                                                  .environment = c.environment,
                                                  .dirPrefix = "dv-e2e"});
    ASSERT_TRUE(svc.WaitServing()) << c.name << ": " << svc.Stdout() << svc.Stderr();

    testhttp::Connection settings(p);
    auto r = settings.RoundTrip(testhttp::Get("/api/module/v1/config"));
    ASSERT_TRUE(r) << c.name;
    // The endpoint shows the limit in effect, whichever source it came from. The unit is MiB, as
    // the two requests below show.
    EXPECT_NE(r->body.find(R"("max_body_size":1,)"), std::string::npos) << c.name << ": " << r->body;

    // 1 MiB is read (the route answers for itself); one byte more is refused before the body.
    testhttp::Connection atLimit(p, 10s);
    // Exactly 1 << 20 = 1,048,576 bytes, the largest body allowed. The route may refuse the blanks
    // for its own reasons, so any status but 413 will do.
    r = atLimit.RoundTrip(testhttp::Post("/api/v1/table-list", std::string(1 << 20, ' ')));
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->status, 413) << c.name;
    testhttp::Connection above(p, 5s);
    // Only the headers are sent, announcing 1,048,577 bytes. An answer can therefore come only
    // from the announced length, since a service that waited for the body would let the client's 5
    // s run out.
    r = above.RoundTrip("POST /api/v1/table-list HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string((1 << 20) + 1) + "\r\n\r\n");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 413) << c.name;

    // Refusals of the server itself are part of the scrape.
    testhttp::Connection scrape(p);
    r = scrape.RoundTrip(testhttp::Get("/metrics_v2"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->body.find(R"(http_server_refusals_total{reason="handler_limit")"), std::string::npos)
        << c.name;
    EXPECT_EQ(svc.Stop(SIGTERM), 0) << c.name;
  }
}

// Runs each test above against both programs. The parameters are paths, which googletest does not
// accept as test names, so the function turns them into plain words.
INSTANTIATE_TEST_SUITE_P(Programs, ServiceE2E,
                         ::testing::Values(std::string(DV_RUN_HARNESS),
                                           std::string(DV_SERVICE_BINARY)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == DV_SERVICE_BINARY ? std::string("ServiceBinary")
                                                                  : std::string("RunHarness");
                         });

}  // namespace
