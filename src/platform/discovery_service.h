#pragma once
// Keeps the service registered with the discovery service while it runs: Register retries
// until the registration is accepted and the service is reported healthy, then a heartbeat
// task sends a heartbeat every interval and registers again when the discovery service no
// longer knows the service; Deregister removes the registration and ends the heartbeats.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/result.h"
#include "logging/system_logger.h"
#include "platform/discovery_client.h"

namespace discovery_service {

struct RegisterParams {
  std::string Address;  // base URL of the discovery service
  const discovery_client::RoleModel* RoleModel = nullptr;  // none in this service
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual bool Deregister(const core::Context& ctx, const std::string& address, std::uint64_t id) = 0;
  virtual core::Result<std::uint64_t> Register(const core::Context& ctx, const RegisterParams& params) = 0;
};

struct ServiceOptions {
  std::chrono::duration<double> heartbeatInterval{30.0};
  std::chrono::duration<double> backoffMax{15.0};  // longest wait between registrations
  const logging::ContextLogger* logger = nullptr;  // nullptr: the process logger
};

class service : public Interface {
 public:
  service(std::shared_ptr<discovery_client::Interface> client, ServiceOptions options);
  ~service() override;  // ends the heartbeat task and waits for it

  core::Result<std::uint64_t> Register(const core::Context& ctx, const RegisterParams& params) override;
  bool Deregister(const core::Context& ctx, const std::string& address, std::uint64_t id) override;

 private:
  core::Result<std::uint64_t> registerOnce(const core::Context& ctx, const RegisterParams& params);
  void heartbeatLoop(const core::Context& ctx, RegisterParams params);
  const logging::ContextLogger& log() const;

  std::shared_ptr<discovery_client::Interface> client_;
  ServiceOptions options_;
  std::mutex mutex_;  // cancelHeartbeat_ and heartbeat_
  core::CancelFunc cancelHeartbeat_;
  std::thread heartbeat_;
};

// The service's discovery component; `heartbeatIntervalSeconds` is 30 in the wiring.
std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      std::int64_t heartbeatIntervalSeconds);
std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      ServiceOptions options);

}  // namespace discovery_service
