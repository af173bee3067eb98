// The plain transport: HTTP/1.1 over TCP or TLS with a pool of keep-alive connections.
// Every network step runs asynchronously on the connection's own I/O context, driven by the
// calling thread; the request context's stop callback closes the socket through that
// context, so a cancelled request returns at once from whatever it was waiting for.
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "core/descriptors.h"
#include "platform/http_client.h"

namespace remote {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// One connection to one host, with the I/O context that drives it.
struct Conn {
  explicit Conn(std::string key) : key(std::move(key)) {}
  std::string key;  // "scheme://host:port"
  // Declared before the sockets and so destroyed after them, because a socket must not outlive its
  // context. The context can't be moved either, so a Conn travels by unique_ptr and the references
  // held by RunStep's handlers stay good.
  net::io_context ioc{1};
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  bool reused = false;

  // Dial fills exactly one of `plain` and `tls`, and this must not be called before that. For TLS
  // it gives the TCP socket under the stream.
  tcp::socket& Lowest() { return tls ? tls->next_layer() : *plain; }
  // Errors are dropped, as the peer may have gone first. A step still pending on the socket
  // completes with an error, which is how RunStep interrupts it.
  void Close() {
    ErrorCode ignored;
    Lowest().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close(ignored);
  }
  // An idle connection the server has closed (or sent something unasked) reads as ready.
  bool LooksAlive() {
    pollfd p{Lowest().native_handle(), POLLIN, 0};
    // The timeout of 0 asks without waiting. An idle connection should have nothing to read, so 0
    // ready descriptors means usable.
    return ::poll(&p, 1, 0) == 0;
  }
};

// Runs one asynchronous step to its end on the calling thread. The context's end closes the
// socket, which ends the step with an error; the result is then "context canceled" (or the
// deadline's error) instead of the socket's.
// `transferred`, when given, receives the byte count of a read or write step.
template <class Start>
ErrorCode RunStep(Conn& c, const core::Context& ctx, Start&& start,
                  std::optional<std::chrono::milliseconds> limit = std::nullopt,
                  std::size_t* transferred = nullptr) {
  ErrorCode result = net::error::would_block;
  c.ioc.restart();
  start([&result, transferred](ErrorCode ec, auto&&... rest) {
    auto count = [transferred](const auto& value) {
      if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
        if (transferred != nullptr) *transferred = static_cast<std::size_t>(value);
      }
    };
    (void)count;  // connect and handshake steps pass no byte count
    (count(rest), ...);
    result = ec;
  });
  std::optional<net::steady_timer> timer;
  if (limit) {
    timer.emplace(c.ioc, *limit);
    timer->async_wait([&c](ErrorCode ec) {
      if (!ec) c.Close();
    });
  }
  {
    std::stop_callback onStop(ctx.StopToken(), [&c] { net::post(c.ioc, [&c] { c.Close(); }); });
    while (result == net::error::would_block) {
      if (c.ioc.run_one() == 0) break;
    }
  }
  if (timer) timer->cancel();
  // Whatever is still queued (the timer's end, a late close) runs now, not during a later step.
  c.ioc.restart();
  c.ioc.poll();
  return result;
}

std::string ErrorText(const ErrorCode& ec) { return ec.message(); }

// "op: <the error's text>"; an error of the system keeps its errno meaning (see
// core::SystemError), so running out of descriptors is known as such further up.
core::Error NetFailure(const std::string& op, const ErrorCode& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return core::SystemError(op, ec.value());
  }
  return core::Error::New(op + ": " + ErrorText(ec));
}

struct Pool {
  explicit Pool(const PlainTransportOptions& options) : options(options), tlsContext(ssl::context::tls_client) {
    tlsContext.set_default_verify_paths();
    // The extra file adds to the default certificates and does not replace them.
    if (!options.extraCaFile.empty()) {
      ErrorCode ignored;
      tlsContext.load_verify_file(options.extraCaFile, ignored);
    }
    // This checks the certificate chain; Dial adds the match against the host name.
    tlsContext.set_verify_mode(ssl::verify_peer);
  }

