#pragma once
// Middleware stages of the router chain: request logging (with optional capture of the
// response body) and recovery from handler faults. The chain contract is in exchange.h.
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/log_port.h"

namespace http {

// The facts about one finished request, handed to the log line formatter.
struct LogParams {
  const Request* Req = nullptr;
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  std::string Path;  // URL path, plus "?" and the raw query when there is one
  std::string ErrorMessage;
  std::int64_t BodySize = 0;
  const std::map<std::string, std::any, std::less<>>* Keys = nullptr;
  std::string ResponseBody;
};

using LogFormatter = std::function<std::string(const LogParams&)>;

struct LoggerConfig {
  const LogPort* Logger = nullptr;
  LogFormatter Formatter;  // none: a default text form of the whole record
  std::vector<std::string> SkipPaths;
  bool WithResponse = false;
};

// One line per finished request, at error level when errors were recorded on it. Paths in
// SkipPaths (compared without the query) write no line.
HandlerFunc LogMiddleware(LoggerConfig config);

// The service's line: "incoming request | StatusCode=%d | Method=%s | Path=%s", then
// " | Error=%s" and " | ResponseBody=%s" when those are not empty.
std::string RequestLogFormatter(const LogParams& params);

// "Error #01: <text>\n" for each recorded error, with "     Meta: <meta>\n" when it has some.
std::string RenderRecordedErrors(const std::vector<RecordedError>& errors);

// Hides the password inside connection URLs ("vertica://user:secret@host" ->
// "vertica://user:***@host").
std::string MaskUrlPasswords(std::string_view text);

// Sends every byte to the client and to a buffer; WriteString goes to the client only.
class BodyWriter : public ForwardingWriter {
 public:
  BodyWriter(ResponseWriter& inner, std::string& buffer)
      : ForwardingWriter(inner), buffer_(buffer) {}
  core::Result<std::size_t> Write(std::string_view data) override;

 private:
  std::string& buffer_;
};

// Turns an exception escaping a later stage into 500 {"Message":"internal server error"},
// after writing a report to `log` at info level. A failure that says the client has gone
// (broken pipe, connection reset) is recorded on the request and nothing is written.
HandlerFunc Recovery(const LogPort& log);

}  // namespace http
