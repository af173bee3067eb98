/*
 * Turns the users file into a table of login accounts keyed by user name. LoadUsersFile reads the
 * file whole and hands the text to ParseUsers, which stops at the first malformed line and reports
 * its number.
 */
#include "users.h"

#include <fstream>
#include <sstream>

namespace vsim {

core::Result<UserTable> ParseUsers(std::string_view text) {
  UserTable users;
  int line_no = 0;
  size_t pos = 0;
  // The <= lets a last line without a newline, or an empty text, go through the loop once.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    // Drops the carriage return of CRLF files, which would otherwise end up in the method name.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t first = line.find(':');
    size_t last = line.rfind(':');
    // Equal positions mean a single colon. "bob:a:b:md5" splits into bob, "a:b" and md5.
    if (first == std::string_view::npos || first == last) {
      return core::Fail("users file line " + std::to_string(line_no) +
                        ": expected user:password:method");
    }
    UserAccount account;
    account.name = std::string(line.substr(0, first));
    account.password = std::string(line.substr(first + 1, last - first - 1));
    auto method = ParseLoginMethod(line.substr(last + 1));
    if (account.name.empty() || !method) {
      return core::Fail("users file line " + std::to_string(line_no) +
                        ": empty user or unknown method (sha512, md5, password, hash, hash_md5)");
    }
    account.method = *method;
    // A repeated name replaces the earlier account.
    users[account.name] = std::move(account);
  }
  return users;
}

core::Result<UserTable> LoadUsersFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return core::Fail("cannot read users file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseUsers(ss.str());
}

}  // namespace vsim
