// Careless and hostile request bodies against the real service binary: nesting far past any
// real body in every JSON member of every route that binds one, text after the body, a body of
// tiny items that would expand in memory, broken text escapes. Each gets its answer (the binding
// failure, 400) at once, and the service goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/raw_client.h"
#include "json/codec.h"
#include "support/service_process.h"

namespace {

// The routes that bind a JSON body, and the members each one reads as lists.
struct Route {
  const char* path;
  std::vector<const char*> lists;
};
const std::vector<Route> kRoutes = {
    {"/api/module/v1/check-connection", {"connect_fields"}},
    {"/api/v1/get-dsn", {"connect_fields"}},
    {"/api/v1/table-list", {"connect_fields"}},
    {"/api/v1/get-columns", {"connect_fields", "query_fields"}},
    {"/api/v1/get-rows", {"connect_fields", "query_fields"}},
    {"/api/v1/load-data", {"connect_fields", "query_fields", "columns"}},
    {"/api/v1/aggregate", {"connect_fields", "rule_group"}},
    {"/api/v1/aggregate-columns", {"connect_fields", "rule_group"}},
    {"/api/v1/count-aggregate", {"connect_fields", "rule_group"}},
};

constexpr int kDepth = 100000;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}
// A complete, well-formed value nested kDepth levels deep: arrays or objects.
std::string DeepArrays() { return Repeat("[", kDepth) + Repeat("]", kDepth); }
std::string DeepObjects() { return Repeat(R"({"a":)", kDepth) + "1" + Repeat("}", kDepth); }

// The places inside one list member where a deep value can stand.
std::vector<std::pair<std::string, std::string>> DeepPlaces(const std::string& list) {
  const std::string key = "\"" + list + "\":";
  std::vector<std::pair<std::string, std::string>> places = {
      {list + " itself", "{" + key + DeepArrays() + "}"},
      {list + "[0] unknown member", "{" + key + R"([{"unknown":)" + DeepObjects() + "}]}"},
  };
  if (list == "connect_fields" || list == "query_fields") {
    places.push_back({list + "[0].multi_value",
                      "{" + key + R"([{"name":"a","multi_value":)" + DeepArrays() + "}]}"});
  }
  if (list == "rule_group") {
    places.push_back(
        {"filter value", "{" + key + R"([{"filter":[{"value":)" + DeepArrays() + "}]}]}"});
    places.push_back({"filter children", "{" + key + R"([{"filter":)" +
                                             Repeat(R"([{"child":)", 40000) + "null" +
                                             Repeat("}]", 40000) + "}]}"});
    places.push_back(
        {"unknown member of a rule", "{" + key + R"([{"extra":)" + DeepObjects() + "}]}"});
  }
  return places;
}

class HostileBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new testsupport::ServiceProcess(DV_SERVICE_BINARY, {.dirPrefix = "dv-bodies-e2e"});
    ASSERT_TRUE(service_->WaitServing());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static std::optional<testhttp::Response> Send(const std::string& path, const std::string& body) {
    testhttp::Connection conn(service_->Port(), std::chrono::seconds(20));
    return conn.RoundTrip(testhttp::Post(path, body));
  }

  // The binding failure of every JSON route: 400, "received unexpected data types", and the
  // binder's own text as "error".
  static void ExpectBindingFailure(const std::optional<testhttp::Response>& r,
                                   const std::string& wantError, const std::string& what) {
    ASSERT_TRUE(r) << what << ": no answer";
    EXPECT_EQ(r->status, 400) << what << ": " << r->body.substr(0, 300);
    struct Body {
      std::string code, message, error;
      static constexpr auto JsonFields() {
        return json::Fields(json::Field("code", &Body::code),
                            json::Field("message", &Body::message),
                            json::Field("error", &Body::error));
      }
    } body;
    ASSERT_FALSE(json::Unmarshal(r->body, body)) << what << ": " << r->body.substr(0, 300);
    EXPECT_EQ(body.code, "bad request") << what;
    EXPECT_EQ(body.message, "received unexpected data types") << what;
    EXPECT_EQ(body.error.substr(0, wantError.size()), wantError) << what << ": " << body.error;
  }

  static void ExpectStillServing() {
    testhttp::Connection conn(service_->Port(), std::chrono::seconds(5));
    auto r = conn.RoundTrip(testhttp::Get("/api/health-check"));
    ASSERT_TRUE(r) << "the service stopped answering";
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(service_->Exited());
  }

  static testsupport::ServiceProcess* service_;
};
testsupport::ServiceProcess* HostileBodies::service_ = nullptr;

