#pragma once
// The authenticated user of a request, as the platform's request handling may place it in a
// request context. The logger adds its id to every record logged with such a context, and the
// storage client sends its Base64 form as the "Authentication" header.
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"

namespace authentication {

struct AuthenticationInfo {
  std::uint64_t id = 0;
  std::string username;
  bool shared = false;

  // JSON {"id":..,"username":..,"shared":..} (keys in this order) in standard Base64 with
  // padding.
  std::string ToBase64() const;
};

// The context key under which a std::shared_ptr<const AuthenticationInfo> is stored.
inline constexpr const char* kContextKey = "authenticationInfo";

core::Context WithAuthenticationInfo(const core::Context& parent,
                                     std::shared_ptr<const AuthenticationInfo> info);
// The stored record, or nullptr when the context carries none. A record stored by value
// (AuthenticationInfo or std::shared_ptr<AuthenticationInfo>) is found as well.
std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context& ctx);
std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context* ctx);
// The stored record without taking a reference; valid while the context lives.
const AuthenticationInfo* FindAuthenticationInfo(const core::Context& ctx);
// "" when the context carries no record, else the record's ToBase64().
std::string MustGetAuthenticatedInfoAsBase64(const core::Context& ctx);

}  // namespace authentication
