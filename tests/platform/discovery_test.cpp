// The discovery client against the stand-in discovery service, the wrapper's attempts with
// a fake registry, and registration with heartbeats.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "http/service_error.h"
#include "logging/recording_logger.h"
#include "platform/discovery_client.h"
#include "platform/discovery_service.h"
#include "stub.h"
#include "support/descriptor_fill.h"

using namespace std::chrono_literals;

namespace {

using discovery_stub::Answer;

// The fields are set by position. The request body expected in the first test shows the order:
// front URL, back URL, name, display name and type, then the discovery URL, then the version. The
// empty front URL is still sent.
discovery_client::Config ConfigFor(const std::string& discoveryUrl) {
  return {"", "http://127.0.0.1:6055", "database-vertica", "Vertica", "plugin_sql", discoveryUrl, "2.8.2"};
}

// The test framework builds a new fixture for each test, so a test begins with its own stub
// service and an empty log. Clients are locals of the test body and are destroyed before the log
// they write to.
class DiscoveryClient : public ::testing::Test {
 protected:
  std::shared_ptr<discovery_client::Interface> Make(const std::string& url) {
    return discovery_client::NewClient(remote::NewHTTPClientService(), {discovery_client::ClientWithLogger(log)},
                                       ConfigFor(url));
  }
  // Compares the whole text, which suits messages whose wording is fully known. Messages that end
  // in a transport or decoder error are matched by prefix in the tests instead.
  bool Logged(logging::Level level, const std::string& text) const {
    for (const auto& m : log.Messages()) {
      if (m.level == level && m.text == text) return true;
    }
    return false;
  }
  discovery_stub::Stub stub;
  logging::RecordingLogger log;
  core::Context ctx;
};

TEST_F(DiscoveryClient, RegisterSendsTheModuleAndAcceptsOnly200) {
  auto client = Make(stub.Url());
  auto [accepted, id] = client->Register(ctx, stub.Url() + "/behind/a/proxy", nullptr);
  EXPECT_TRUE(accepted);
  EXPECT_GT(id, 0u);
  auto posts = stub.Requests("POST", "/api/module/v1/discovery");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/module/v1/discovery");
  EXPECT_EQ(posts[0].headers["content-type"], "application/json");
  EXPECT_EQ(posts[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6055","version":"2.8.2","name":"database-vertica",)"
            R"("display_name":"Vertica","type":"plugin_sql"})");
  EXPECT_TRUE(Logged(logging::Level::kDebug, "tools: Trying to register in service discovery with url: " +
                                                 stub.Url() + "/api/module/v1/discovery"));

  struct Case {
    int status;
    std::string body;
    bool accepted;
    std::uint64_t id;
    bool errorLogged;
  };
  const Case cases[] = {
      {201, R"({"uuid":77})", false, 77, false},  // decoded, yet not accepted
      {500, R"({"uuid":78})", false, 0, false},   // not decoded outside 2xx
      {200, R"({"uuid":"x"})", false, 0, true},   // undecodable: like a transport failure
      {200, "garbage", false, 0, true},
      {200, R"({"uuid": 42} xyz)", false, 0, true},  // text after the answer: undecodable
      {200, R"({"uuid": 42}{"uuid": 43})", false, 0, true},
  };
  for (const auto& c : cases) {
    stub.Script(Answer("POST", "/api/module/v1/discovery", c.status, c.body));
    std::size_t errorsBefore = log.Messages().size();
    auto [ok, got] = client->Register(ctx, stub.Url(), nullptr);
    EXPECT_EQ(ok, c.accepted) << c.status << " " << c.body;
    EXPECT_EQ(got, c.id) << c.status << " " << c.body;
    bool errorLogged = false;
    auto messages = log.Messages();
    for (std::size_t i = errorsBefore; i < messages.size(); ++i) {
      if (messages[i].level == logging::Level::kError &&
          messages[i].text.starts_with("tools discovery_client client Register Post failed: ")) {
        errorLogged = true;
      }
    }
    EXPECT_EQ(errorLogged, c.errorLogged) << c.body;
  }
}

// Two errors are told apart because the service layer reacts differently: it registers again on
// "not registered" but only logs a warning on "heartbeat failed".
TEST_F(DiscoveryClient, HeartbeatMapsStatusesToTheFixedErrors) {
  // The configured URL has a path of its own. The scripted answers sit at the API path without it,
  // so they are met only if the client drops the prefix.
  auto client = Make(stub.Url() + "/prefix");
  struct Case {
    int status;
    const core::Error* want;  // nullptr: success
  };
  // 200 alone is success; 201 counts as a failed heartbeat although it is in the 2xx range. 400
  // and 404 both mean that the module is not registered.
  const Case cases[] = {{200, nullptr},
                        {400, &discovery_client::ErrServiceNotRegistered()},
                        {404, &discovery_client::ErrServiceNotRegistered()},
                        {500, &discovery_client::ErrHeartbeatFailed()},
                        {201, &discovery_client::ErrHeartbeatFailed()}};
  for (const auto& c : cases) {
    stub.Script(Answer("PUT", "/api/module/v1/discovery/database-vertica", c.status));
    core::Error err = client->Heartbeat(ctx);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.status << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << c.status << ": " << err.Text();
    }
  }
  // Five calls make five requests, so the client itself does not repeat a failed heartbeat.
  auto puts = stub.Requests("PUT", "/");
  ASSERT_EQ(puts.size(), 5u);
  // A heartbeat has no body, and so no content type is sent either.
  EXPECT_EQ(puts[0].headers.count("content-type"), 0u);
  EXPECT_TRUE(puts[0].body.empty());

  // Nothing is expected to listen on port 1, so the connection fails. With no status to map, the
  // error text describes the failed Put.
  auto down = Make("http://127.0.0.1:1");
  core::Error err = down->Heartbeat(ctx);
  EXPECT_TRUE(err.Text().starts_with("tools discovery_client client heartbeat Put failed: ")) << err.Text();
}

// The result tells whether the registry answered, not whether it agreed: a 500 gives true with a
// warning, while a refused connection gives false with an error. A caller cannot take true as
// proof that the module was removed.
TEST_F(DiscoveryClient, DeregisterReportsTransportFailuresOnly) {
  auto client = Make(stub.Url());
  // The id is part of the path here, unlike a heartbeat, which addresses the module by name.
  stub.Script(Answer("DELETE", "/api/module/v1/discovery/42", 500));
  EXPECT_TRUE(client->Deregister(ctx, stub.Url(), 42));
  EXPECT_TRUE(Logged(logging::Level::kWarning,
                     "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected "
                     "response status: 500 Internal Server Error"));
  auto deletes = stub.Requests("DELETE", "/api/module/v1/discovery/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/module/v1/discovery/42");
  EXPECT_EQ(deletes[0].headers["content-type"], "application/json");

  // The URL passed in is the one used, not the URL the client was configured with, so the same
  // client fails here.
  EXPECT_FALSE(client->Deregister(ctx, "http://127.0.0.1:1", 42));
  bool logged = false;
  for (const auto& m : log.Messages()) {
    logged |= m.level == logging::Level::kError &&
              m.text.starts_with("tools discovery_client client Deregister Delete failed: ");
  }
  EXPECT_TRUE(logged);
}

// The steps build on each other: the module is unknown at first, is then registered, and stays in
// the stub for the look-ups and the listing that follow.
TEST_F(DiscoveryClient, LookUpsHealthAndListing) {
  auto client = Make(stub.Url());
  EXPECT_FALSE(client->HealthCheckMe(ctx));  // not registered yet: 404
  auto [accepted, id] = client->Register(ctx, stub.Url(), nullptr);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(client->HealthCheckMe(ctx));
  EXPECT_TRUE(client->HealthCheck(ctx, "./database-vertica/"));  // cleaned as a path

  auto found = client->Discovery(ctx, "database-vertica");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->back_url, "http://127.0.0.1:6055");

