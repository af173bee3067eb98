/*
 * Stores a user record in a request context and reads it back. WithAuthenticationInfo puts a
 * shared pointer under kContextKey, and the lookups test the std::any found there against the
 * three accepted types. The Base64 form is built from JSON text whose username goes through the
 * JSON writer's escaping.
 */
#include "logging/authentication.h"

#include <any>

#include "json/writer.h"

namespace authentication {
namespace {

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact padded length: four characters for each started group of three bytes.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain and missing ones count as zero bits: "M" gives TQ== and "Ma" gives
  // TWE=.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string AuthenticationInfo::ToBase64() const {
  std::string json = "{\"id\":" + std::to_string(id) + ",\"username\":";
  json::Writer::AppendQuoted(json, username);
  json += ",\"shared\":";
  json += shared ? "true" : "false";
  json += '}';
  return Base64(json);
}

core::Context WithAuthenticationInfo(const core::Context& parent,
                                     std::shared_ptr<const AuthenticationInfo> info) {
  return core::Context::WithValue(parent, kContextKey, std::move(info));
}

const AuthenticationInfo* FindAuthenticationInfo(const core::Context& ctx) {
  const std::any* value = ctx.Value(kContextKey);
  if (value == nullptr) return nullptr;
  // The pointer form of any_cast returns null on a mismatch instead of throwing. It matches exact
  // types, so pointers to const and non-const records need separate tests. A stored empty pointer
  // also yields nullptr.
  if (auto* p = std::any_cast<std::shared_ptr<const AuthenticationInfo>>(value)) return p->get();
  if (auto* p = std::any_cast<std::shared_ptr<AuthenticationInfo>>(value)) return p->get();
  return std::any_cast<AuthenticationInfo>(value);
}

std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context& ctx) {
  const std::any* value = ctx.Value(kContextKey);
  if (value == nullptr) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<const AuthenticationInfo>>(value)) return *p;
  if (auto* p = std::any_cast<std::shared_ptr<AuthenticationInfo>>(value)) return *p;
  if (auto* p = std::any_cast<AuthenticationInfo>(value)) {
    // A record held by value has no shared owner, so it is copied, and the result may outlive the
    // context.
    return std::make_shared<const AuthenticationInfo>(*p);
  }
  return nullptr;
}

std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context* ctx) {
  return ctx == nullptr ? nullptr : MustGetAuthenticatedInfo(*ctx);
}

std::string MustGetAuthenticatedInfoAsBase64(const core::Context& ctx) {
  auto info = MustGetAuthenticatedInfo(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace authentication
