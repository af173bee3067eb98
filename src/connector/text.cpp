#include "connector/text.h"

#include "core/text.h"

namespace connector {

namespace {

bool IsSpaceRune(std::int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t SpaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  auto [rune, size] = core::DecodeRune(s);
  return IsSpaceRune(rune) ? size : 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t SpaceAtEnd(std::string_view s) {
  // A UTF-8 sequence is at most four bytes; try the longest that decodes to the whole tail.
  for (std::size_t size = 1; size <= 4 && size <= s.size(); ++size) {
    std::string_view tail = s.substr(s.size() - size);
    auto [rune, used] = core::DecodeRune(tail);
    if (rune >= 0 && used == size) return IsSpaceRune(rune) ? size : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace connector
