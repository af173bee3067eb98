/*
 * Registers on the caller's thread and sends heartbeats from a background one. Register loops in
 * registerOnce until it has an id, then swaps in a new thread running heartbeatLoop, which calls
 * registerOnce again if the registration is lost. mutex_ guards the thread and its cancel
 * function; the loop takes no lock and is stopped through its context.
 */
#include "platform/discovery_service.h"

#include <system_error>

#include "core/backoff.h"
#include "core/descriptors.h"
#include "textfmt/format.h"

namespace discovery_service {

service::service(std::shared_ptr<discovery_client::Interface> client, ServiceOptions options)
    : client_(std::move(client)), options_(options) {}

service::~service() {
  std::thread heartbeat;
  {
    std::lock_guard lock(mutex_);
    if (cancelHeartbeat_) cancelHeartbeat_();
    heartbeat = std::move(heartbeat_);
  }
  // The loop uses this object's members, and destroying a joinable std::thread terminates the
  // process, so it must finish first.
  if (heartbeat.joinable()) heartbeat.join();
}

const logging::ContextLogger& service::log() const {
  return options_.logger ? *options_.logger : logging::ProcessLogger();
}

core::Result<std::uint64_t> service::registerOnce(const core::Context& ctx, const RegisterParams& params) {
  const logging::ContextLogger* logger = &log();
  // Rejected registrations and failed health checks share this one backoff. There is no attempt
  // limit: the loop fails only when a wait returns an error.
  auto backoff = core::NewBackoff(
      options_.backoffMax, {core::BackoffWithLogger([logger](const core::Context& c, std::string_view message) {
        logger->LogWithCtx(logging::Level::kInfo, c, std::string(message));
      })});
  while (true) {
    auto [accepted, id] = client_->Register(ctx, params.Address, params.RoleModel);
    if (accepted) {
      if (client_->HealthCheckMe(ctx)) return id;
      // The id just received is abandoned: the next round registers anew.
      if (core::Error waitErr = backoff->BackoffRetry(ctx)) {
        core::Error err =
            core::Error::Wrap(waitErr, "discovery_service service register HealthCheck failed: please, check back_url");
        log().ErrorlnWithCtx(ctx, err.Text());
        return core::Fail(err);
      }
      continue;
    }
    if (core::Error waitErr = backoff->BackoffRetry(ctx)) {
      core::Error err = core::Error::Wrap(waitErr, "discovery_service service register BackoffRetry failed");
      log().ErrorlnWithCtx(ctx, err.Text());
      return core::Fail(err);
    }
  }
}

core::Result<std::uint64_t> service::Register(const core::Context& ctx, const RegisterParams& params) {
  auto id = registerOnce(ctx, params);
  // A failure returns before the heartbeat state is touched, so heartbeats of an earlier
  // registration keep running.
  if (!id) return id;
  auto [hbCtx, cancel] = core::Context::WithCancel(ctx);
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    // A second registration replaces the heartbeats of the first.
    if (cancelHeartbeat_) cancelHeartbeat_();
    // Moved out first because assigning to a joinable std::thread terminates the process. The join
    // comes after the lock is released, so a heartbeat in flight does not block Deregister.
    previous = std::move(heartbeat_);
    cancelHeartbeat_ = cancel;
    try {
      // params is copied, but its RoleModel is a raw pointer, so the role model must outlive the
      // heartbeats.
      heartbeat_ = std::thread([this, hbCtx = hbCtx, params] { heartbeatLoop(hbCtx, params); });
    } catch (const std::system_error& e) {
      // No thread to be had: the registration stands, without heartbeats; say so.
      log().ErrorlnWithCtx(
          ctx, core::ErrorOfException("discovery_service service Register heartbeat thread failed", e)
                   .Text());
    }
  }
  if (previous.joinable()) previous.join();
  return id;
}

bool service::Deregister(const core::Context& ctx, const std::string& address, std::uint64_t id) {
  bool done = client_->Deregister(ctx, address, id);
  if (!done) log().ErrorlnWithCtx(ctx, "discovery_service service Deregister Deregister failed");
  std::lock_guard lock(mutex_);
  // Cancels even when the client call failed. The thread is left for the destructor or the next
  // Register to join.
  if (cancelHeartbeat_) cancelHeartbeat_();
  return done;
}

void service::heartbeatLoop(const core::Context& ctx, RegisterParams params) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(options_.heartbeatInterval);
  // An interval of zero or less means no heartbeats; zero would also break the division by period
  // below.
  if (period <= Clock::duration::zero()) return;
  const auto base = Clock::now();
  std::int64_t tick = 1;  // the next tick falls due at base + tick * period
  bool pending = false;   // a tick fell due while the previous heartbeat ran
  while (true) {
    if (pending ? ctx.Done() : ctx.WaitUntil(base + tick * period)) return;
    core::Error err = client_->Heartbeat(ctx);
    if (err.Is(discovery_client::ErrServiceNotRegistered())) {
      // The new id is not kept: heartbeats address the service by name.
      if (auto again = registerOnce(ctx, params); !again) {
        log().WarningfWithCtx(ctx, "discovery_client client Register register failed: %v", again.error());
      }
    } else if (err) {
      log().WarningfWithCtx(ctx, "discovery_client client Register heartbeat failed: %v", err);
    }
    // Ticks that fell due meanwhile are not queued: one is remembered, the rest dropped.
    const std::int64_t passed = (Clock::now() - base) / period;
    // With a 30 s period, a heartbeat sent at 30 s that returns at 100 s gives passed = 3 > 1: the
    // next goes out at once and tick becomes 4, due at 120 s. Returning at 31 s gives passed = 1,
    // so the next waits until 60 s.
    pending = passed > tick;
    tick = passed + 1;
  }
}

std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      std::int64_t heartbeatIntervalSeconds) {
  ServiceOptions options;
  options.heartbeatInterval = std::chrono::seconds(heartbeatIntervalSeconds);
  return NewService(std::move(client), options);
}

std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      ServiceOptions options) {
  return std::make_shared<service>(std::move(client), options);
}

}  // namespace discovery_service
