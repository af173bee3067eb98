#include <gtest/gtest.h>

#include "vertica/auth.h"
#include "vertica/dsn.h"

namespace vertica {
namespace {

TEST(ParseDsn, Forms) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* host;
    std::uint16_t port;
    const char* database;
  } cases[] = {
      {"vertica://dbadmin:@10.0.0.1:5433/db", "dbadmin", "", "10.0.0.1", 5433, "db"},
      {"vertica://a+b%40c:p%3Aw%2Fd%2B@db.local:15433/my+db", "a b@c", "p:w/d+", "db.local", 15433,
       "my db"},
      {"vertica://u:p@[::1]:5433/db", "u", "p", "::1", 5433, "db"},
      {"vertica://u:p@[fe80::1%25eth0]/db", "u", "p", "fe80::1%25eth0", 5433, "db"},
      {"vertica://:@:/", "", "", "", 5433, ""},
      {"vertica://host", "", "", "host", 5433, ""},
      {"vertica://u@host:1/", "u", "", "host", 1, ""},
      {"VERTICA://u:p%25@h:2/d", "u", "p%", "h", 2, "d"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.url);
    ASSERT_TRUE(dsn.has_value()) << c.url << ": " << dsn.error().Text();
    EXPECT_EQ(dsn->user, c.user) << c.url;
    EXPECT_EQ(dsn->password, c.password) << c.url;
    EXPECT_EQ(dsn->host, c.host) << c.url;
    EXPECT_EQ(dsn->port, c.port) << c.url;
    EXPECT_EQ(dsn->database, c.database) << c.url;
  }
}

TEST(ParseDsn, OptionsAndRejections) {
  auto dsn = ParseDsn("vertica://u:p@h:1/d?tlsmode=none&client_label=my+app");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(dsn->options.at("tlsmode"), "none");
  EXPECT_EQ(dsn->options.at("client_label"), "my app");
  EXPECT_EQ(ParseDsn("vertica://:@:/")->HostOrDefault(), "localhost");
  for (const char* bad :
       {"postgres://u:p@h:1/d", "vertica://u:p@h:99999/d", "vertica://u:p@h:x/d",
        "vertica://u:%zz@h/d", "vertica://u:p%4@h/d", "vertica://[::1/d", "vertica://u:p@h:1/d%"}) {
    EXPECT_FALSE(ParseDsn(bad).has_value()) << bad;
  }
}

// Expected answers computed independently (Python hashlib) from the documented formulas.
TEST(PasswordHashing, Md5AndSha512) {
  EXPECT_EQ(auth::Md5Password("md5user", "md5pass", std::string("\x01\x02\x03\x04", 4)),
            "md5b5dfd8fbdd6fc9174cc8e85dfa598fa2");
  std::string userSalt;
  for (int i = 0; i < 16; ++i) userSalt.push_back(static_cast<char>(i));
  EXPECT_EQ(auth::Sha512Password("dbpass", userSalt, "\xAA\xBB\xCC\xDD"),
            "sha51296f58d7b4443ddb5932c6c8d38ed00659f5354c8a6a9c1a28470232b6b120f147de924ef18555"
            "12df516db86977ce142b878a25b0a6dd3f678c9a5975615a738");
}

}  // namespace
}  // namespace vertica
