// What the systemd unit relies on, with the service binary: the service ends with status 1
// when it cannot reach the message bus after registering (Restart=on-failure brings it back),
// and with status 0 after SIGTERM, deregistered, well within the unit's stop timeout of 45 s
// (so a stop is never taken for a failure).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "stub.h"
#include "support/free_port.h"
#include "support/service_process.h"

using namespace std::chrono_literals;

namespace {

TEST(UnitContract, NoMessageBusAfterRegistrationEndsWithStatusOne) {
  discovery_stub::Stub stub;
  // A loopback port nobody listens on.
  const std::uint16_t deadBus = testsupport::FreePort();
  testsupport::ServiceProcess service(
      DV_SERVICE_BINARY,
      {.config = {{"discovery", {{"url", stub.Url()}}},
                  {"rabbit_mq", {{"host", "127.0.0.1"}, {"port", std::to_string(deadBus)}}}},
       .mergeOutput = true,
       .dirPrefix = "dv-unit-contract"});
  ASSERT_TRUE(stub.WaitFor("POST", "/api/module/v1/discovery", 1, 15s));
  auto status = service.WaitExit(30s);
  ASSERT_TRUE(status) << "still running: " << service.Stdout();
  EXPECT_EQ(*status, 1) << service.Stdout();
  EXPECT_NE(service.Log().find("plugin-service registry success"), std::string::npos) << service.Log();
}

TEST(UnitContract, SigtermEndsWithStatusZeroWithinTheStopTimeout) {
  discovery_stub::Stub stub;
  // Stopped while the registration is still being tried (the stand-in answers 500), so no
  // message bus is needed.
  stub.Script(discovery_stub::Answer("POST", "/api/module/v1/discovery", 500, "{}", -1));
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.config = {{"discovery", {{"url", stub.Url()}}}},
                                                          .dirPrefix = "dv-unit-contract"});
  ASSERT_TRUE(service.WaitServing());
  ASSERT_TRUE(stub.WaitFor("POST", "/api/module/v1/discovery", 1, 15s));
  EXPECT_EQ(service.Stop(SIGTERM, 45s), 0) << service.Stdout();
  // Never registered: nothing to deregister.
  EXPECT_EQ(stub.Requests("DELETE", "/api/module/v1/discovery/").size(), 0u);
}

}  // namespace
