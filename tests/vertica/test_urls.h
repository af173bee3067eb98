#pragma once
// What the driver's TLS and node-list tests share to reach the test servers: the environment
// that scripts/test-env writes, and the escaping of connection URL parts.
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace simtest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Every byte but the unreserved ones and "/" percent-escaped (option values may be paths).
inline std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace simtest
