#pragma once
// URLs of outgoing requests: parsing, rendering with a masked password, replacing the path,
// and form encoding of queries (keys in byte order, as the platform's services expect).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace remote {

struct Url {
  std::string Scheme;  // lower case: "http", "https"
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::string Host;  // name or address, without brackets
  std::string Port;  // empty: the scheme's default
  std::string Path;  // decoded
  std::string RawQuery;
  std::string Fragment;

  // "host:port" with the scheme's default port filled in; IPv6 addresses in brackets.
  std::string HostPort() const;
  // The host as written in the URL: "name", "name:port", "[::1]:port".
  std::string Authority() const;
  // Path and query as sent on the request line ("/" when the path is empty).
  std::string RequestTarget() const;
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Fails with "parse \"<text>\": <reason>".
core::Result<Url> ParseUrl(std::string_view text);

// `base` with its path replaced by `path` and its query by `rawQuery` (scheme, user
// information, host and port kept).
Url WithPath(const Url& base, std::string path, std::string rawQuery = {});

// Lexical clean-up of a slash-separated path: repeated slashes, "." and ".." removed.
std::string CleanPath(std::string_view path);

// Form encoding of one text: unreserved characters kept, blank as '+', the rest as %XX.
std::string QueryEscape(std::string_view text);
// Escaping of a path for the request line.
std::string PathEscape(std::string_view path);
// Decodes %XX escapes (and '+' as a blank when `form`); fails on a malformed escape.
core::Result<std::string> Unescape(std::string_view text, bool form);

// A query as ordered key/value pairs; Encode writes keys in byte order, values of one key in
// the order they were added.
class Query {
 public:
  static core::Result<Query> Parse(std::string_view rawQuery);
  void Add(std::string key, std::string value);
  std::vector<std::string> Get(std::string_view key) const;
  std::string Encode() const;
  bool Empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace remote