  // Tries the most recently used connection first and closes dead ones on the way. Null tells the
  // caller to dial.
  std::unique_ptr<Conn> TakeIdle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    while (!it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      if (c->LooksAlive()) {
        c->reused = true;
        return c;
      }
      c->Close();
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Conn> c) {
    if (options.maxIdlePerHost == 0) {  // a client that keeps no connection
      c->Close();
      return;
    }
    std::lock_guard lock(mutex);
    auto& list = idle[c->key];
    if (list.size() >= options.maxIdlePerHost) {
      // The oldest idle connection makes room.
      list.front()->Close();
      list.pop_front();
    }
    list.push_back(std::move(c));
  }

  PlainTransportOptions options;
  ssl::context tlsContext;
  std::mutex mutex;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
};

core::Error ContextError(const core::Context& ctx, const std::string& op, const Url& url) {
  return core::Error::Wrap(ctx.Err(), op + " \"" + url.Redacted() + "\"");
}

core::Error NetError(const std::string& op, const Url& url, const ErrorCode& ec) {
  return core::Error::New(op + " \"" + url.Redacted() + "\": " + ErrorText(ec));
}

core::Result<std::unique_ptr<Conn>> Dial(Pool& pool, const Request& req, const std::string& key) {
  const Url& url = req.URL;
  auto c = std::make_unique<Conn>(key);
  const std::string port = url.Port.empty() ? (url.Scheme == "https" ? "443" : "80") : url.Port;
  tcp::resolver resolver(c->ioc);
  ErrorCode ec;
  auto endpoints = resolver.resolve(url.Host, port, ec);
  if (ec) return core::Fail(NetFailure("dial tcp: lookup " + url.Host, ec));
  if (url.Scheme == "https") {
    c->tls.emplace(c->ioc, pool.tlsContext);
  } else {
    c->plain.emplace(c->ioc);
  }
  ec = RunStep(*c, req.Ctx, [&](auto handler) { net::async_connect(c->Lowest(), endpoints, handler); });
  if (req.Ctx.Done()) return core::Fail(ContextError(req.Ctx, req.Method, url));
  if (ec) return core::Fail(NetFailure("dial tcp " + url.HostPort(), ec));
  ErrorCode ignored;
  c->Lowest().set_option(tcp::no_delay(true), ignored);
  if (c->tls) {
    if (!SSL_set_tlsext_host_name(c->tls->native_handle(), url.Host.c_str())) {
      return core::Fail("tls: cannot set the server name " + url.Host);
    }
    // OpenSSL checks the name itself, so that a mismatch is told apart from an unknown issuer.
    X509_VERIFY_PARAM* param = SSL_get0_param(c->tls->native_handle());
    ErrorCode notAddress;
    boost::asio::ip::make_address(url.Host, notAddress);
    if ((notAddress ? X509_VERIFY_PARAM_set1_host(param, url.Host.c_str(), url.Host.size())
                    : X509_VERIFY_PARAM_set1_ip_asc(param, url.Host.c_str())) != 1) {
      return core::Fail("tls: cannot check the server name " + url.Host);
    }
    ec = RunStep(
        *c, req.Ctx,
        [&](auto handler) { c->tls->async_handshake(ssl::stream_base::client, handler); },
        pool.options.tlsHandshakeTimeout);
    if (req.Ctx.Done()) return core::Fail(ContextError(req.Ctx, req.Method, url));
    if (ec) {
      std::string reason = ErrorText(ec);
      const long verify = SSL_get_verify_result(c->tls->native_handle());
      if (verify != X509_V_OK) reason += std::string(": ") + X509_verify_cert_error_string(verify);
      return core::Fail("tls handshake with " + url.HostPort() + ": " + reason);
    }
  }
  return c;
}