  // The request count is compared before and after, which shows that an empty name is refused
  // locally. Sent on, it could have addressed the listing instead of one module.
  std::size_t before = stub.Requests().size();
  auto empty = client->Discovery(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(discovery_client::ErrEmptyServiceName()));
  EXPECT_EQ(stub.Requests().size(), before);  // no request for an empty name

  // This name was never registered, so the stub's own 404 is reported with its status text.
  auto missing = client->Discovery(ctx, "file-storage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "tools discovery_client Discovery failed: unexpected response status: 404 Not Found");

  // A 200 whose body is not JSON is reported as a failed Get, with a different prefix from a
  // response with an unexpected status.
  stub.Script(Answer("GET", "/api/v1/discovery/file-storage", 200, "{not json"));
  auto garbage = client->Discovery(ctx, "file-storage");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Text().starts_with("tools discovery_client Discovery Get failed: ")) << garbage.error().Text();

  discovery_client::RequestList list;
  // Only the fields that are set reach the query, and they are ordered by name: has_front_url
  // precedes limit although limit was set first. An explicit false is sent, so it differs from a
  // field left unset.
  list.Limit = 10;
  list.HasFrontUrl = false;
  auto page = client->DiscoveryList(ctx, list);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->total, 1);
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows[0].name, "database-vertica");
  // The path is matched as a prefix, so the single look-ups made earlier are in this list too; the
  // listing is the last entry.
  auto gets = stub.Requests("GET", "/api/v1/discovery");
  EXPECT_EQ(gets.back().query, "has_front_url=false&limit=10");

  stub.Script(Answer("GET", "/api/v1/discovery", 503));
  auto failed = client->DiscoveryList(ctx, list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "tools discovery_client client DiscoveryList failed: unexpected response status: 503 Service Unavailable");

  // The metrics come back as the raw text of the response, without being parsed.
  auto metrics = client->GetGeneralMetrics(ctx);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(*metrics, "discovery_modules 1\n");
  stub.Script(Answer("GET", "/metrics", 500));
  auto metricsFailed = client->GetGeneralMetrics(ctx);
  ASSERT_FALSE(metricsFailed);
  EXPECT_EQ(metricsFailed.error().Text(),
            "tools discovery_client GetMetrics failed: unexpected response status: 500 Internal Server Error");
}

