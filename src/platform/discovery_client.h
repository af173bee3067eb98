#pragma once
// The client of the platform's discovery service (the registry of its modules), and
// DiscoveryWrapper, which reaches another module through the address the registry gives for
// it, caching the address and looking it up again when calls to the module fail.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "json/codec.h"
#include "logging/system_logger.h"
#include "platform/http_client.h"
#include "platform/url.h"

namespace discovery_client {

using ModuleType = std::string;

struct LabelLanguage {
  std::string region;
  std::string value;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("region", &LabelLanguage::region),
                        json::Field("value", &LabelLanguage::value));
  }
};

struct RoleModelRight {
  std::vector<LabelLanguage> name;
  std::int64_t code = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &RoleModelRight::name),
                        json::Field("code", &RoleModelRight::code));
  }
};

struct RoleModelGroup {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelRight> rights;
  std::int64_t full_access_right_code = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &RoleModelGroup::name),
                        json::Field("rights", &RoleModelGroup::rights),
                        json::Field("full_access_right_code", &RoleModelGroup::full_access_right_code));
  }
};

struct RoleModel {
  std::vector<LabelLanguage> name;
  std::vector<RoleModelGroup> groups;
  std::vector<std::int64_t> default_administrator_codes;
  std::vector<std::int64_t> default_analytic_codes;
  std::vector<std::int64_t> default_user_codes;
  bool module_access = false;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("name", &RoleModel::name), json::Field("groups", &RoleModel::groups),
        json::Field("default_administrator_codes", &RoleModel::default_administrator_codes),
        json::Field("default_analytic_codes", &RoleModel::default_analytic_codes),
        json::Field("default_user_codes", &RoleModel::default_user_codes),
        json::Field("module_access", &RoleModel::module_access));
  }
};

// What the service registers as.
struct Config {
  std::string FrontURL;
  std::string BackURL;
  std::string Name;
  std::string DisplayName;
  ModuleType Type;
  std::string DiscoveryAddress;  // base URL of the discovery service
  std::string Version;
};

// The registration body.
struct Request {
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  std::optional<RoleModel> role_model;  // left out when there is none
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("front_url", &Request::front_url),
                        json::Field("back_url", &Request::back_url),
                        json::Field("version", &Request::version),
                        json::Field("name", &Request::name),
                        json::Field("display_name", &Request::display_name),
                        json::Field("type", &Request::type),
                        json::Field("role_model", &Request::role_model, {.omitEmpty = true}));
  }
};

// The registration answer: the registry id (a number, despite the key).
struct Response {
  std::uint64_t uuid = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("uuid", &Response::uuid)); }
};

struct ResponseDiscovery {
  std::uint64_t id = 0;
  std::string front_url;
  std::string back_url;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  bool status = false;
  std::optional<RoleModel> role_model;
  std::string create_date;  // RFC 3339
  std::string update_date;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &ResponseDiscovery::id),
                        json::Field("front_url", &ResponseDiscovery::front_url),
                        json::Field("back_url", &ResponseDiscovery::back_url),
                        json::Field("version", &ResponseDiscovery::version),
                        json::Field("name", &ResponseDiscovery::name),
                        json::Field("display_name", &ResponseDiscovery::display_name),
                        json::Field("type", &ResponseDiscovery::type),
                        json::Field("status", &ResponseDiscovery::status),
                        json::Field("role_model", &ResponseDiscovery::role_model),
                        json::Field("create_date", &ResponseDiscovery::create_date),
                        json::Field("update_date", &ResponseDiscovery::update_date));
  }
};

struct ResponseDiscoveryList {
  std::vector<ResponseDiscovery> rows;
  std::int64_t total = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("rows", &ResponseDiscoveryList::rows),
                        json::Field("total", &ResponseDiscoveryList::total));
  }
};

// A filtered page of the registry (sent as a query).
struct RequestList {
  int Offset = 0;
  int Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<ModuleType> Type;
  std::optional<bool> HasFrontUrl;
};

