// URL building and query encoding of the platform clients.
#include <gtest/gtest.h>

#include "platform/discovery_client.h"
#include "platform/url.h"

namespace {

TEST(DiscoveryUrls, ABasePathIsDroppedAndTheRestOfTheBaseKept) {
  struct Case {
    std::string base, path, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:6111", "/api/module/v1/discovery", "http://127.0.0.1:6111/api/module/v1/discovery"},
      {"http://127.0.0.1:6111/", "/api/module/v1/discovery", "http://127.0.0.1:6111/api/module/v1/discovery"},
      {"http://proxy.local/platform/discovery?x=1", "/api/v1/discovery/file-storage",
       "http://proxy.local/api/v1/discovery/file-storage?x=1"},
      {"https://user:secret@discovery.local:8443/prefix", "/api/module/v1/discovery/7",
       "https://user:secret@discovery.local:8443/api/module/v1/discovery/7"},
      {"http://[::1]:6111/a/b", "/metrics", "http://[::1]:6111/metrics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_client::BuildURL(c.base, c.path), c.want) << c.base;
  }
}

TEST(DiscoveryUrls, ListQueryHasSortedKeysAndKeepsTheValueOrderOfOneKey) {
  struct Case {
    std::string existing;
    discovery_client::RequestList request;
    std::string want;
  };
  discovery_client::RequestList onlyLimit;
  onlyLimit.Limit = 10;
  onlyLimit.HasFrontUrl = false;
  discovery_client::RequestList full;
  full.Offset = 20;
  full.Limit = 5;
  full.OrderBy = "name";
  full.OrderDirection = "desc";
  full.Type = {"plugin_sql", "core module"};
  full.HasFrontUrl = true;
  discovery_client::RequestList none;
  const Case cases[] = {
      {"", onlyLimit, "has_front_url=false&limit=10"},
      {"", none, ""},
      {"", full,
       "has_front_url=true&limit=5&offset=20&order_by=name&order_direction=desc&type=plugin_sql&type=core+module"},
      {"zone=a%26b&limit=3", onlyLimit, "has_front_url=false&limit=3&limit=10&zone=a%26b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_client::ListQuery(c.existing, c.request), c.want) << c.want;
  }
}

TEST(Urls, PasswordsAreMaskedInTheRedactedForm) {
  auto u = remote::ParseUrl("http://admin:p%40ss@127.0.0.1:6111/api/v1/discovery?limit=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->Password, "p@ss");
  EXPECT_EQ(u->Redacted(), "http://admin:xxxxx@127.0.0.1:6111/api/v1/discovery?limit=1");
  EXPECT_EQ(u->String(), "http://admin:p%40ss@127.0.0.1:6111/api/v1/discovery?limit=1");
  auto noPassword = remote::ParseUrl("http://admin@127.0.0.1/x");
  ASSERT_TRUE(noPassword);
  EXPECT_EQ(noPassword->Redacted(), "http://admin@127.0.0.1/x");
}

TEST(Urls, CleanPathRemovesRepeatedSlashesAndDotSegments) {
  EXPECT_EQ(remote::CleanPath("/api/v1/discovery/"), "/api/v1/discovery");
  EXPECT_EQ(remote::CleanPath("/api/v1/discovery//file-storage/./x/.."), "/api/v1/discovery/file-storage");
  EXPECT_EQ(remote::CleanPath("/api/v1/discovery/../../.."), "/");
}

TEST(Urls, MalformedUrlsAreRefused) {
  EXPECT_FALSE(remote::ParseUrl("http://host:port/"));
  EXPECT_FALSE(remote::ParseUrl("http://[::1/"));
  EXPECT_FALSE(remote::ParseUrl("http://host/%zz"));
  EXPECT_FALSE(remote::ParseUrl("http://host/\n"));
}

}  // namespace