// `sent` counts the bytes that reached the socket: a failed write with none of them is the only
// failure after which the request can be sent again without the server seeing it twice.
template <class Stream>
ErrorCode WriteRequest(Conn& c, Stream& stream, Request& req, std::size_t& sent) {
  sent = 0;
  const std::string target = req.URL.RequestTarget();
  if (!req.BodyStream) {
    bhttp::request<bhttp::string_body> msg{bhttp::string_to_verb(req.Method), target, 11};
    if (msg.method() == bhttp::verb::unknown) msg.method_string(req.Method);
    msg.set(bhttp::field::host, req.URL.Authority());
    msg.set(bhttp::field::user_agent, "database-vertica");
    for (const auto& f : req.Header.All()) msg.insert(f.name, f.value);
    msg.body() = req.Body;
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") msg.prepare_payload();
    msg.keep_alive(true);
    return RunStep(
        c, req.Ctx, [&](auto handler) { bhttp::async_write(stream, msg, handler); }, std::nullopt, &sent);
  }
  // A streamed body goes out chunked, as it is produced.
  bhttp::request<bhttp::empty_body> msg{bhttp::string_to_verb(req.Method), target, 11};
  if (msg.method() == bhttp::verb::unknown) msg.method_string(req.Method);
  msg.set(bhttp::field::host, req.URL.Authority());
  msg.set(bhttp::field::user_agent, "database-vertica");
  for (const auto& f : req.Header.All()) msg.insert(f.name, f.value);
  msg.chunked(true);
  msg.keep_alive(true);
  bhttp::request_serializer<bhttp::empty_body> sr{msg};
  ErrorCode ec = RunStep(
      c, req.Ctx, [&](auto handler) { bhttp::async_write_header(stream, sr, handler); }, std::nullopt, &sent);
  if (ec) return ec;
  sent = std::max<std::size_t>(sent, 1);  // the header went out: never send this request again
  std::vector<char> buf(32 * 1024);
  while (true) {
    auto n = req.BodyStream->Read(buf.data(), buf.size());
    if (!n) return net::error::broken_pipe;  // the producer failed: the request cannot end well
    if (*n == 0) break;
    ec = RunStep(c, req.Ctx, [&](auto handler) {
      net::async_write(stream, bhttp::make_chunk(net::buffer(buf.data(), *n)), handler);
    });
    if (ec) return ec;
  }
  return RunStep(c, req.Ctx, [&](auto handler) { net::async_write(stream, bhttp::make_chunk_last(), handler); });
}

struct Exchange {
  core::Result<Response> result;
  // The write failed on a reused connection before any byte of the request reached the
  // socket: the server cannot have seen it, so it may go out once more on a new connection.
  bool retryable = false;
  // Set when the connection can carry another request. Otherwise it is null, and the connection is
  // destroyed with RoundTripOn's argument.
  std::unique_ptr<Conn> keep;
};

