// Startup parsing, message codecs, password answers and the users file of vertica-sim.
#include <gtest/gtest.h>

#include <string>

#include "auth.h"
#include "users.h"
#include "wire.h"

namespace vsim {
namespace {

// Writes the highest byte first, so 0x0003000F becomes 00 03 00 0F. The string is built from a
// list of characters, which keeps the zero bytes that a C string would stop at.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The terminator is appended as a character so that it counts towards the length of the string.
std::string Cstr(std::string_view s) { return std::string(s) + '\0'; }

TEST(SimStartup, ReadsBinaryProtocolVersionAndPairsInAnyOrder) {
  // As the Python and Go drivers send it: protocol_version first, then string pairs.
  std::string first = Be32(kFixedStartupVersion) + Cstr("protocol_version") + Be32(0x0003000F) +
                      '\0' + Cstr("user") + Cstr("dbadmin") + Cstr("database") + Cstr("vdb") + '\0';
  // As the Node.js driver sends it: protocol_version last.
  std::string last = Be32(kFixedStartupVersion) + Cstr("user") + Cstr("u") +
                     Cstr("protocol_version") + Be32(0x00030010) + '\0' + '\0';

  auto a = ParseStartup(first);
  ASSERT_TRUE(a);
  // The header keeps its fixed version while the version that the client really wants is reported
  // separately.
  EXPECT_EQ(a->header_version, kFixedStartupVersion);
  EXPECT_EQ(a->requested_version, 0x0003000Fu);
  EXPECT_EQ(a->Param("user"), "dbadmin");
  EXPECT_EQ(a->Param("database"), "vdb");
  // The version is taken out of the pairs, so code that goes through the parameters sees only text
  // values.
  EXPECT_FALSE(a->params.contains("protocol_version"));

  // Here the version is followed by two zero bytes: the first closes the binary value and the
  // second ends the list of pairs.
  auto b = ParseStartup(last);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->requested_version, 0x00030010u);
  EXPECT_EQ(b->Param("user"), "u");
}

TEST(SimStartup, AcceptsDecimalVersionAndDefaultsTo35) {
  // 196623 is 3 * 65536 + 15, the same version as 0x0003000F, but sent as decimal text.
  auto text =
      ParseStartup(Be32(kFixedStartupVersion) + Cstr("protocol_version") + Cstr("196623") + '\0');
  ASSERT_TRUE(text);
  EXPECT_EQ(text->requested_version, 196623u);

  // Without the parameter, the version from the header counts as the requested one.
  auto none = ParseStartup(Be32(kFixedStartupVersion) + Cstr("user") + Cstr("x") + '\0');
  ASSERT_TRUE(none);
  EXPECT_EQ(none->requested_version, kFixedStartupVersion);
}

TEST(SimStartup, RejectsTruncatedMessages) {
  EXPECT_FALSE(ParseStartup(Be32(kFixedStartupVersion) + "user"));  // unterminated name
  EXPECT_FALSE(ParseStartup(Be32(kFixedStartupVersion) + Cstr("user") + "dbad"));
  EXPECT_FALSE(ParseStartup("\x00\x03"));
  // The binary version must be followed by its 0x00 terminator.
  EXPECT_FALSE(ParseStartup(Be32(kFixedStartupVersion) + Cstr("protocol_version") +
                            Be32(0x00030010) + "x" + '\0'));
}

TEST(SimMessageReader, ReadsBigEndianAndFailsPastTheEnd) {
  // The length of 7 is given explicitly because the literal contains zero bytes. The bytes split
  // into 01, then FF FE = -2 as a signed 16-bit value, then 80 00 00 01, which must stay unsigned.
  std::string body = std::string("\x01\xFF\xFE\x80\x00\x00\x01", 7) + Cstr("name");
  MessageReader r(body);
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.I16(), -2);
  EXPECT_EQ(r.U32(), 0x80000001u);
  EXPECT_EQ(r.CString(), "name");
  EXPECT_FALSE(r.failed());
  // Nothing is left to read, so the reader returns 0 and records the failure. Callers can
  // therefore read several fields and check failed() once at the end.
  EXPECT_EQ(r.I32(), 0);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.CString(), "");  // stays failed
}

