/*
 * Builds outbound HTTP requests and sends them through a chain of transport layers around the
 * plain transport. Execute turns the builder's fields into a Request, hands it to the client's
 * outermost layer, and reads, closes and decodes the body that comes back. The logging and tracing
 * layers are closures that call the next layer and then inspect the response; either may replace
 * the response body, one to keep it readable after logging, the other to learn when the caller has
 * finished with it. A layer changes the Request in place, so what an outer layer sets is seen by
 * the inner ones.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "core/console_log.h"
#include "textfmt/format.h"
#include "tracing/propagation.h"
#include "tracing/provider.h"

namespace remote {
namespace {

class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    // At the end of the data n is 0, which readers take as the end of the body. Five bytes read
    // with size 2 come back as 2, 2, 1 and then 0.
    std::size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  core::Error Close() override { return {}; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Runs `onClose` once, when the body is closed.
class ClosingBody : public Body {
 public:
  ClosingBody(std::shared_ptr<Body> inner, std::function<void()> onClose)
      : inner_(std::move(inner)), onClose_(std::move(onClose)) {}
  // A body dropped without Close still runs the callback, so a span tied to it ends in that case
  // too.
  ~ClosingBody() override { Fire(); }
  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    return inner_->Read(out, size);
  }
  core::Error Close() override {
    // The callback runs even when closing the inner body fails, and the caller still gets that
    // error.
    core::Error err = inner_->Close();
    Fire();
    return err;
  }

 private:
  void Fire() {
    std::call_once(once_, [this] {
      if (onClose_) onClose_();
    });
  }
  std::shared_ptr<Body> inner_;
  std::function<void()> onClose_;
  std::once_flag once_;
};

// Lets the tracing propagator write straight into a request's headers. It holds a reference, so it
// must not outlive the request.
class HeaderCarrier : public tracing::TextMapCarrier {
 public:
  explicit HeaderCarrier(http::Headers& headers) : headers_(headers) {}
  std::optional<std::string> Get(std::string_view key) const override {
    if (!headers_.Has(key)) return std::nullopt;
    return std::string(headers_.Get(key));
  }
  void Set(std::string_view key, std::string value) override {
    headers_.Set(key, std::move(value));
  }

 private:
  http::Headers& headers_;
};

class ConsoleContextLogger : public logging::ContextLogger {
 public:
  bool IsLevelEnabled(logging::Level level) const override {
    // More severe levels have lower values, so this lets through info and everything more severe.
    // LogWithCtx does not check the level itself and labels anything beyond warning as info.
    return level <= logging::Level::kInfo;
  }
  void LogWithCtx(logging::Level level, const core::Context&, std::string message) const override {
    std::string_view name = level <= logging::Level::kError     ? "error"
                            : level == logging::Level::kWarning ? "warning"
                                                                : "info";
    core::ConsoleLog(name, message);
  }
};

class ClientService : public HTTPClientService {
 public:
  explicit ClientService(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::shared_ptr<Client> GetClient() const override { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<Body> BytesBody(std::string bytes) {
  return std::make_shared<MemoryBody>(std::move(bytes));
}

// Leaves closing to the caller. When a read fails, the bytes gathered so far are dropped and just
// the error is returned.
core::Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// ---- request builder ----

RequestBuilder& RequestBuilder::SetContext(const core::Context& ctx) {
  ctx_ = ctx;
  return *this;
}
RequestBuilder& RequestBuilder::SetHeader(std::string name, std::string value) {
  header_.Set(name, std::move(value));
  return *this;
}
RequestBuilder& RequestBuilder::SetContentType(std::string value) {
  return SetHeader("Content-Type", std::move(value));
}
RequestBuilder& RequestBuilder::SetBody(std::string body) {
  body_ = std::move(body);
  return *this;
}
RequestBuilder& RequestBuilder::SetBodyStream(std::shared_ptr<Body> body) {
  bodyStream_ = std::move(body);
  return *this;
}
RequestBuilder& RequestBuilder::SetResultDecoder(
    std::function<core::Error(std::string_view body)> decode) {
  decode_ = std::move(decode);
  return *this;
}
RequestBuilder& RequestBuilder::SetDoNotParseResponse(bool on) {
  doNotParse_ = on;
  return *this;
}

core::Result<RequestBuilder::Answer> RequestBuilder::Execute(std::string method,
                                                             std::string_view url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return core::Fail(parsed.error());
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(*parsed);
  // Headers are copied, so those a layer adds, such as the trace context, do not pile up in the
  // builder. A body stream is shared instead, and sending uses it up.
  req.Header = header_;
  req.Body = body_;
  req.BodyStream = bodyStream_;
  req.Ctx = ctx_;
  auto res = client_.Do(req);
  // Only a transport failure ends the call here; an answer such as 404 goes on and reaches the
  // caller with its status.
  if (!res) return core::Fail(res.error());
  Answer answer;
  answer.StatusCode = res->StatusCode;
  answer.Status = res->Status;
  answer.Header = std::move(res->Header);
  if (doNotParse_) {
    // Neither the decoder nor Close runs on this path: the caller has to read and close RawBody.
    answer.RawBody = res->Body;
    return answer;
  }
  auto body = ReadAll(*res->Body);
  // Closed before the read result is checked, so that the body is released after a failed read as
  // well. The read error takes precedence over the close error.
  core::Error closeErr = res->Body->Close();
  if (!body) return core::Fail(body.error());
  if (closeErr) return core::Fail(closeErr);
  answer.Body = std::move(*body);
  // A 200 is decoded; a 204 has no content to decode, and a 404 leaves the caller's result object
  // untouched.
  if (decode_ && answer.IsSuccess() && answer.StatusCode != 204) {
    if (core::Error err = decode_(answer.Body)) return core::Fail(err);
  }
  return answer;
}

// ---- logging layer ----

std::string LogParams::String() const {
  return textfmt::Sprintf("{%s %s %s %s %s %s %d %s %v}", Host, RemoteAddr, URL, ContentType,
                          Method, Status, StatusCode, Response, Duration);
}

std::string RequestLineFormatter(const LogParams& p) {
  std::string line = textfmt::Sprintf("client request | Duration=%s | Status=%s | Method=%s | URL=%s",
                                      textfmt::DurationString(p.Duration), p.Status, p.Method, p.URL);
  if (!p.Response.empty()) line += textfmt::Sprintf(" | ResponseBody=%s", p.Response);
  if (!p.RemoteAddr.empty()) line += textfmt::Sprintf(" | RemoteAddr=%s", p.RemoteAddr);
  return line;
}

RoundTripper NewTransport(RoundTripper next, LoggerConfig config) {
  if (config.Logger == nullptr) {
    return [next](Request& req) { return next(req); };
  }
  // The skip table: AllStatuses paths never log (0), OKStatus paths not when answered 200.
  auto skip = std::make_shared<std::map<std::string, int>>();
  for (const auto& p : config.Skip.AllStatuses) (*skip)[p] = 0;
  for (const auto& p : config.Skip.OKStatus) (*skip)[p] = 200;
  // The closure outlives this call, so it owns copies of the config and a share of the skip table.
  // The logger is held by pointer and must live as long as the transport.
  return [next, config, skip](Request& req) -> core::Result<Response> {
    const auto start = std::chrono::steady_clock::now();
    auto res = next(req);
    // A failed round trip is returned with added context and writes no log line.
    if (!res) return core::Fail(core::Error::Wrap(res.error(), "tools logger NewTransport RoundTrip failed"));
    // Skip entries are matched against the whole path, without the query.
    if (auto it = skip->find(req.URL.Path);
        it != skip->end() && (it->second == 0 || it->second == res->StatusCode)) {
      return res;
    }
    auto headersAt = res->HeadersAt.time_since_epoch().count() != 0 ? res->HeadersAt
                                                                     : std::chrono::steady_clock::now();
    LogParams params;
    params.Host = req.URL.Authority();
    params.URL = req.URL.Redacted();
    params.ContentType = std::string(req.Header.Get("Content-Type"));
    params.Method = req.Method;
    params.Status = res->Status;
    params.StatusCode = res->StatusCode;
    // Measures up to the arrival of the headers, so the time spent reading the body below does not
    // count.
    params.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(headersAt - start);
    if (config.WithResponse) {
      // A body can be read just once, so it is read here in full and replaced by an in-memory copy
      // for the caller. With WithResponse on, even a request that asked for an unread body waits
      // for the whole body and holds it in memory.
      auto body = ReadAll(*res->Body);
      if (!body) return core::Fail(core::Error::Wrap(body.error(), "tools logger NewTransport ReadAll failed"));
      if (core::Error err = res->Body->Close()) {
        return core::Fail(core::Error::Wrap(err, "tools logger NewTransport Close failed"));
      }
      params.Response = *body;
      res->Body = BytesBody(std::move(*body));
    }
    std::string message = config.Formatter ? config.Formatter(params) : params.String();
    config.Logger->InfolnWithCtx(req.Ctx, message);
    return res;
  };
}

// ---- tracing layer ----

RoundTripper NewTraceTransport(RoundTripper next) {
  return [next](Request& req) -> core::Result<Response> {
    auto [ctx, span] =
        tracing::GetTracer("remote").Start(req.Ctx, "HTTP " + req.Method, tracing::SpanKind::kClient);
    span.SetAttribute("http.method", req.Method);
    span.SetAttribute("http.url", req.URL.Redacted());
    HeaderCarrier carrier(req.Header);
    tracing::GetTextMapPropagator()->Inject(ctx, carrier);
    // Inner layers run under the span's context. The caller's context is put back afterwards, so
    // that a layer outside this one, such as a logger, continues with the one it passed in.
    const core::Context callerCtx = req.Ctx;
    req.Ctx = ctx;
    auto res = next(req);
    req.Ctx = callerCtx;
    if (!res) {
      span.RecordError(res.error());
      span.SetStatus(tracing::StatusCode::kError, res.error().Text());
      // A failure brings no body whose closing could end the span, so it ends here.
      span.End();
      return res;
    }
    span.SetAttribute("http.status_code", static_cast<std::int64_t>(res->StatusCode));
    if (res->StatusCode < 100 || res->StatusCode > 599) {
      span.SetStatus(tracing::StatusCode::kError,
                     textfmt::Sprintf("Invalid HTTP status code %d", res->StatusCode));
    } else if (res->StatusCode >= 400) {
      span.SetStatus(tracing::StatusCode::kError);
    }
    // The span stays open until the body is closed or dropped, so it also covers the time spent
    // reading the body.
    res->Body = std::make_shared<ClosingBody>(res->Body, [span]() mutable { span.End(); });
    return res;
  };
}

// ---- service ----

Option WithLogger(LoggerConfig config) {
  return [config](Client& c) { c.SetTransport(NewTransport(c.Transport(), config)); };
}

Option WithTraceInjection() {
  return [](Client& c) { c.SetTransport(NewTraceTransport(c.Transport())); };
}

std::shared_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options,
                                                        const PlainTransportOptions& plain) {
  auto client = std::make_shared<Client>(NewPlainTransport(plain));
  // With WithLogger followed by WithTraceInjection, a request passes tracing, then logging, then
  // the plain transport, so the log line is written under the span's context. SetTransport takes
  // no lock, so the layers are put in place before the client is handed out.
  for (const auto& option : options) option(*client);
  return std::make_shared<ClientService>(std::move(client));
}

const logging::ContextLogger& DefaultLogger() {
  static const ConsoleContextLogger logger;
  return logger;
}

}  // namespace remote
