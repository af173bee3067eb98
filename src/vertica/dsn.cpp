#include "vertica/dsn.h"
#include "core/text.h"

#include <charconv>

namespace vertica {

namespace {

// Plus becomes a space in every decoded piece, so a literal plus, even in a password, must be
// written %2B. The part name serves only the error text.
core::Result<std::string> Unescape(std::string_view s, const char* part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A missing digit counts as invalid, so "%4" at the end fails. For "%41", hi is 4 and lo is
      // 1, giving 0x41, 'A'.
      int hi = i + 1 < s.size() ? core::HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? core::HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return core::Fail(std::string("vertica: invalid escape in the DSN's ") + part);
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

core::Result<Dsn> ParseDsn(std::string_view url) {
  constexpr std::string_view kScheme = "vertica://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == (b | 0x20) || a == b; })) {
    return core::Fail("vertica: the DSN must begin with vertica://");
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  Dsn dsn;
  std::string_view hostPort = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
    std::string_view user = userinfo, password;
    if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    auto u = Unescape(user, "user");
    if (!u) return core::Fail(u.error());
    auto p = Unescape(password, "password");
    if (!p) return core::Fail(p.error());
    dsn.user = std::move(*u);
    dsn.password = std::move(*p);
  }

  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    // The last bracket: the host may be a list holding bracketed addresses itself.
    std::size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return core::Fail("vertica: unclosed [ in the DSN host");
    dsn.host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return core::Fail("vertica: invalid text after ] in the DSN");
      port = after.substr(1);
    }
  } else if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    dsn.host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  } else {
    dsn.host = hostPort;
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return core::Fail("vertica: invalid port \"" + std::string(port) + "\" in the DSN");
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  auto db = Unescape(path, "database");
  if (!db) return core::Fail(db.error());
  dsn.database = std::move(*db);

  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), "options");
    if (!key) return core::Fail(key.error());
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          "options");
    if (!value) return core::Fail(value.error());
    dsn.options[std::move(*key)] = std::move(*value);
  }
  return dsn;
}

}  // namespace vertica
