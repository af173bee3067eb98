#include "vertica/endpoints.h"

#include <charconv>

namespace vertica {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Result<std::uint16_t> ParsePort(std::string_view text, std::string_view entry) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return core::Fail("vertica: invalid port \"" + std::string(text) + "\" in host entry \"" +
                      std::string(entry) + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

// A name or an address holds no brackets (an IPv6 address loses them when read), no blanks
// and no control characters: such text can name no node, and could not be written back.
bool PlausibleHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '[' || c == ']') return false;
  }
  return !host.empty();
}

core::Result<Endpoint> ParseEntryText(std::string_view entry, std::uint16_t defaultPort);

core::Result<Endpoint> ParseEntry(std::string_view entry, std::uint16_t defaultPort) {
  auto e = ParseEntryText(entry, defaultPort);
  if (e && !PlausibleHost(e->host)) {
    return core::Fail("vertica: invalid host entry \"" + std::string(entry) + "\"");
  }
  return e;
}

core::Result<Endpoint> ParseEntryText(std::string_view entry, std::uint16_t defaultPort) {
  Endpoint e;
  e.port = defaultPort;
  if (entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos || close == 1) {
      return core::Fail("vertica: invalid host entry \"" + std::string(entry) + "\"");
    }
    e.host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return core::Fail("vertica: invalid text after ] in host entry \"" + std::string(entry) +
                          "\"");
      }
      auto port = ParsePort(after.substr(1), entry);
      if (!port) return core::Fail(port.error());
      e.port = *port;
    }
    return e;
  }
  std::size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    e.host = entry.substr(0, colon);
    if (e.host.empty()) {
      return core::Fail("vertica: no host in host entry \"" + std::string(entry) + "\"");
    }
    auto port = ParsePort(entry.substr(colon + 1), entry);
    if (!port) return core::Fail(port.error());
    e.port = *port;
    return e;
  }
  e.host = entry;  // a name, or an IPv6 address without brackets (several colons)
  return e;
}

}  // namespace

std::string Endpoint::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

core::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view hosts,
                                                   std::uint16_t defaultPort) {
  std::vector<Endpoint> out;
  if (Trim(hosts).empty()) {
    out.push_back({"localhost", defaultPort});
    return out;
  }
  while (true) {
    std::size_t comma = hosts.find(',');
    std::string_view entry = Trim(hosts.substr(0, comma));
    if (entry.empty()) return core::Fail("vertica: an empty entry in the host list");
    auto e = ParseEntry(entry, defaultPort);
    if (!e) return core::Fail(e.error());
    out.push_back(std::move(*e));
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace vertica
