// The alert rules name the metrics the service really exposes: every series a rule selects
// (Prometheus' own `up` aside) is one the running binary shows at /metrics_v2, selected by
// the service label every series of the service carries.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/raw_client.h"
#include "support/service_process.h"

using namespace std::chrono_literals;

namespace {

// Series made by Prometheus itself rather than scraped.
const std::set<std::string> kPrometheusOwn = {"up"};

struct Selector {
  std::string alert;
  std::string metric;
  std::string matchers;  // the text between the braces
};

std::vector<Selector> SelectorsOfRules(const std::string& path) {
  std::vector<Selector> out;
  YAML::Node file = YAML::LoadFile(path);
  static const std::regex selector(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)\{([^}]*)\})");
  for (const auto& group : file["groups"]) {
    for (const auto& rule : group["rules"]) {
      std::string expr = rule["expr"].as<std::string>();
      for (std::sregex_iterator it(expr.begin(), expr.end(), selector), end; it != end; ++it) {
        out.push_back({rule["alert"].as<std::string>(), (*it)[1], (*it)[2]});
      }
    }
  }
  return out;
}

// Sample name -> the label texts of its series, from a plain text scrape.
std::map<std::string, std::vector<std::string>> Series(const std::string& exposition) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto end = line.find_first_of("{ ");
    std::string labels;
    if (end != std::string::npos && line[end] == '{') labels = line.substr(end, line.find('}', end) - end + 1);
    out[line.substr(0, end)].push_back(labels);
  }
  return out;
}

TEST(AlertRules, SelectTheSeriesTheServiceExposes) {
  testsupport::ServiceProcess service(DV_SERVICE_BINARY, {.dirPrefix = "dv-alert-rules"});
  ASSERT_TRUE(service.WaitServing()) << service.Stderr();
  // A request of each kind the rules look at: answered, and not found.
  for (const char* path : {"/api/health-check", "/no-such-route"}) {
    testhttp::Connection c(service.Port(), 5s);
    ASSERT_TRUE(c.RoundTrip(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  testhttp::Connection c(service.Port(), 5s);
  auto scrape = c.RoundTrip("GET /metrics_v2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(scrape);
  ASSERT_EQ(scrape->status, 200);
  auto series = Series(scrape->body);
  ASSERT_FALSE(series.empty());

  auto selectors = SelectorsOfRules(DV_ALERT_RULES);
  ASSERT_FALSE(selectors.empty());
  std::set<std::string> alertsWithSelectors;
  for (const auto& s : selectors) {
    SCOPED_TRACE(s.alert + ": " + s.metric + "{" + s.matchers + "}");
    alertsWithSelectors.insert(s.alert);
    if (kPrometheusOwn.contains(s.metric)) {
      EXPECT_NE(s.matchers.find("job=\"database-vertica\""), std::string::npos);
      continue;
    }
    EXPECT_NE(s.matchers.find("service=\"database-vertica\""), std::string::npos);
    auto found = series.find(s.metric);
    ASSERT_NE(found, series.end()) << "the service does not expose " << s.metric;
    for (const auto& labels : found->second) {
      EXPECT_NE(labels.find("service=\"database-vertica\""), std::string::npos) << labels;
    }
  }
  // Every rule names a series.
  YAML::Node file = YAML::LoadFile(DV_ALERT_RULES);
  for (const auto& rule : file["groups"][0]["rules"]) {
    EXPECT_TRUE(alertsWithSelectors.contains(rule["alert"].as<std::string>())) << rule["alert"].as<std::string>();
  }
}

}  // namespace
