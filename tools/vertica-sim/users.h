#pragma once
// The users file: one account per line, "user:password:method" (method: sha512, md5,
// password for cleartext, or hash / hash_md5 for the older request codes). The password is
// everything between the first and the last colon, so it may hold colons itself. Blank lines and
// lines starting with '#' are ignored.
#include <map>
#include <string>
#include <string_view>

#include "auth.h"
#include "core/result.h"

namespace vsim {

struct UserAccount {
  std::string name;
  std::string password;
  LoginMethod method = LoginMethod::kSha512;
};

using UserTable = std::map<std::string, UserAccount>;

core::Result<UserTable> ParseUsers(std::string_view text);
core::Result<UserTable> LoadUsersFile(const std::string& path);

}  // namespace vsim