// The errors with fixed texts; callers compare the last two by identity (Error::Is).
const core::Error& ErrEmptyServiceName();    // "empty service name"
const core::Error& ErrHeartbeatFailed();     // "heartbeat failed"
const core::Error& ErrServiceNotRegistered();  // "service not registered"

class Interface {
 public:
  virtual ~Interface() = default;
  virtual bool Deregister(const core::Context& ctx, const std::string& baseURL, std::uint64_t id) = 0;
  virtual core::Result<ResponseDiscovery> Discovery(const core::Context& ctx, const std::string& name) = 0;
  virtual core::Result<ResponseDiscoveryList> DiscoveryList(const core::Context& ctx,
                                                            const RequestList& request) = 0;
  virtual core::Result<std::string> GetGeneralMetrics(const core::Context& ctx) = 0;
  virtual bool HealthCheck(const core::Context& ctx, const std::string& name) = 0;
  virtual bool HealthCheckMe(const core::Context& ctx) = 0;
  virtual core::Error Heartbeat(const core::Context& ctx) = 0;
  // (accepted, id): accepted only for status 200.
  virtual std::pair<bool, std::uint64_t> Register(const core::Context& ctx, const std::string& baseURL,
                                                  const RoleModel* roleModel) = 0;
};

struct ClientParams {
  const logging::ContextLogger* logger = &remote::DefaultLogger();
};
using ClientOption = std::function<void(ClientParams&)>;
// The logger must outlive the client.
ClientOption ClientWithLogger(const logging::ContextLogger& logger);
ClientOption ClientWithLogger(const logging::ContextLogger&& logger) = delete;

// An absent HTTP client service ends the process ("is nil!"), as does a base URL that cannot
// be parsed (with the base URL as the message): both are wiring faults.
std::shared_ptr<Interface> NewClient(std::shared_ptr<remote::HTTPClientService> httpClientService,
                                     const std::vector<ClientOption>& options, Config config);

// `base` with its path replaced by `path` (any path in `base` dropped); `rawQuery`, when not
// empty, replaces the base's query.
std::string BuildURL(const std::string& base, const std::string& path, const std::string& rawQuery = {});
// The query of a DiscoveryList request added to `existingRawQuery`, keys in byte order.
std::string ListQuery(const std::string& existingRawQuery, const RequestList& request);

// ---- DiscoveryWrapper ----

struct DiscoveryParams {
  std::chrono::nanoseconds Timeout{0};  // 0: none
  const logging::ContextLogger* logger = &remote::DefaultLogger();
  // The longest wait between two look-ups (tests shorten it).
  std::chrono::duration<double> backoffMax{5.0};
};
using DiscoveryOption = std::function<void(DiscoveryParams&)>;
// The logger must outlive the wrapper.
DiscoveryOption DiscoveryWithLogger(const logging::ContextLogger& logger);
DiscoveryOption DiscoveryWithLogger(const logging::ContextLogger&& logger) = delete;
DiscoveryOption DiscoveryWithTimeout(std::chrono::nanoseconds timeout);

// (request context, base URL of the module) -> (retry, error).
using CallbackFunc =
    std::function<std::pair<bool, core::Error>(const core::Context& ctx, const std::string& baseURL)>;

class DiscoveryWrapper {
 public:
  DiscoveryWrapper(std::shared_ptr<Interface> client, std::string serviceName,
                   const std::vector<DiscoveryOption>& options = {});

  // Up to three attempts of `callback`, looking the module up again after each failure that
  // asks for a retry.
  core::Error Do(const core::Context& ctx, const CallbackFunc& callback);

  // The cached base URL, looked up first when there is none (may still be empty while another
  // thread's look-up starts).
  core::Result<std::string> getURL(const core::Context& ctx);
  // Looks the module up until it answers or the context ends; a no-op while another thread
  // is already doing so.
  core::Error restoreURL(const core::Context& ctx);

 private:
  std::shared_ptr<Interface> client_;
  std::string serviceName_;
  std::string cachedBaseUrl_;
  DiscoveryParams params_;
  std::atomic<bool> isRestoreInProgress_{false};
  std::shared_mutex urlRM_;
};

inline constexpr int kDoAttempts = 3;

}  // namespace discovery_client
