/*
 * Checks that a user record can be turned into base64 of its JSON form and can travel in a
 * context. WithAuthenticationInfo stores a shared record, and the lookups find it from derived
 * contexts too. A missing record is not an error: the lookup gives a null pointer and the base64
 * variant an empty string.
 */
#include "logging/authentication.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

using authentication::AuthenticationInfo;

TEST(AuthenticationTest, Base64OfTheJsonForm) {
  struct Case {
    AuthenticationInfo info;
    const char* want;
  };
  // The largest uint64 shows that the id keeps all its digits, and <a> shows that angle brackets
  // are escaped in the JSON before it is encoded.
  const Case cases[] = {
      // {"id":1,"username":"u","shared":false}
      {{1, "u", false}, "eyJpZCI6MSwidXNlcm5hbWUiOiJ1Iiwic2hhcmVkIjpmYWxzZX0="},
      // {"id":18446744073709551615,"username":"\u003ca\u003e","shared":true}
      {{std::numeric_limits<std::uint64_t>::max(), "<a>", true},
       "eyJpZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsInVzZXJuYW1lIjoiXHUwMDNjYVx1MDAzZSIsInNoYXJlZCI6dHJ1ZX0"
       "="},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.ToBase64(), c.want) << c.info.username;
}

TEST(AuthenticationTest, FoundOnlyUnderItsKey) {
  const core::Context none = core::Context::Background();
  EXPECT_EQ(authentication::MustGetAuthenticatedInfo(none), nullptr);
  EXPECT_EQ(authentication::MustGetAuthenticatedInfo(nullptr), nullptr);
  EXPECT_EQ(authentication::MustGetAuthenticatedInfoAsBase64(none), "");

  auto info = std::make_shared<const AuthenticationInfo>(AuthenticationInfo{1, "u", false});
  const core::Context parent = authentication::WithAuthenticationInfo(none, info);
  // Visible from derived contexts, and the very record that was stored.
  auto [child, cancel] = core::Context::WithCancel(parent);
  // Comparing the shared pointers checks identity, so a lookup that returned an equal copy would
  // fail here.
  EXPECT_EQ(authentication::MustGetAuthenticatedInfo(child), info);
  EXPECT_EQ(authentication::MustGetAuthenticatedInfoAsBase64(child),
            "eyJpZCI6MSwidXNlcm5hbWUiOiJ1Iiwic2hhcmVkIjpmYWxzZX0=");
  cancel();

  // A record stored by value is found too; a value of another type is not a record.
  const core::Context byValue =
      core::Context::WithValue(none, authentication::kContextKey, AuthenticationInfo{9, "v"});
  ASSERT_NE(authentication::MustGetAuthenticatedInfo(byValue), nullptr);
  EXPECT_EQ(authentication::MustGetAuthenticatedInfo(byValue)->id, 9u);
  // The key matches but the stored type does not, which must count as no record.
  const core::Context wrongType =
      core::Context::WithValue(none, authentication::kContextKey, std::string("user"));
  EXPECT_EQ(authentication::MustGetAuthenticatedInfo(wrongType), nullptr);
  EXPECT_EQ(authentication::MustGetAuthenticatedInfoAsBase64(wrongType), "");
}

}  // namespace
