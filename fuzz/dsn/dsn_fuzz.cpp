// Feeds arbitrary bytes to the connection-URL parser. Besides crashes and sanitizer reports,
// a URL that parses must parse to the same fields again once they are written back with
// every byte but the unreserved ones escaped: decoding may not depend on how a field was
// spelt, and a field must never leak into its neighbour. The host of a URL that parses is
// then read as a list of nodes: a refused list says why, and a list that is read comes back
// the same once its nodes are written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vertica/dsn.h"
#include "vertica/endpoints.h"

namespace {

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The host is taken as written (never unescaped), so only hosts a URL can carry come back.
bool HostCanBeWritten(std::string_view host) {
  return host.find_first_of("/?@[]#") == std::string_view::npos;
}

std::string Write(const vertica::Dsn& dsn) {
  std::string url = "vertica://" + Escape(dsn.user) + ":" + Escape(dsn.password) + "@";
  bool brackets = dsn.host.find(':') != std::string::npos;
  url += brackets ? "[" + dsn.host + "]" : dsn.host;
  url += ":" + std::to_string(dsn.port) + "/" + Escape(dsn.database);
  char sep = '?';
  for (const auto& [key, value] : dsn.options) {
    url += sep + Escape(key) + "=" + Escape(value);
    sep = '&';
  }
  return url;
}

void CheckNodeList(const vertica::Dsn& dsn) {
  auto nodes = vertica::ParseEndpoints(dsn.host, dsn.port);
  if (!nodes) {
    if (nodes.error().Text().empty()) std::abort();
    return;
  }
  if (nodes->empty()) std::abort();
  std::string written;
  for (const auto& node : *nodes) {
    if (node.port == 0 || node.host.empty()) std::abort();
    if (!written.empty()) written += ',';
    written += node.Text();
  }
  auto again = vertica::ParseEndpoints(written, dsn.port);
  if (!again || *again != *nodes) std::abort();
}

bool Same(const vertica::Dsn& a, const vertica::Dsn& b) {
  return a.user == b.user && a.password == b.password && a.host == b.host && a.port == b.port &&
         a.database == b.database && a.options == b.options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto dsn = vertica::ParseDsn(url);
  if (!dsn) {
    if (dsn.error().Text().empty()) std::abort();  // a refusal must say why
    return 0;
  }
  if (dsn->port == 0) std::abort();
  CheckNodeList(*dsn);
  if (!HostCanBeWritten(dsn->host)) return 0;
  auto again = vertica::ParseDsn(Write(*dsn));
  if (!again || !Same(*dsn, *again)) std::abort();
  return 0;
}
