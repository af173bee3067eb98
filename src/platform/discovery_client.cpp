/*
 * Talks to the discovery service over HTTP and keeps a usable address for one module on top of
 * that. The client builds each URL by replacing the path of a base address, sends the request
 * through the shared HTTP service, and turns transport failures and statuses into booleans or
 * errors. DiscoveryWrapper::Do gets the cached address from getURL, hands it to the callback, and
 * calls restoreURL for a new look-up when a failure asks for a retry. A shared mutex guards the
 * cached address, and an atomic flag lets one thread at a time do the look-up.
 */
#include "platform/discovery_client.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/backoff.h"
#include "http/service_error.h"
#include "textfmt/format.h"

namespace discovery_client {
namespace {

// Registering, deregistering and heartbeats go to the module path; look-ups, health checks and
// listings go to the public one.
constexpr std::string_view kModulePath = "/api/module/v1/discovery";
constexpr std::string_view kPublicPath = "/api/v1/discovery";

// Being noreturn, it lets callers use a parsed URL right after the check. std::exit runs exit
// handlers and static destructors but does not unwind the stack, so locals of the callers are not
// destroyed.
[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

class client : public Interface {
 public:
  client(std::shared_ptr<remote::HTTPClientService> http, ClientParams params, Config config)
      : http_(std::move(http)), params_(params), config_(std::move(config)) {}

  // Posts to the given base URL rather than to the configured discovery address. The id counts
  // only when the first value is true; it stays 0 when the request itself fails.
  std::pair<bool, std::uint64_t> Register(const core::Context& ctx, const std::string& baseURL,
                                          const RoleModel* roleModel) override {
    const std::string url = BuildURL(baseURL, std::string(kModulePath));
    log().DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: %s", Redacted(url));
    // Filled by position, so the order must follow the fields of Request. They are nearly all
    // strings, and a swapped pair would compile and register wrong data.
    Request body{config_.FrontURL, config_.BackURL,     config_.Version, config_.Name,
                 config_.DisplayName, config_.Type, std::nullopt};
    if (roleModel != nullptr) body.role_model = *roleModel;
    Response answer;
    auto res = http_->GetClient()
                   ->R()
                   .SetContext(ctx)
                   .SetHeader("Content-Type", "application/json")
                   .SetBody(json::Marshal(body))
                   .SetResult(answer)
                   .Post(url);
    if (!res) {
      log().ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: %s", res.error());
      return {false, 0};
    }
    return {res->StatusCode == 200, answer.uuid};
  }

  // True means that the service answered: a status other than 200 is logged as a warning and still
  // gives true. Only a request that could not be carried out gives false.
  bool Deregister(const core::Context& ctx, const std::string& baseURL, std::uint64_t id) override {
    const std::string url = BuildURL(baseURL, std::string(kModulePath) + "/" + std::to_string(id));
    auto res = http_->GetClient()
                   ->R()
                   .SetContext(ctx)
                   .SetHeader("Content-Type", "application/json")
                   .Delete(url);
    if (!res) {
      log().ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: %s", res.error());
      return false;
    }
    if (res->StatusCode != 200) {
      log().WarningfWithCtx(
          ctx, "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response status: %s",
          res->Status);
    }
    return true;
  }

  // Addresses the registration by service name, not by the id from Register. An empty error means
  // success.
  core::Error Heartbeat(const core::Context& ctx) override {
    const std::string url = BuildURL(config_.DiscoveryAddress, std::string(kModulePath) + "/" + config_.Name);
    auto res = http_->GetClient()->R().SetContext(ctx).Put(url);
    if (!res) return core::Error::Wrap(res.error(), "tools discovery_client client heartbeat Put failed");
    if (res->StatusCode == 200) return {};
    // Both statuses map to the same error, returned unwrapped so that callers can tell "register
    // again" cases from other failures by identity.
    if (res->StatusCode == 400 || res->StatusCode == 404) return ErrServiceNotRegistered();
    return ErrHeartbeatFailed();
  }

  // Only the status counts: the body is not decoded, and a failed request is logged and reads the
  // same as an unhealthy module.
  bool HealthCheck(const core::Context& ctx, const std::string& name) override {
    auto res = http_->GetClient()->R().SetContext(ctx).Get(NamedURL(name));
    if (!res) {
      log().WarningfWithCtx(ctx, "tools discovery_client client HealthCheck(%s) failed during request discovery: %v",
                            name, res.error());
      return false;
    }
    return res->StatusCode == 200;
  }

  bool HealthCheckMe(const core::Context& ctx) override { return HealthCheck(ctx, config_.Name); }

  core::Result<ResponseDiscovery> Discovery(const core::Context& ctx, const std::string& name) override {
    // Without a name the URL would have no module segment and would no longer point at a single
    // entry.
    if (name.empty()) return core::Fail(ErrEmptyServiceName());
    ResponseDiscovery answer;
    auto res = http_->GetClient()->R().SetContext(ctx).SetResult(answer).Get(NamedURL(name));
    if (!res) return core::Fail(core::Error::Wrap(res.error(), "tools discovery_client Discovery Get failed"));
    if (res->StatusCode != 200) {
      return core::Fail(textfmt::Sprintf("tools discovery_client Discovery failed: unexpected response status: %s",
                                         res->Status));
    }
    return answer;
  }

  core::Result<ResponseDiscoveryList> DiscoveryList(const core::Context& ctx, const RequestList& request) override {
    auto base = remote::ParseUrl(config_.DiscoveryAddress);
    if (!base) Fatal(config_.DiscoveryAddress);
    // BuildURL would replace the base's query with a given one; here the filters have to be merged
    // into it, so the URL is put together by hand.
    const std::string url = remote::WithPath(*base, std::string(kPublicPath), ListQuery(base->RawQuery, request)).String();
    ResponseDiscoveryList answer;
    auto res = http_->GetClient()->R().SetContext(ctx).SetResult(answer).Get(url);
    if (!res) {
      return core::Fail(core::Error::Wrap(res.error(), "tools discovery_client client DiscoveryList Get failed"));
    }
    if (res->StatusCode != 200) {
      return core::Fail(textfmt::Sprintf(
          "tools discovery_client client DiscoveryList failed: unexpected response status: %s", res->Status));
    }
    return answer;
  }

  core::Result<std::string> GetGeneralMetrics(const core::Context& ctx) override {
    const std::string url = BuildURL(config_.DiscoveryAddress, "/metrics");
    // The answer is metrics text, not JSON, so parsing is turned off, and reading and closing the
    // body falls to this method.
    auto res = http_->GetClient()->R().SetContext(ctx).SetDoNotParseResponse(true).Get(url);
    if (!res) return core::Fail(core::Error::Wrap(res.error(), "tools discovery_client GetMetrics Get failed"));
    // The body is read and closed before the status is looked at, so no return below leaves it
    // open. A bad status is reported ahead of a read error.
    auto body = remote::ReadAll(*res->RawBody);
    (void)res->RawBody->Close();
    if (res->StatusCode != 200) {
      return core::Fail(
          textfmt::Sprintf("tools discovery_client GetMetrics failed: unexpected response status: %s", res->Status));
    }
    if (!body) return core::Fail(core::Error::Wrap(body.error(), "tools discovery_client GetMetrics ReadAll failed"));
    return *body;
  }

 private:
  const logging::ContextLogger& log() const { return *params_.logger; }

  std::string NamedURL(const std::string& name) const {
    return BuildURL(config_.DiscoveryAddress, remote::CleanPath(std::string(kPublicPath) + "/" + name));
  }

  static std::string Redacted(const std::string& url) {
    auto parsed = remote::ParseUrl(url);
    return parsed ? parsed->Redacted() : url;
  }

  std::shared_ptr<remote::HTTPClientService> http_;
  ClientParams params_;
  Config config_;
};

}  // namespace

// Created on the first call and shared by all callers. Comparing by identity depends on there
// being one object per error, as in the two functions below.
const core::Error& ErrEmptyServiceName() {
  static const core::Error err = core::Error::New("empty service name");
  return err;
}
const core::Error& ErrHeartbeatFailed() {
  static const core::Error err = core::Error::New("heartbeat failed");
  return err;
}
const core::Error& ErrServiceNotRegistered() {
  static const core::Error err = core::Error::New("service not registered");
  return err;
}

ClientOption ClientWithLogger(const logging::ContextLogger& logger) {
  return [&logger](ClientParams& p) { p.logger = &logger; };
}

// With a base of path "/old" and query "x=1", the path "/metrics" gives "/metrics?x=1"; passing
// "a=b" as well gives "/metrics?a=b". An empty rawQuery therefore cannot be used to clear the
// base's query.
std::string BuildURL(const std::string& base, const std::string& path, const std::string& rawQuery) {
  auto parsed = remote::ParseUrl(base);
  if (!parsed) Fatal(base);
  // Only the path is replaced: a query of the base stays unless another is given.
  return remote::WithPath(*parsed, path, rawQuery.empty() ? parsed->RawQuery : rawQuery).String();
}

// Zero numbers, empty strings and an unset flag add nothing. Existing "tenant=5" with Limit 20,
// Offset 0 and types "a" and "b" becomes "limit=20&tenant=5&type=a&type=b".
std::string ListQuery(const std::string& existingRawQuery, const RequestList& request) {
  auto query = remote::Query::Parse(existingRawQuery);
  // An existing query that does not parse is dropped, and the request goes on with the filters
  // alone.
  remote::Query q = query ? *query : remote::Query();
  if (request.Limit != 0) q.Add("limit", std::to_string(request.Limit));
  if (request.Offset != 0) q.Add("offset", std::to_string(request.Offset));
  if (!request.OrderBy.empty()) q.Add("order_by", request.OrderBy);
  if (!request.OrderDirection.empty()) q.Add("order_direction", request.OrderDirection);
  for (const auto& t : request.Type) q.Add("type", t);
  // Three states: unset sends no filter, while an explicit false is sent as "false".
  if (request.HasFrontUrl) q.Add("has_front_url", *request.HasFrontUrl ? "true" : "false");
  return q.Encode();
}

std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> httpClientService,
                                     const std::vector<ClientOption>& options, Config config) {
  if (!httpClientService) Fatal("is nil!");
  ClientParams params;
  // Applied in order over the defaults, so a later option overrides an earlier one.
  for (const auto& option : options) option(params);
  return std::make_shared<client>(std::move(httpClientService), params, std::move(config));
}

// ---- DiscoveryWrapper ----

DiscoveryOption DiscoveryWithLogger(const logging::ContextLogger& logger) {
  return [&logger](DiscoveryParams& p) { p.logger = &logger; };
}
// Limits one whole look-up, waits between tries included, but not the callback. Zero or a negative
// value sets no limit.
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](DiscoveryParams& p) { p.Timeout = timeout; };
}

