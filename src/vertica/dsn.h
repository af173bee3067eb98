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
  // Without brackets for IPv6; empty means localhost. May be a list of nodes (see
  // endpoints.h), whose entries without a port use `port`.
  std::string host;
  std::uint16_t port = 5433;
  std::string database;  // may be empty: the server then uses its running database
  std::map<std::string, std::string> options;

  // host, or "localhost" when the DSN names none.
  std::string HostOrDefault() const { return host.empty() ? "localhost" : host; }
};

// Options the driver reads: tlsmode, tls_ca_file, tls_cert_file, tls_key_file (see tls.h),
// connection_load_balance (1/true/on), node_connect_timeout (seconds a node of a list may
// take for TCP, TLS and startup together, 5 by default), client_label.
// Every part may be missing ("vertica://:@:/" is valid). User, password, database and options
// are percent-decoded and "+" stands for a blank, as query-component escaping writes them.
core::Result<Dsn> ParseDsn(std::string_view url);

}  // namespace vertica
