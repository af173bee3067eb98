#pragma once
// The connection URL: vertica://user:password@host:port/database?option=value&...
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vertica {

struct Dsn {
  std::string user;
  std::string password;
  std::string host;  // without brackets for IPv6; empty means localhost
  std::uint16_t port = 5433;
  std::string database;  // may be empty: the server then uses its running database
  std::map<std::string, std::string> options;

  // host, or "localhost" when the DSN names none.
  std::string HostOrDefault() const { return host.empty() ? "localhost" : host; }
};

// Every part may be missing ("vertica://:@:/" is valid). User, password, database and options
// are percent-decoded and "+" stands for a blank, as query-component escaping writes them.
core::Result<Dsn> ParseDsn(std::string_view url);

}  // namespace vertica