TEST(SimMessageWriter, FramesLengthIncludingItselfButNotTheType) {
  MessageWriter w;
  w.Begin('S');
  w.CString("timezone");
  w.CString("UTC");
  w.End();
  w.Begin('Z');
  w.U8('I');
  w.End();
  std::string expected = "S";
  // The length covers its own 4 bytes, "timezone" with its terminator (9) and "UTC" with its
  // terminator (4), 17 in all. The type byte is not counted, so the one-byte message that follows
  // has length 5.
  expected.append(Be32(4 + 9 + 4)).append(Cstr("timezone")).append(Cstr("UTC"));
  expected.append("Z").append(Be32(5)).append("I");
  EXPECT_EQ(w.buffer(), expected);
}

TEST(SimPasswordAnswers, MatchIndependentlyComputedDigests) {
  const std::string salt("\x01\x02\x03\x04", 4);
  std::string user_salt;
  // The salt holds the bytes 0 to 15. Its leading zero byte checks that salts are handled by
  // length and not as C strings.
  for (int i = 0; i < 16; ++i) user_salt.push_back(static_cast<char>(i));
  EXPECT_EQ(Md5PasswordAnswer("md5user", "md5pass", salt), "md8ddb83ec778bb217c19f67761863589f7");
  EXPECT_EQ(Sha512PasswordAnswer("dbpass", salt, user_salt),
            "sha512b9b5c9421ef3f9f7264d3305bbb30c9f9194d035012a51ffe3a32ee2e16f0623b1dbeafc43d4e80"
            "f3dc408ff5d668126f2d538dbe1aaa35b1e9e99567971c28d");
  // The cleartext answer is the password itself, and both salts are ignored.
  EXPECT_EQ(ExpectedPasswordAnswer(LoginMethod::kCleartext, "u", "plain", salt, user_salt),
            "plain");
  // The older request codes take the same answers.
  EXPECT_EQ(ExpectedPasswordAnswer(LoginMethod::kHashMd5, "md5user", "md5pass", salt, user_salt),
            Md5PasswordAnswer("md5user", "md5pass", salt));
  EXPECT_EQ(ExpectedPasswordAnswer(LoginMethod::kHash, "u", "dbpass", salt, user_salt),
            Sha512PasswordAnswer("dbpass", salt, user_salt));
  // The older methods share their answers with the newer ones but keep request codes of their own.
  EXPECT_EQ(AuthRequestCode(LoginMethod::kHash), 65536);
  EXPECT_EQ(AuthRequestCode(LoginMethod::kHashMd5), 65541);
}

TEST(SimPasswordAnswers, ConstantTimeEqualsComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // A text that is only a prefix of the other must not match, so the lengths have to count as
  // well.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(SimUsersFile, ReadsAccountsCommentsAndPasswordsWithColons) {
  auto users = ParseUsers(
      "# comment\n"
      "dbadmin:dbpass:sha512\r\n"
      "\n"
      "md5user:pa:ss:md5\n"
      "plain::password\n");
  // The name ends at the first colon and the method starts after the last one, so
  // "md5user:pa:ss:md5" has the password "pa:ss" and "plain::password" an empty one. Comments and
  // blank lines are skipped, and a carriage return at the end of a line does not become part of
  // the method.
  ASSERT_TRUE(users) << users.error().Text();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ(users->at("dbadmin").method, LoginMethod::kSha512);
  EXPECT_EQ(users->at("dbadmin").password, "dbpass");
  EXPECT_EQ(users->at("md5user").password, "pa:ss");
  EXPECT_EQ(users->at("md5user").method, LoginMethod::kMd5);
  EXPECT_EQ(users->at("plain").password, "");
  EXPECT_EQ(users->at("plain").method, LoginMethod::kCleartext);
}

TEST(SimUsersFile, RejectsMalformedLinesWithTheirNumber) {
  for (const char* bad : {"nocolon\n", "user:pass\n", ":pass:md5\n", "u:p:kerberos\n"}) {
    auto users = ParseUsers(std::string("ok:p:md5\n") + bad);
    ASSERT_FALSE(users) << bad;
    EXPECT_NE(users.error().Text().find("line 2"), std::string::npos) << users.error().Text();
  }
}

}  // namespace
}  // namespace vsim
