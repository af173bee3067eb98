/*
 * Splits URL text into its parts, puts the parts back together, and converts between escaped and
 * plain text. User, password and path are held decoded and are escaped again on output, while the
 * raw query and the fragment pass through unchanged. ParseUrl decodes through Unescape; Render,
 * behind String and Redacted, and RequestTarget encode through PathEscape. Query works on the raw
 * query text in form encoding, where a space is written as '+'. Because decoding happens on the
 * way in and encoding on the way out, callers that set a path have to pass it unescaped.
 */
#include "platform/url.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace remote {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can have.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Characters a path may carry as they are (RFC 3986 pchar and '/').
bool PathKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '/': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Writes the high four bits, then the low four: a space, 0x20, gives 2 and 0, hence "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// Without a user nothing is written, not even a set password. An empty password still yields the
// colon, so "u:@" and "u@" stay distinct.
std::string UserInfo(const Url& u, bool redact) {
  if (!u.User) return "";
  std::string out;
  for (unsigned char c : *u.User) {
    // ':' is missing from this list on purpose of parsing: ParseUrl splits at the first colon, so
    // one inside the user name has to go out as "%3A".
    if (IsUnreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
        c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  if (u.Password) {
    out.push_back(':');
    if (redact) {
      // A fixed text, so not even the password's length shows.
      out += "xxxxx";
    } else {
      for (unsigned char c : *u.Password) {
        if (IsUnreserved(c)) {
          out.push_back(static_cast<char>(c));
        } else {
          AppendEscaped(out, c);
        }
      }
    }
  }
  out.push_back('@');
  return out;
}

std::string Render(const Url& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
    out += "//" + UserInfo(u, redact) + u.Authority();
  }
  std::string path = PathEscape(u.Path);
  // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a", not
  // "//ha".
  if (!path.empty() && path[0] != '/' && !u.Host.empty()) out.push_back('/');
  out += path;
  if (!u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (!u.Fragment.empty()) out += "#" + u.Fragment;
  return out;
}

}  // namespace

// Host is stored without brackets, so a colon in it marks an IPv6 address. Host "::1" with port
// 8080 gives "[::1]:8080"; without brackets the port could not be told from the address.
std::string Url::Authority() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? host : host + ":" + Port;
}

// Unlike Authority, this fills in the scheme's default port, as dialling and the pool key need
// one.
std::string Url::HostPort() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return host + ":" + (Port.empty() ? DefaultPort(Scheme) : Port);
}

// The target has to start with '/', so an empty path becomes "/". The fragment is left out, since
// it is not sent to a server.
std::string Url::RequestTarget() const {
  std::string target = PathEscape(Path);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  if (!RawQuery.empty()) target += "?" + RawQuery;
  return target;
}

std::string Url::String() const { return Render(*this, false); }
std::string Url::Redacted() const { return Render(*this, true); }

// Cuts the text in a fixed order: fragment, scheme, query, authority, and what is left is the
// path. Each cut relies on the ones before it; taking the fragment first, for instance, keeps a
// '?' inside it from starting a query.
core::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string reason) {
    return core::Fail("parse \"" + std::string(text) + "\": " + reason);
  };
  for (unsigned char c : text) {
    // The query and fragment are kept raw, so a line break let through here would turn up
    // unescaped in the output.
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, '+', '-', '.', up to ':'.
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Without the colon nothing is consumed, and "images/a.png" stays a path. "localhost:8080/x"
    // however reads as scheme "localhost" and path "8080/x", so a host needs "//" before it.
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme = std::string(rest.substr(0, i));
      // Lower case lets the rest of the code compare with "http" and "https" directly.
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the user info: "a@b@h" gives user "a@b" and host "h". The first colon
    // inside it splits off the password, which may itself contain colons.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string_view user = info, password;
      bool hasPassword = false;
      if (auto colon = info.find(':'); colon != std::string_view::npos) {
        user = info.substr(0, colon);
        password = info.substr(colon + 1);
        hasPassword = true;
      }
      auto decodedUser = Unescape(user, false);
      if (!decodedUser) return fail("net/url: invalid userinfo");
      u.User = *decodedUser;
      if (hasPassword) {
        auto decodedPassword = Unescape(password, false);
        if (!decodedPassword) return fail("net/url: invalid userinfo");
        u.Password = *decodedPassword;
      }
    }
    std::string_view port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1",
      // and ":80" remains for the port.
      u.Host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail("invalid port \"" + std::string(after) + "\" after host");
        port = after.substr(1);
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      u.Host = std::string(authority.substr(0, colon));
      port = authority.substr(colon + 1);
    } else {
      u.Host = std::string(authority);
    }
    // An empty port, as in "h:", passes and leaves Port empty, which means the scheme's default.
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail("invalid port \":" + std::string(port) + "\" after host");
      }
    }
    u.Port = std::string(port);
  }
  auto path = Unescape(rest, false);
  if (!path) return fail("invalid URL escape");
  u.Path = *path;
  return u;
}

// Keeps scheme, user, host and port of the base. `path` is expected decoded and `rawQuery` already
// encoded.
Url WithPath(const Url& base, std::string path, std::string rawQuery) {
  Url u = base;
  u.Path = std::move(path);
  u.RawQuery = std::move(rawQuery);
  u.Fragment.clear();
  return u;
}

// Works on the text alone, without looking at a file system: "/a/./b/../c/" becomes "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      // ".." removes the part before it unless that is a ".." kept earlier. At the root there is
      // nothing above, so it is dropped: "/../a" gives "/a", while "../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", becomes "." and not an empty string.
  return out.empty() ? "." : out;
}

// A literal '+' goes out as "%2B", since a bare one stands for a space: "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Expects unescaped text. A path escaped before would be escaped twice, "a%20b" becoming
// "a%2520b".
std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Decodes once, so "%2541" yields "%41" and not "A". `form` turns '+' into a space, which is right
// for queries but not for paths.
core::Result<std::string> Unescape(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters have to follow the '%': "%4" fails here, while "%41" goes on to 4 * 16 + 1
      // = 65, which is 'A'.
      if (i + 2 >= text.size()) {
        return core::Fail("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
      }
      int hi = core::HexValue(text[i + 1]);
      int lo = core::HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return core::Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && form) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at '&' first and decodes afterwards, so an escaped "%26" stays inside its value. Empty
// pairs are skipped, a key without '=' gets an empty value, and one bad escape fails the whole
// query.
core::Result<Query> Query::Parse(std::string_view rawQuery) {
  Query q;
  std::size_t i = 0;
  while (i < rawQuery.size()) {
    std::size_t end = rawQuery.find('&', i);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(i, end - i);
    i = end + 1;
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // The first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    if (!k) return core::Fail(k.error());
    auto v = Unescape(value, true);
    if (!v) return core::Fail(v.error());
    q.Add(std::move(*k), std::move(*v));
  }
  return q;
}

void Query::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

// Returns the key's values in the order they were added, or an empty vector when there are none.
std::vector<std::string> Query::Get(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Sorts a copy by key, leaving the stored order alone: b=2, a=1, b=1 comes out as "a=1&b=2&b=1".
std::string Query::Encode() const {
  // A stable sort keeps the values of one key in insertion order.
  auto sorted = pairs_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace remote
