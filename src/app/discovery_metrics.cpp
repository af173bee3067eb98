/*
 * Wraps the discovery client so that its calls pass through with their answers unchanged while
 * registration outcomes are noted in one process-wide state. Register only marks a registration as
 * pending; a later successful HealthCheckMe turns it into a success, and each heartbeat taken
 * renews it. The gauges read that state when they are scraped, so they need no reference to the
 * client.
 */
#include "app/discovery_metrics.h"

#include <atomic>
#include <chrono>

#include "metrics/service_metrics.h"

namespace app {
namespace {

// Atomic because scrapes may read while client calls write. The fields are stored one after the
// other, so a scrape in between can see registered at 1 with the previous timestamp.
struct RegistrationState {
  std::atomic<bool> registered{false};
  std::atomic<double> lastSuccess{0};  // Unix seconds
  std::atomic<bool> pending{false};    // a registration was accepted; its health check follows

  void Succeeded() {
    registered.store(true);
    lastSuccess.store(std::chrono::duration<double>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  }
};

RegistrationState& State() {
  static RegistrationState* const state = new RegistrationState();  // read by scrapes until the end
  return *state;
}

class Measured final : public discovery_client::Interface {
 public:
  explicit Measured(std::shared_ptr<discovery_client::Interface> inner) : inner_(std::move(inner)) {}

  bool Deregister(const core::Context& ctx, const std::string& baseURL, std::uint64_t id) override {
    // Cleared before the call and whatever it answers, so the gauge shows 0 even if the
    // deregistration fails. The time of the last success is kept.
    State().registered.store(false);
    return inner_->Deregister(ctx, baseURL, id);
  }
  core::Result<discovery_client::ResponseDiscovery> Discovery(const core::Context& ctx,
                                                              const std::string& name) override {
    return inner_->Discovery(ctx, name);
  }
  core::Result<discovery_client::ResponseDiscoveryList> DiscoveryList(
      const core::Context& ctx, const discovery_client::RequestList& request) override {
    return inner_->DiscoveryList(ctx, request);
  }
  core::Result<std::string> GetGeneralMetrics(const core::Context& ctx) override {
    return inner_->GetGeneralMetrics(ctx);
  }
  bool HealthCheck(const core::Context& ctx, const std::string& name) override {
    return inner_->HealthCheck(ctx, name);
  }
  // A registration counts once the discovery service has reached the service back.
  bool HealthCheckMe(const core::Context& ctx) override {
    const bool ok = inner_->HealthCheckMe(ctx);
    // The order matters: a failed check leaves pending set for the next try. The exchange clears
    // it in one step, so two checks ending together count a registration once, and checks with
    // nothing pending leave the gauges alone.
    if (ok && State().pending.exchange(false)) State().Succeeded();
    return ok;
  }
  core::Error Heartbeat(const core::Context& ctx) override {
    core::Error err = inner_->Heartbeat(ctx);
    if (!err) {
      State().Succeeded();
    } else if (err.Is(discovery_client::ErrServiceNotRegistered())) {
      State().registered.store(false);
    }
    return err;
  }
  std::pair<bool, std::uint64_t> Register(const core::Context& ctx, const std::string& baseURL,
                                          const discovery_client::RoleModel* roleModel) override {
    auto answer = inner_->Register(ctx, baseURL, roleModel);
    if (answer.first) State().pending.store(true);
    return answer;
  }

 private:
  std::shared_ptr<discovery_client::Interface> inner_;
};

}  // namespace

std::shared_ptr<discovery_client::Interface> MeasuredDiscoveryClient(
    std::shared_ptr<discovery_client::Interface> inner) {
  return std::make_shared<Measured>(std::move(inner));
}

// The callbacks capture nothing, so the gauges can be registered before a client is built.
std::vector<std::shared_ptr<const metrics::Collector>> DiscoveryGauges() {
  return {
      std::make_shared<metrics::GaugeFunc>(
          metrics::MetricOpts{"discovery_registered",
                              "1 while the service is registered with the discovery service."},
          metrics::Labels{}, [] { return State().registered.load() ? 1.0 : 0.0; }),
      std::make_shared<metrics::GaugeFunc>(
          metrics::MetricOpts{"discovery_last_heartbeat_success_timestamp_seconds",
                              "Unix time of the last registration or heartbeat the discovery "
                              "service took; 0 before the first."},
          metrics::Labels{}, [] { return State().lastSuccess.load(); }),
  };
}

}  // namespace app