// A registry whose look-ups fail a given number of times, counting them.
class FakeRegistry : public discovery_client::Interface {
 public:
  // Both are atomic because one test calls the look-up from a client shared by several threads.
  std::atomic<int> lookups{0};
  std::atomic<int> failFirst{0};
  std::string backUrl = "http://storage.local:9000";

  // Look-ups are numbered from 0 and the number becomes the end of the URL, so a test can tell
  // which look-up a URL came from. Failed ones use up a number too: with failFirst at 1 the first
  // success ends in /1.
  core::Result<discovery_client::ResponseDiscovery> Discovery(const core::Context&, const std::string& name) override {
    int n = lookups++;
    if (n < failFirst) return core::Fail("registry unreachable");
    discovery_client::ResponseDiscovery r;
    r.name = name;
    r.back_url = backUrl + "/" + std::to_string(n);
    return r;
  }
  bool Deregister(const core::Context&, const std::string&, std::uint64_t) override { return true; }
  core::Result<discovery_client::ResponseDiscoveryList> DiscoveryList(const core::Context&,
                                                                      const discovery_client::RequestList&) override {
    return discovery_client::ResponseDiscoveryList{};
  }
  core::Result<std::string> GetGeneralMetrics(const core::Context&) override { return std::string(); }
  bool HealthCheck(const core::Context&, const std::string&) override { return true; }
  bool HealthCheckMe(const core::Context&) override { return true; }
  core::Error Heartbeat(const core::Context&) override { return {}; }
  std::pair<bool, std::uint64_t> Register(const core::Context&, const std::string&,
                                          const discovery_client::RoleModel*) override {
    return {true, 1};
  }
};

// Keeps the order of logging and leaves out other levels, so a test can compare the complete list
// of errors and notice an extra one.
std::vector<std::string> ErrorTexts(const logging::RecordingLogger& log) {
  std::vector<std::string> out;
  for (const auto& m : log.Messages()) {
    if (m.level == logging::Level::kError) out.push_back(m.text);
  }
  return out;
}

