#pragma once
// The shared outbound HTTP client of the platform clients (discovery, file storage).
//
//   auto service = remote::NewHTTPClientService({remote::WithLogger(config),
//                                                remote::WithTraceInjection()});
//   auto res = service->GetClient()->R()
//                  .SetContext(ctx)
//                  .SetHeader("Content-Type", "application/json")
//                  .SetBody(json::Marshal(request))
//                  .SetResult(answer)  // decoded when the status is 2xx other than 204
//                  .Post("http://127.0.0.1:6111/api/module/v1/discovery");
//
// A request ends when the server answers, the connection fails or the request's context
// ends; there is no overall time limit, and cancelling the context closes the socket at once.
// The client keeps no cookies and reuses keep-alive connections (at most 100 idle per host).
// Transport layers wrap one another: each option replaces the current transport by a layer
// around it, so the last option applied is the outermost layer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "http/message.h"
#include "json/codec.h"
#include "logging/system_logger.h"
#include "platform/url.h"

namespace remote {

// A response body, read from the start; Close releases it (and ends the request's span).
class Body {
 public:
  virtual ~Body() = default;
  // Up to `size` bytes; 0 at the end.
  virtual core::Result<std::size_t> Read(char* out, std::size_t size) = 0;
  virtual core::Error Close() = 0;
};

// A body over bytes already in memory.
std::shared_ptr<Body> BytesBody(std::string bytes);
// Reads `body` to its end.
core::Result<std::string> ReadAll(Body& body);

struct Request {
  std::string Method;
  Url URL;
  http::Headers Header;
  std::string Body;        // sent with a Content-Length
  std::shared_ptr<remote::Body> BodyStream;  // sent chunked when set (Body is then ignored)
  core::Context Ctx;
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  http::Headers Header;
  std::shared_ptr<remote::Body> Body;  // never null
  // When the status line and headers had arrived.
  std::chrono::steady_clock::time_point HeadersAt;
};

// One transport layer: sends a request and gives back the response or the failure.
using RoundTripper = std::function<core::Result<Response>(Request&)>;

// The plain transport: HTTP/1.1 over TCP, or over TLS with certificate and host name
// verification for https. Connections are reused when both sides keep them alive.
struct PlainTransportOptions {
  std::size_t maxIdlePerHost = 100;  // 0 keeps no connection
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  // Extra CA certificates (PEM) trusted next to the system's; for tests of a private CA.
  std::string extraCaFile;
};
RoundTripper NewPlainTransport(const PlainTransportOptions& options = {});

class Client;

// Collects one request; the verb methods send it.
class RequestBuilder {
 public:
  explicit RequestBuilder(const Client& client) : client_(client) {}

  RequestBuilder& SetContext(const core::Context& ctx);
  RequestBuilder& SetHeader(std::string name, std::string value);
  RequestBuilder& SetContentType(std::string value);
  // A body of JSON text (or any bytes); the content type is the caller's to set.
  RequestBuilder& SetBody(std::string body);
  // A body produced while it is sent (sent chunked).
  RequestBuilder& SetBodyStream(std::shared_ptr<Body> body);
  // The decoder of a successful answer (2xx other than 204). A decoding failure fails the
  // call like a transport failure.
  RequestBuilder& SetResultDecoder(std::function<core::Error(std::string_view body)> decode);
  template <class T>
  RequestBuilder& SetResult(T& out) {
    return SetResultDecoder([&out](std::string_view body) { return json::Unmarshal(body, out); });
  }
  // Leaves the body unread for the caller (RawBody of the response).
  RequestBuilder& SetDoNotParseResponse(bool on);

  struct Answer {
    int StatusCode = 0;
    std::string Status;
    http::Headers Header;
    std::string Body;                   // the whole body, unless left unread
    std::shared_ptr<remote::Body> RawBody;  // the unread body when left unread, else null
    bool IsSuccess() const { return StatusCode >= 200 && StatusCode <= 299; }
  };

  core::Result<Answer> Get(std::string_view url) { return Execute("GET", url); }
  core::Result<Answer> Post(std::string_view url) { return Execute("POST", url); }
  core::Result<Answer> Put(std::string_view url) { return Execute("PUT", url); }
  core::Result<Answer> Delete(std::string_view url) { return Execute("DELETE", url); }
  core::Result<Answer> Execute(std::string method, std::string_view url);

 private:
  const Client& client_;
  core::Context ctx_;
  http::Headers header_;
  std::string body_;
  std::shared_ptr<Body> bodyStream_;
  std::function<core::Error(std::string_view)> decode_;
  bool doNotParse_ = false;
};

class Client {
 public:
  explicit Client(RoundTripper transport) : transport_(std::move(transport)) {}
  RequestBuilder R() const { return RequestBuilder(*this); }
  core::Result<Response> Do(Request& request) const { return transport_(request); }

  const RoundTripper& Transport() const { return transport_; }
  void SetTransport(RoundTripper transport) { transport_ = std::move(transport); }

 private:
  RoundTripper transport_;
};

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  virtual std::shared_ptr<Client> GetClient() const = 0;
};

// ---- the logging layer ----

// What one logged request looks like.
struct LogParams {
  std::string Host;
  std::string RemoteAddr;  // empty for outgoing requests
  std::string URL;         // with the query; a password is masked
  std::string ContentType;
  std::string Method;
  std::string Status;
  int StatusCode = 0;
  std::string Response;  // the body when WithResponse is on
  std::chrono::nanoseconds Duration{0};

  // The default text form: "{Host RemoteAddr URL ... Duration}".
  std::string String() const;
};

struct SkipPaths {
  std::vector<std::string> OKStatus;     // not logged when answered 200
  std::vector<std::string> AllStatuses;  // never logged
};

struct LoggerConfig {
  const logging::ContextLogger* Logger = nullptr;  // none: no logging layer
  std::function<std::string(const LogParams&)> Formatter;  // none: LogParams::String
  SkipPaths Skip;
  bool WithResponse = false;
};

// "client request | Duration=12.345678ms | Status=200 OK | Method=GET | URL=..." plus
// " | ResponseBody=..." and " | RemoteAddr=..." when those are set.
std::string RequestLineFormatter(const LogParams& params);

// The logging layer around `next`, or `next` itself when the config has no logger.
RoundTripper NewTransport(RoundTripper next, LoggerConfig config);

// The tracing layer: a client span "HTTP <METHOD>" per request, the trace context injected
// into the request headers, failures (and statuses of 400 and above) marked on the span.
RoundTripper NewTraceTransport(RoundTripper next);

// ---- the service ----

using Option = std::function<void(Client&)>;
Option WithLogger(LoggerConfig config);
Option WithTraceInjection();

// A client over the plain transport with the options applied in order.
std::shared_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options = {},
                                                        const PlainTransportOptions& plain = {});

// Writes through the plain console logger on standard error; used by the platform clients
// when they are given no logger.
const logging::ContextLogger& DefaultLogger();

}  // namespace remote
