#pragma once
// Login methods and the password answers a client computes for them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsim {

// kHash and kHashMd5 are the older "hash" codes some servers send (65536 and 65541): the
// answers are those of SHA-512 and MD5.
enum class LoginMethod { kCleartext, kMd5, kSha512, kHash, kHashMd5 };

// Authentication request codes sent in the 'R' message.
inline constexpr int32_t kAuthOk = 0;
inline constexpr int32_t kAuthCleartext = 3;
inline constexpr int32_t kAuthMd5 = 5;
inline constexpr int32_t kAuthSha512 = 66048;
inline constexpr int32_t kAuthHash = 65536;
inline constexpr int32_t kAuthHashMd5 = 65541;

// The authentication request code sent for `method`.
int32_t AuthRequestCode(LoginMethod method);

std::optional<LoginMethod> ParseLoginMethod(std::string_view name);

// "md5" + hex(md5(hex(md5(password + user)) + salt)), as PostgreSQL and Vertica clients send it.
std::string Md5PasswordAnswer(std::string_view user, std::string_view password,
                              std::string_view salt4);

// "sha512" + hex(sha512(hex(sha512(password + user_salt)) + salt)).
std::string Sha512PasswordAnswer(std::string_view password, std::string_view salt4,
                                 std::string_view user_salt);

// The answer the client must send for `method`, given the salts the server chose.
std::string ExpectedPasswordAnswer(LoginMethod method, std::string_view user,
                                   std::string_view password, std::string_view salt4,
                                   std::string_view user_salt);

// Compares in time independent of where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Cryptographically random bytes for salts and cancel keys.
std::string RandomBytes(size_t n);

}  // namespace vsim
