// A service that has run out of file descriptors answers 503 instead of blaming the request:
// the driver's eventfd and its socket, one after the other, against the Vertica-protocol test
// server, with the process's descriptor table filled for the moment of the call. Skipped when
// the test servers are not running.
#include <gtest/gtest.h>

#include "connector/test_server.h"
#include "connector/use_case.h"
#include "core/descriptors.h"
#include "http/service_error.h"
#include "logging/recording_logger.h"
#include "sqlbuild/dialect.h"
#include "support/descriptor_fill.h"
#include "vertica/driver.h"

namespace {

using namespace std::chrono_literals;
using namespace connector_test;

class OutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServerConfigured()) GTEST_SKIP() << kSkipReason;
    vertica::RegisterDriver();
    sqlbuild::RegisterDialect("vertica");
  }
  core::Error Check() {
    auto service = std::make_shared<plugin_service::pluginService>(log, 20s);
    plugin_use_case::useCase useCase(service, log);
    return useCase.CheckConnection(core::Context(),
                                   plugin::ConnectRequest{ConnectFieldsSpec().Fields()});
  }
  std::size_t Warnings() const {
    std::size_t n = 0;
    for (const auto& m : log.Messages()) {
      if (m.text.find("connection_service connService Connect: vertica:") == 0) ++n;
    }
    return n;
  }
  logging::RecordingLogger log;
};

TEST_F(OutOfDescriptors, ACheckConnectionIsAnswered503AndTheServiceRecovers) {
  struct Case {
    int spare;          // descriptors left free for the connection
    const char* cause;  // the system's words, kept as the answer's error
  };
  const Case cases[] = {
      {0, "vertica: eventfd: Too many open files"},
      {1, "vertica: socket: Too many open files"},
  };
  for (const Case& c : cases) {
    core::Error err;
    {
      testsupport::DescriptorFill fill(c.spare);
      ASSERT_TRUE(fill.Full());
      err = Check();
    }
    ASSERT_TRUE(err) << c.cause;
    const http::ServiceError* se = http::FindServiceError(err);
    ASSERT_NE(se, nullptr) << err.Text();
    EXPECT_EQ(se->HttpCode, 503) << err.Text();
    EXPECT_EQ(se->Type, "service unavailable");
    EXPECT_EQ(se->Message, "the service has run out of file descriptors; try again later");
    EXPECT_EQ(se->SourceError.Text(), c.cause);
    // Descriptors back: the same fields connect.
    EXPECT_FALSE(Check()) << c.cause;
  }
  EXPECT_GE(Warnings(), 1u) << "the shortage must be reported";
}

// Many requests meeting the shortage make about one warning a second, not one each.
TEST_F(OutOfDescriptors, TheShortageIsLoggedAboutOnceASecond) {
  const std::size_t before = Warnings();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRequests = 50;
  {
    testsupport::DescriptorFill fill;
    ASSERT_TRUE(fill.Full());
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(Check());
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::size_t lines = Warnings() - before;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 1);
  EXPECT_LT(lines, static_cast<std::size_t>(kRequests));
}

}  // namespace
