/*
 * Builds the hashed password answers that Connection::Startup sends, as a method prefix followed
 * by the hex of a salted double digest.
 */
#include "vertica/auth.h"

#include <openssl/evp.h>

#include <memory>

namespace vertica::auth {

namespace {

std::string HexDigest(const EVP_MD* md, std::string_view a, std::string_view b) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  // Two updates hash the same bytes as one update over a followed by b, without building the
  // joined string.
  EVP_DigestUpdate(ctx.get(), a.data(), a.size());
  EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string Md5Password(std::string_view user, std::string_view password, std::string_view salt) {
  // The inner digest goes in as 32 hex characters, not 16 raw bytes; the answer is 3 + 32 = 35
  // characters long.
  return "md5" + HexDigest(EVP_md5(), HexDigest(EVP_md5(), password, user), salt);
}

std::string Sha512Password(std::string_view password, std::string_view userSalt,
                           std::string_view salt) {
  // The digest has 64 bytes here, so the answer is 6 + 128 = 134 characters.
  return "sha512" + HexDigest(EVP_sha512(), HexDigest(EVP_sha512(), password, userSalt), salt);
}

}  // namespace vertica::auth
