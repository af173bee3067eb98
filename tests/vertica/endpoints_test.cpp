// The node list of "host" and how a DSN carries it.
#include "vertica/endpoints.h"

#include <gtest/gtest.h>

#include "vertica/dsn.h"

namespace vertica {
namespace {

TEST(Endpoints, ListsOfNamesAndAddressesWithOptionalPorts) {
  struct Case {
    std::string hosts;
    std::vector<Endpoint> want;
  };
  const Case cases[] = {
      {"db1", {{"db1", 5433}}},
      {"", {{"localhost", 5433}}},
      {"db1,db2:5434,[::1]", {{"db1", 5433}, {"db2", 5434}, {"::1", 5433}}},
      {" db1 , [fe80::1%lo]:7000 ", {{"db1", 5433}, {"fe80::1%lo", 7000}}},
      {"::1", {{"::1", 5433}}},
      {"127.0.0.1:1,127.0.0.2:65535", {{"127.0.0.1", 1}, {"127.0.0.2", 65535}}},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpoints(c.hosts, 5433);
    ASSERT_TRUE(got.has_value()) << c.hosts << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.hosts;
  }
  EXPECT_EQ((Endpoint{"::1", 5433}.Text()), "[::1]:5433");
  EXPECT_EQ((Endpoint{"db1", 5434}.Text()), "db1:5434");
}

TEST(Endpoints, BadEntriesFailNamingThem) {
  struct Case {
    std::string hosts, want;
  };
  const Case cases[] = {
      {"db1,,db2", "empty entry"},
      {"db1,", "empty entry"},
      {"db1:0", "\"0\""},
      {"db1:65536", "\"65536\""},
      {"db1:x", "db1:x"},
      {"db1:", "db1:"},
      {":5433", ":5433"},
      {"[::1", "[::1"},
      {"[::1]x", "[::1]x"},
      {"[]", "[]"},
      // Text no node can have, which would not read back the same once written out.
      {"127.0.0.41::1]", "127.0.0.41::1]"},
      {"[[::1]:5434", "[[::1]:5434"},
      {"db 1", "db 1"},
      {std::string("db1\x04", 4), "db1"},
  };
  for (const auto& c : cases) {
    auto got = ParseEndpoints(c.hosts, 5433);
    ASSERT_FALSE(got.has_value()) << c.hosts;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(Endpoints, TheDsnKeepsAListWithBracketedAddressesWhole) {
  // The connection service brackets a host that holds a colon, list or not.
  auto dsn = ParseDsn("vertica://u:p@[db1,db2:5434,[::1]]:5435/vdb?tlsmode=require");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().Text();
  EXPECT_EQ(dsn->host, "db1,db2:5434,[::1]");
  EXPECT_EQ(dsn->port, 5435);
  EXPECT_EQ(dsn->options.at("tlsmode"), "require");
  auto nodes = ParseEndpoints(dsn->host, dsn->port);
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(*nodes, (std::vector<Endpoint>{{"db1", 5435}, {"db2", 5434}, {"::1", 5435}}));

  auto plain = ParseDsn("vertica://u:p@db1,db2:5433/vdb");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host, "db1,db2");
  auto single = ParseDsn("vertica://u:p@[::1]:5433/vdb");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->host, "::1");
}

}  // namespace
}  // namespace vertica