template <class Stream>
Exchange RoundTripOn(std::unique_ptr<Conn> c, Stream& stream, Request& req) {
  Exchange out{core::Fail("no answer"), false, nullptr};
  std::size_t sent = 0;
  ErrorCode ec = WriteRequest(*c, stream, req, sent);
  if (req.Ctx.Done()) {
    out.result = core::Fail(ContextError(req.Ctx, req.Method, req.URL));
    return out;
  }
  if (ec) {
    out.retryable = c->reused && !req.BodyStream && sent == 0;
    out.result = core::Fail(NetError(req.Method, req.URL, ec));
    return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // No limit: this Beast version compares lengths with an empty limit wrongly, so the largest
  // value stands for none.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.Method == "HEAD") parser.skip(true);
  ec = RunStep(*c, req.Ctx, [&](auto handler) { bhttp::async_read_header(stream, c->buffer, parser, handler); });
  const auto headersAt = std::chrono::steady_clock::now();
  if (req.Ctx.Done()) {
    out.result = core::Fail(ContextError(req.Ctx, req.Method, req.URL));
    return out;
  }
  if (ec) {
    // The whole request was written: the server may have read and acted on it, so a failure
    // now is the caller's to handle (it never goes out a second time from here).
    out.result = core::Fail(NetError(req.Method, req.URL, ec == bhttp::error::end_of_stream ? net::error::eof : ec));
    return out;
  }
  if (!parser.is_done()) {
    ec = RunStep(*c, req.Ctx, [&](auto handler) { bhttp::async_read(stream, c->buffer, parser, handler); });
    if (req.Ctx.Done()) {
      out.result = core::Fail(ContextError(req.Ctx, req.Method, req.URL));
      return out;
    }
    if (ec) {
      out.result = core::Fail(NetError(req.Method, req.URL, ec));
      return out;
    }
  }
  auto msg = parser.release();
  Response res;
  res.StatusCode = static_cast<int>(msg.result_int());
  std::string reason(msg.reason());
  if (reason.empty()) reason = std::string(http::StatusText(res.StatusCode));
  res.Status = std::to_string(res.StatusCode) + (reason.empty() ? "" : " " + reason);
  for (const auto& f : msg) res.Header.Add(std::string(f.name_string()), std::string(f.value()));
  res.Body = BytesBody(std::move(msg.body()));
  res.HeadersAt = headersAt;
  if (msg.keep_alive() && !msg.need_eof()) out.keep = std::move(c);
  out.result = std::move(res);
  return out;
}

// One request: a kept-alive connection when there is one, else a new one.
core::Result<Response> RoundTrip(Pool& pool, Request& req) {
  if (req.URL.Scheme != "http" && req.URL.Scheme != "https") {
    return core::Fail(req.Method + " \"" + req.URL.Redacted() + "\": unsupported protocol scheme \"" +
                      req.URL.Scheme + "\"");
  }
  if (req.URL.Host.empty()) {
    return core::Fail(req.Method + " \"" + req.URL.Redacted() + "\": http: no Host in request URL");
  }
  if (req.Ctx.Done()) return core::Fail(ContextError(req.Ctx, req.Method, req.URL));
  const std::string key = req.URL.Scheme + "://" + req.URL.HostPort();
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Conn> c = attempt == 0 ? pool.TakeIdle(key) : nullptr;
    if (!c) {
      auto dialed = Dial(pool, req, key);
      if (!dialed) {
        if (req.Ctx.Done()) return core::Fail(ContextError(req.Ctx, req.Method, req.URL));
        return core::Fail(core::Error::Wrap(dialed.error(), req.Method + " \"" + req.URL.Redacted() + "\""));
      }
      c = std::move(*dialed);
    }
    Conn* raw = c.get();
    Exchange ex = raw->tls ? RoundTripOn(std::move(c), *raw->tls, req)
                           : RoundTripOn(std::move(c), *raw->plain, req);
    if (ex.keep && !req.Ctx.Done()) {
      ex.keep->reused = false;
      pool.PutIdle(std::move(ex.keep));
    }
    if (ex.result || !ex.retryable || req.Ctx.Done()) return std::move(ex.result);
    // A kept-alive connection that took no byte of the request: once more on a new one.
  }
  return core::Fail(req.Method + " \"" + req.URL.Redacted() + "\": connection closed");
}

}  // namespace

RoundTripper NewPlainTransport(const PlainTransportOptions& options) {
  auto pool = std::make_shared<Pool>(options);
  return [pool](Request& req) -> core::Result<Response> {
    // The I/O context, its timers and the socket are made per connection and throw when the
    // process is out of descriptors: that is a failed request like any other, for the
    // caller's retry, never an exception out of a background thread.
    try {
      return RoundTrip(*pool, req);
    } catch (const boost::system::system_error& e) {
      return core::Fail(NetFailure(req.Method + " \"" + req.URL.Redacted() + "\"", e.code()));
    } catch (const std::exception& e) {
      return core::Fail(core::ErrorOfException(req.Method + " \"" + req.URL.Redacted() + "\"", e));
    }
  };
}

}  // namespace remote
