#pragma once
// Password answers to the server's authentication requests.
#include <string>
#include <string_view>

namespace vertica::auth {

// "md5" + hex(md5(hex(md5(password + user)) + salt4)), as PostgreSQL.
std::string Md5Password(std::string_view user, std::string_view password, std::string_view salt);

// "sha512" + hex(sha512(hex(sha512(password + userSalt)) + salt4)).
std::string Sha512Password(std::string_view password, std::string_view userSalt,
                           std::string_view salt);

}  // namespace vertica::auth