TEST_F(HostileBodies, DeepNestingInEveryMemberOfEveryRouteIs400) {
  for (const Route& route : kRoutes) {
    std::vector<std::pair<std::string, std::string>> places = {
        {"unknown top-level member", R"({"connect_fields":[],"unknown":)" + DeepArrays() + "}"},
        {"the body itself", DeepArrays()},
    };
    for (const char* list : route.lists) {
      for (auto& place : DeepPlaces(list)) places.push_back(std::move(place));
    }
    for (const auto& [where, body] : places) {
      const std::string what = std::string(route.path) + ", " + where;
      auto started = std::chrono::steady_clock::now();
      ExpectBindingFailure(Send(route.path, body), "json: nesting deeper than 512 levels", what);
      // Bounded work: the answer comes while the text is read, not after walking it again.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << what;
    }
  }
  ExpectStillServing();
}

TEST_F(HostileBodies, TextAfterTheBodyAndBrokenTextAre400) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a word after the body", R"({"connect_fields":[]} xyz)",
       "json: parse error at line 1, column 23: invalid character 'x' after the top-level value"},
      {"a second body", R"({"connect_fields":[]}{"connect_fields":[]})", "json: parse error"},
      {"a body cut short", R"({"connect_fields":[{"name":"host")", "unexpected EOF"},
      {"an escape that is not one", R"({"connect_fields":[{"name":"\q"}]})", "json: parse error"},
      {"a fraction for an integer", R"({"connect_fields":[],"limit":-0.0})",
       "json: cannot unmarshal number -0.0 into field TableListRequest.limit of type int64"},
  };
  for (const Case& c : cases) ExpectBindingFailure(Send("/api/v1/table-list", c.body), c.error, c.what);
  ExpectBindingFailure(Send("/api/v1/aggregate", R"({"rule_group":[{"limit":-0.0}]})"),
                       "rule_group[0].limit: expected an integer, got a fraction",
                       "aggregate limit -0.0");
  ExpectStillServing();
}

// A body of many empty items, each of which would become a record many times its text: refused
// before the records take more than a bounded multiple of the body.
TEST_F(HostileBodies, BodiesThatWouldExpandInMemoryAre400) {
  std::string body = R"({"connect_fields":[{})" + Repeat(",{}", 2000000) + "]}";
  ExpectBindingFailure(Send("/api/v1/table-list", body),
                       "json: binding the body needs more than 8 times its size in memory",
                       "six megabytes of empty objects");
  ExpectStillServing();
}

// A lone surrogate escape reads as U+FFFD, like invalid UTF-8, instead of refusing the body;
// the DSN answer shows the text as bound.
TEST_F(HostileBodies, LoneSurrogatesAndInvalidUtf8ReadAsReplacementCharacters) {
  struct Case {
    std::string host;  // as written in the body
    std::string read;  // as bound
  };
  const std::vector<Case> cases = {
      {R"(db\ud800x)", "db\xef\xbf\xbdx"},
      {R"(db\udc00)", "db\xef\xbf\xbd"},
      {"db\xff", "db\xef\xbf\xbd"},
      {R"(db\ud83d\ude00)", "db\xf0\x9f\x98\x80"},
      {R"(db\u0031)", "db1"},
  };
  for (const Case& c : cases) {
    auto r = Send("/api/v1/get-dsn", R"({"connect_fields":[{"name":"host","value":")" + c.host +
                                         R"("}]})");
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, 200) << c.host << ": " << r->body;
    EXPECT_EQ(r->body, "{\"DSN\":\"vertica://:@" + c.read + ":/\"}") << c.host;
  }
  ExpectStillServing();
}

}  // namespace
