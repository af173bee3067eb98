#pragma once
// For tests against the test broker: skipping without one, waiting, and a broker outage.
#include <gtest/gtest.h>

#include "amqp/logs.h"
#include "broker_probe.h"

namespace amqp_test {

#define DV_REQUIRE_BROKER()                                                             \
  if (!::amqp_test::HaveBroker())                                                       \
  GTEST_SKIP() << "DV_TEST_RABBITMQ_PORT not set: run scripts/test-env up and source " \
                  "build/test-env/env.sh"

// Waits until `done()` holds, checking every 20 ms for at most `limit`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Stops the broker's AMQP side (every connection drops) and starts it again on destruction,
// so a failing test never leaves it stopped.
class BrokerOutage {
 public:
  BrokerOutage() { stopped_ = BrokerCtl("stop_app"); }
  ~BrokerOutage() { End(); }
  bool Stopped() const { return stopped_; }
  bool End() {
    if (!stopped_) return true;
    stopped_ = false;
    // The control tool can fail for a moment (its own distribution port); the broker must be
    // back before the next test, so it is asked a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (BrokerCtl("start_app") && BrokerCtl("await_startup")) return true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
  }

 private:
  bool stopped_ = false;
};

}  // namespace amqp_test