// Makes no request: the address is looked up on the first getURL or Do.
DiscoveryWrapper::DiscoveryWrapper(std::shared_ptr<Interface> client, std::string serviceName,
                                   const std::vector<DiscoveryOption>& options)
    : client_(std::move(client)), serviceName_(std::move(serviceName)) {
  for (const auto& option : options) option(params_);
}

// The callback's pair steers the loop. An error with retry triggers a new look-up and another
// attempt; an error without retry ends it; no error and no retry is success; retry without an
// error goes round again with the cached address. Failing to get an address returns at once,
// without using up the remaining attempts.
core::Error DiscoveryWrapper::Do(const core::Context& ctx, const CallbackFunc& callback) {
  core::Error last;
  for (int i = 0; i < kDoAttempts; ++i) {
    auto url = getURL(ctx);
    if (!url) return core::Error::Wrap(url.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    auto [retry, err] = callback(ctx, *url);
    // Only the latest outcome is kept, so an attempt without an error wipes out an earlier
    // failure.
    last = err;
    if (err) {
      // The attempt is counted from 0, so three failures log [0/3], [1/3] and [2/3].
      params_.logger->ErrorfWithCtx(ctx, "tools discovery_client DiscoveryWrapper Do failed [%d/%d]: %v", i,
                                    kDoAttempts, err);
      if (!retry) break;
      // Runs after the last attempt as well, which leaves a refreshed address for the next call.
      if (core::Error restoreErr = restoreURL(ctx)) {
        return core::Error::Wrap(restoreErr, "tools discovery_client DiscoveryWrapper Do restoreURL failed");
      }
      continue;
    }
    if (!retry) return {};
  }
  // Reached without an error when the final attempt asked for a retry but reported no failure;
  // that counts as success.
  if (!last) return {};
  return core::Error::Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
}

core::Result<std::string> DiscoveryWrapper::getURL(const core::Context& ctx) {
  {
    // Readers share the lock. It is released before restoreURL, which takes the same mutex
    // exclusively and would deadlock if this thread still held it.
    std::shared_lock lock(urlRM_);
    if (!cachedBaseUrl_.empty()) return cachedBaseUrl_;
  }
  if (core::Error err = restoreURL(ctx)) {
    return core::Fail(core::Error::Wrap(err, "tools discovery_client DiscoveryWrapper getURL restoreURL failed"));
  }
  // Reads again because restoreURL returns no address. If another thread holds the lock for its
  // look-up, this waits for it to finish.
  std::shared_lock lock(urlRM_);
  return cachedBaseUrl_;
}

core::Error DiscoveryWrapper::restoreURL(const core::Context& ctx) {
  bool expected = false;
  // Only the thread that flips the flag from false to true goes on. The others return an empty
  // error at once, which means "already being done", not "address found".
  if (!isRestoreInProgress_.compare_exchange_strong(expected, true)) return {};
  core::Context work = ctx;
  // A no-op by default, so the call at the end works with or without a timeout.
  core::CancelFunc cancel = [] {};
  if (params_.Timeout.count() > 0) std::tie(work, cancel) = core::Context::WithTimeout(ctx, params_.Timeout);
  core::Error result;
  {
    // Held exclusively through all tries and waits, so readers get the outcome of the look-up
    // rather than the address being replaced.
    std::unique_lock lock(urlRM_);
    const logging::ContextLogger* logger = params_.logger;
    auto backoff = core::NewBackoff(
        params_.backoffMax, {core::BackoffWithLogger([logger](const core::Context& c, std::string_view message) {
          logger->LogWithCtx(logging::Level::kInfo, c, std::string(message));
        })});
    while (true) {
      auto found = client_->Discovery(work, serviceName_);
      if (found) {
        // Written only on success; after a failed look-up the previous address stays cached. An
        // empty back_url counts as no address in getURL, which then looks it up again.
        cachedBaseUrl_ = found->back_url;
        break;
      }
      params_.logger->WarningfWithCtx(work, "tools discovery_client restoreURL Discovery failed: %+v", found.error());
      // Waits before the next try and fails once the context has ended. This is the only way out
      // without an address, so with no timeout the loop lasts as long as the caller's context.
      if (core::Error waitErr = backoff->BackoffRetry(work)) {
        result = core::Error::Wrap(
            http::BadGatewayError(textfmt::Sprintf("%s can't be reached", serviceName_), waitErr),
            "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
        break;
      }
    }
  }
  cancel();
  // Cleared on success and failure alike, after the lock is released. Left set, it would turn
  // every later look-up into a no-op.
  isRestoreInProgress_.store(false);
  return result;
}

}  // namespace discovery_client
