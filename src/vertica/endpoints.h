#pragma once
// The nodes a connection may use: "host" may list several, "node1,node2:5434,[::1]", each
// with an optional port; they are tried in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vertica {

struct Endpoint {
  std::string host;  // a name or an address, without brackets
  std::uint16_t port = 5433;

  // "host:port", "[::1]:port" for an IPv6 address.
  std::string Text() const;
  bool operator==(const Endpoint&) const = default;
};

// Entries separated by commas, blanks around them ignored. An entry is "name", "name:port",
// "[address]", "[address]:port" or a bare IPv6 address; `defaultPort` applies to entries
// without a port. An empty text is one node, "localhost". An empty entry or a bad port fails.
core::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view hosts,
                                                   std::uint16_t defaultPort);

}  // namespace vertica