// The first look-up gives /0, and a failure on it leads to /1, then /2. The third failure causes
// one more look-up, whose URL ending in /3 is not tried because the attempts are used up. That is
// why there are three calls but four look-ups.
TEST(DiscoveryWrapper, ThreeFailuresWithRetryReResolveAfterEach) {
  auto registry = std::make_shared<FakeRegistry>();
  logging::RecordingLogger log;
  discovery_client::DiscoveryWrapper wrapper(registry, "file-storage", {discovery_client::DiscoveryWithLogger(log)});
  std::vector<std::string> seenUrls;
  int calls = 0;
  core::Error err = wrapper.Do(core::Context(), [&](const core::Context&, const std::string& url) {
    seenUrls.push_back(url);
    // The callback answers with a pair: whether to go on, and the error of this attempt.
    return std::pair<bool, core::Error>{true, core::Error::New("failure " + std::to_string(++calls))};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(registry->lookups.load(), 4);  // the first resolution, then one after each failure
  EXPECT_EQ(seenUrls, (std::vector<std::string>{"http://storage.local:9000/0", "http://storage.local:9000/1",
                                                "http://storage.local:9000/2"}));
  // Attempts are numbered from 0 in the log, so the last of three reads 2/3. The returned error
  // carries the last failure only; the earlier ones are found in the log alone.
  EXPECT_EQ(ErrorTexts(log), (std::vector<std::string>{
                                 "tools discovery_client DiscoveryWrapper Do failed [0/3]: failure 1",
                                 "tools discovery_client DiscoveryWrapper Do failed [1/3]: failure 2",
                                 "tools discovery_client DiscoveryWrapper Do failed [2/3]: failure 3",
                             }));
  EXPECT_EQ(err.Text(), "tools discovery_client DiscoveryWrapper Do failed: attempts ended: failure 3");
}

TEST(DiscoveryWrapper, AttemptOutcomes) {
  struct Case {
    std::string name;
    // The callback reads this list by call number without a bounds check, so it needs an entry for
    // every call the wrapper makes. A case that keeps asking for a retry needs three.
    std::vector<std::pair<bool, bool>> outcomes;  // per attempt: (retry, fails)
    int wantCalls;
    int wantLookups;
    bool wantError;
  };
  // A new look-up follows only a failure that asks for a retry. Three successes asking for a retry
  // therefore use one look-up, while one such failure followed by a success uses two. A failure
  // that does not ask for a retry ends the run after one call.
  const Case cases[] = {
      {"failure without retry stops at once", {{false, true}}, 1, 1, true},
      {"success without retry", {{false, false}}, 1, 1, false},
      {"success asking for retry goes on without looking up", {{true, false}, {true, false}, {true, false}}, 3, 1, false},
      {"a failure then a success", {{true, true}, {false, false}}, 2, 2, false},
  };
  for (const auto& c : cases) {
    auto registry = std::make_shared<FakeRegistry>();
    logging::RecordingLogger log;
    discovery_client::DiscoveryWrapper wrapper(registry, "file-storage", {discovery_client::DiscoveryWithLogger(log)});
    int calls = 0;
    core::Error err = wrapper.Do(core::Context(), [&](const core::Context&, const std::string&) {
      auto [retry, fails] = c.outcomes[calls++];
      return std::pair<bool, core::Error>{retry, fails ? core::Error::New("boom") : core::Error()};
    });
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(registry->lookups.load(), c.wantLookups) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << c.name;
  }
}

// Without a URL there is nothing to call, so the callback must not run, and the caller gets an
// error that can be passed on as an HTTP answer.
TEST(DiscoveryWrapper, AnUnreachableRegistryEndsIn502WhenTheContextEnds) {
  auto registry = std::make_shared<FakeRegistry>();
  // Far more failures than look-ups that fit in the time limit, so the registry never recovers
  // during the test.
  registry->failFirst = 1000;
  logging::RecordingLogger log;
  discovery_client::DiscoveryWrapper wrapper(registry, "file-storage", {discovery_client::DiscoveryWithLogger(log)});
  // 300 ms is shorter than the first backoff wait of one second, so the context ends during that
  // wait and the test stays short.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 300ms);
  bool called = false;
  core::Error err = wrapper.Do(ctx, [&](const core::Context&, const std::string&) {
    called = true;
    return std::pair<bool, core::Error>{false, {}};
  });
  EXPECT_FALSE(called);
  // The service error is looked up inside the wrapped error, whose text holds the layers from Do
  // down to the retry. The pointer is checked with ASSERT since the next lines read through it.
  const http::ServiceError* se = http::FindServiceError(err);
  ASSERT_NE(se, nullptr) << err.Text();
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_EQ(se->Message, "file-storage can't be reached");
  EXPECT_TRUE(err.Text().starts_with("tools discovery_client DiscoveryWrapper Do getURL failed: tools discovery_client "
                                     "DiscoveryWrapper getURL restoreURL failed: tools discovery_client "
                                     "DiscoveryWrapper restoreURL BackoffRetry failed: "))
      << err.Text();
  // The registry's own failure is looked for in the log, as a warning for the single look-up, and
  // not in the returned error.
  bool warned = false;
  for (const auto& m : log.Messages()) {
    warned |= m.level == logging::Level::kWarning &&
              m.text == "tools discovery_client restoreURL Discovery failed: registry unreachable";
  }
  EXPECT_TRUE(warned);
}

// Four threads ask for a URL while none is known. If each resolved it alone there would be more
// than two look-ups; two means that one thread did the work, with one failure and one success.
TEST(DiscoveryWrapper, OneRestoreAtATime) {
  auto registry = std::make_shared<FakeRegistry>();
  registry->failFirst = 1;  // the first look-up waits one backoff second
  logging::NopLogger quiet;
  discovery_client::DiscoveryWrapper wrapper(registry, "file-storage", {discovery_client::DiscoveryWithLogger(quiet)});
  std::vector<std::thread> threads;
  std::atomic<int> gotUrl{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto url = wrapper.getURL(core::Context());
      if (url && !url->empty()) ++gotUrl;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry->lookups.load(), 2);  // one failed and one successful look-up, by one thread
  // At least the thread that resolved the URL must have it. What the others get while the look-up
  // is under way is left open.
  EXPECT_GE(gotUrl.load(), 1);
}

// Runs the registration service with the real HTTP client against the stub, so the order and
// number of requests can be read from the stub. The service is a local of each test and is
// destroyed before the log and the stub.
class Registration : public ::testing::Test {
 protected:
  std::shared_ptr<discovery_service::Interface> Make() {
    client = discovery_client::NewClient(remote::NewHTTPClientService(), {discovery_client::ClientWithLogger(log)},
                                         ConfigFor(stub.Url()));
    discovery_service::ServiceOptions options;
    // A short interval, so that several heartbeats fit in a fraction of a second. The waits of 300
    // ms in the tests are three of these intervals and have to change with it.
    options.heartbeatInterval = 100ms;
    // A plain pointer, so the log must outlive the service; it does as a member of the fixture.
    options.logger = &log;
    return discovery_service::NewService(client, options);
  }
  std::size_t Count(logging::Level level, const std::string& prefix) const {
    std::size_t n = 0;
    // The comparison yields true or false and is added as 1 or 0.
    for (const auto& m : log.Messages()) n += m.level == level && m.text.starts_with(prefix);
    return n;
  }
  discovery_stub::Stub stub;
  logging::RecordingLogger log;
  std::shared_ptr<discovery_client::Interface> client;
};

TEST_F(Registration, AFailingHealthCheckRegistersAgainUntilItPasses) {
  auto service = Make();
  // The last argument makes the answer hold for two requests. Two failed health checks lead to two
  // further registrations, so three POSTs in all, and the third check gets the stub's usual
  // answer.
  stub.Script(Answer("GET", "/api/v1/discovery/database-vertica", 503, "{}", 2));
  auto id = service->Register(core::Context(), {stub.Url(), nullptr});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(stub.Requests("POST", "/api/module/v1/discovery").size(), 3u);
  // The caller needs the id of the registration that passed, not of the first one, in order to
  // deregister later.
  EXPECT_EQ(*id, stub.Modules().at(0).id);  // the last registration's id
  EXPECT_TRUE(service->Deregister(core::Context(), stub.Url(), *id));
}

// The discovery service reads a registration and drops the connection before answering: the
// attempt fails (it may have registered; the client cannot tell) and the next registration
// is the service's own retry on the backoff, never a second copy sent by the client.
TEST_F(Registration, ADroppedRegistrationFailsTheAttemptAndIsRetriedOnTheBackoff) {
  auto http = remote::NewHTTPClientService();
  client = discovery_client::NewClient(http, {discovery_client::ClientWithLogger(log)}, ConfigFor(stub.Url()));
  discovery_service::ServiceOptions options;
  options.heartbeatInterval = 100ms;
  options.logger = &log;
  auto service = discovery_service::NewService(client, options);
  // A kept-alive connection to the discovery service, as the heartbeats leave one.
  auto warm = http->GetClient()->R().Get(stub.Url() + "/metrics");
  ASSERT_TRUE(warm) << warm.error().Text();
  stub.Script(discovery_stub::Drop("POST", "/api/module/v1/discovery"));

  auto id = service->Register(core::Context(), {stub.Url(), nullptr});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(Count(logging::Level::kError, "tools discovery_client client Register Post failed"), 1u);
  EXPECT_EQ(stub.Requests("POST", "/api/module/v1/discovery").size(), 2u) << "one per attempt";
  ASSERT_EQ(stub.Modules().size(), 1u);
  EXPECT_EQ(*id, stub.Modules().at(0).id);
  EXPECT_TRUE(service->Deregister(core::Context(), stub.Url(), *id));
}

TEST_F(Registration, HeartbeatsFollowAndANotRegisteredAnswerRegistersOnce) {
  auto service = Make();
  auto id = service->Register(core::Context(), {stub.Url(), nullptr});
  ASSERT_TRUE(id);
  // The number is a total, not an increase. Two heartbeats show that they repeat and are not a
  // single call after registration.
  ASSERT_TRUE(stub.WaitFor("PUT", "/api/module/v1/discovery/database-vertica", 2, 5s));
  stub.Script(Answer("PUT", "/api/module/v1/discovery/database-vertica", 404));
  std::size_t putsBefore = stub.Requests("PUT", "/").size();
  // Waiting for three more heartbeats gives the scripted 404 time to be used and shows that the
  // loop survived it. The second POST is the repeated registration, and further heartbeats cause
  // no third.
  ASSERT_TRUE(stub.WaitFor("PUT", "/", putsBefore + 3, 5s));  // heartbeats go on afterwards
  EXPECT_EQ(stub.Requests("POST", "/api/module/v1/discovery").size(), 2u);

  // A 500 is treated as a passing fault: it leaves one warning, and the number of POSTs stays at
  // 2.
  stub.Script(Answer("PUT", "/api/module/v1/discovery/database-vertica", 500));
  putsBefore = stub.Requests("PUT", "/").size();
  ASSERT_TRUE(stub.WaitFor("PUT", "/", putsBefore + 3, 5s));
  EXPECT_EQ(Count(logging::Level::kWarning, "discovery_client client Register heartbeat failed: heartbeat failed"), 1u);
  EXPECT_EQ(stub.Requests("POST", "/api/module/v1/discovery").size(), 2u);

  EXPECT_TRUE(service->Deregister(core::Context(), stub.Url(), *id));
  // The first pause lets a heartbeat that was already under way finish. Only then is the count
  // taken, and a second pause of the same length must not raise it.
  std::this_thread::sleep_for(300ms);  // three intervals: no heartbeat after deregistration
  std::size_t after = stub.Requests("PUT", "/").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stub.Requests("PUT", "/").size(), after);
}

// Registration retried while the process is out of descriptors: each attempt fails with an
// error that says so (nothing is thrown out of the registering thread, which would end the
// process), and once descriptors are back the next attempt registers and heartbeats follow.
TEST_F(Registration, RegistrationOutlastsARunOutOfDescriptors) {
  auto service = Make();
  const auto failedForWant = [&] {
    for (const auto& m : log.Messages()) {
      if (m.text.starts_with("tools discovery_client client Register Post failed") &&
          m.text.ends_with(": Too many open files")) {
        return true;
      }
    }
    return false;
  };
  std::optional<core::Result<std::uint64_t>> id;
  std::thread registering;
  {
    testsupport::DescriptorFill fill;
    ASSERT_TRUE(fill.Full());
    registering = std::thread([&] { id.emplace(service->Register(core::Context(), {stub.Url(), nullptr})); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!failedForWant() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  registering.join();
  EXPECT_TRUE(failedForWant()) << "the failed attempt must say why";
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(*id) << id->error().Text();
  EXPECT_TRUE(stub.WaitFor("PUT", "/api/module/v1/discovery/database-vertica", 2, 5s))
      << "heartbeats must follow";
  EXPECT_TRUE(service->Deregister(core::Context(), stub.Url(), **id));
}

TEST_F(Registration, AContextThatEndsWhileRetryingFailsWithoutHeartbeats) {
  auto service = Make();
  // The count of -1 keeps the answer in place for repeated requests, so the second attempt fails
  // as the first did.
  stub.Script(Answer("POST", "/api/module/v1/discovery", 500, "{}", -1));
  // The attempts fall at 0 and about 1000 ms, and the deadline at 1500 ms comes during the next
  // wait. A deadline under one second would leave just one POST.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 1500ms);
  auto id = service->Register(ctx, {stub.Url(), nullptr});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with(
      "discovery_service service register BackoffRetry failed: tools sigmoidBackoff BackoffRetry Done failed: "))
      << id.error().Text();
  EXPECT_EQ(Count(logging::Level::kError, "discovery_service service register BackoffRetry failed"), 1u);
  EXPECT_EQ(stub.Requests("POST", "/").size(), 2u);  // at once and after the one-second wait
  // Deregistering has to work although no heartbeat was ever started. The request is still sent,
  // with the id as given, here 0.
  EXPECT_TRUE(service->Deregister(core::Context(), stub.Url(), 0));
  EXPECT_EQ(stub.Requests("DELETE", "/api/module/v1/discovery/0").size(), 1u);
  std::this_thread::sleep_for(300ms);
  // Three intervals pass without a PUT, so a failed registration does not leave a heartbeat loop
  // behind.
  EXPECT_TRUE(stub.Requests("PUT", "/").empty());
}

// A registry whose first heartbeat is held until the test lets it go.
class SlowHeartbeatRegistry : public FakeRegistry {
 public:
  std::atomic<int> heartbeats{0};
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;

  // The count goes up before the wait, so a test can see that the first heartbeat has begun while
  // it is still held. Later calls return at once. The condition is tested again on waking, so a
  // stray wake-up or an early release does no harm.
  core::Error Heartbeat(const core::Context&) override {
    if (heartbeats++ == 0) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return released; });
    }
    return {};
  }
  // The flag is set under the mutex; otherwise the waiting thread could check it, miss the
  // notification and sleep for good.
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(Heartbeat, TicksThatFallDueDuringASlowHeartbeatDoNotQueueUp) {
  auto registry = std::make_shared<SlowHeartbeatRegistry>();
  discovery_service::ServiceOptions options;
  options.heartbeatInterval = 100ms;
  logging::NopLogger quiet;
  options.logger = &quiet;
  auto service = discovery_service::NewService(registry, options);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ASSERT_TRUE(service->Register(ctx, {"http://127.0.0.1:1", nullptr}));
  while (registry->heartbeats.load() == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(800ms);  // about eight ticks fall due meanwhile
  const auto released = std::chrono::steady_clock::now();
  registry->Release();
  // The remembered tick follows the held heartbeat: heartbeats go on.
  for (int i = 0; i < 1000 && registry->heartbeats.load() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(registry->heartbeats.load(), 2) << "no heartbeat after the slow one";
  std::this_thread::sleep_for(150ms);
  const int seen = registry->heartbeats.load();
  // The held heartbeat, the one remembered tick, and then one per interval at most (counted
  // from the release, so that a slow machine does not fail it); eight queued ticks would come
  // at once.
  const auto intervals = (std::chrono::steady_clock::now() - released) / 100ms;
  EXPECT_LE(seen, 2 + 1 + static_cast<int>(intervals)) << "ticks queued up during the slow heartbeat";
  cancel();
}

}  // namespace
