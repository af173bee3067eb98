/*
 * Computes the password answers for each login method and the request codes that announce them.
 * Hashed answers take two rounds: the password is hashed with the user name or user salt, then the
 * lower-case hex text of that digest, not its raw bytes, is hashed with the 4-byte salt. The
 * remaining helpers compare answers and produce random bytes.
 */
#include "auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace vsim {
namespace {

std::string Hex(const unsigned char* data, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string HexDigest(const EVP_MD* md, std::string_view a, std::string_view b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  // Two updates hash the same bytes as one concatenated string, without a copy; no separator goes
  // between the parts.
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  // The digest length comes from OpenSSL: 16 bytes for MD5 give 32 hex digits, 64 bytes for
  // SHA-512 give 128.
  return Hex(digest, len);
}

}  // namespace

std::optional<LoginMethod> ParseLoginMethod(std::string_view name) {
  if (name == "password" || name == "cleartext") return LoginMethod::kCleartext;
  if (name == "md5") return LoginMethod::kMd5;
  if (name == "sha512") return LoginMethod::kSha512;
  if (name == "hash") return LoginMethod::kHash;
  if (name == "hash_md5") return LoginMethod::kHashMd5;
  return std::nullopt;
}

int32_t AuthRequestCode(LoginMethod method) {
  switch (method) {
    case LoginMethod::kCleartext:
      return kAuthCleartext;
    case LoginMethod::kMd5:
      return kAuthMd5;
    case LoginMethod::kSha512:
      return kAuthSha512;
    case LoginMethod::kHash:
      return kAuthHash;
    case LoginMethod::kHashMd5:
      return kAuthHashMd5;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return kAuthSha512;
}

std::string Md5PasswordAnswer(std::string_view user, std::string_view password,
                              std::string_view salt4) {
  std::string inner = HexDigest(EVP_md5(), password, user);
  return "md5" + HexDigest(EVP_md5(), inner, salt4);
}

std::string Sha512PasswordAnswer(std::string_view password, std::string_view salt4,
                                 std::string_view user_salt) {
  // The user salt belongs to the inner round and the 4-byte salt to the outer one; swapping them
  // changes the answer.
  std::string inner = HexDigest(EVP_sha512(), password, user_salt);
  return "sha512" + HexDigest(EVP_sha512(), inner, salt4);
}

std::string ExpectedPasswordAnswer(LoginMethod method, std::string_view user,
                                   std::string_view password, std::string_view salt4,
                                   std::string_view user_salt) {
  switch (method) {
    case LoginMethod::kCleartext:
      return std::string(password);
    case LoginMethod::kMd5:
    case LoginMethod::kHashMd5:
      return Md5PasswordAnswer(user, password, salt4);
    case LoginMethod::kSha512:
    case LoginMethod::kHash:
      return Sha512PasswordAnswer(password, salt4, user_salt);
  }
  return {};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // A length difference is recorded up front, because the loop covers only a: "ab" against "abc"
  // finds no differing byte, yet the result is false. Positions past the end of b count as zero,
  // and there is no early exit.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(i < b.size() ? b[i] : 0);
  }
  return diff == 0;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1; throwing otherwise keeps the zero-filled buffer from being
  // returned as random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

}  // namespace vsim
