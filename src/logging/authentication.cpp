#include "logging/authentication.h"

#include <any>

namespace authentication {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A JSON string literal with the escapes of the platform's JSON: <, >, & and the two Unicode
// line separators escaped, each invalid UTF-8 byte written as U+FFFD.
void AppendJsonString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += "\\ufffd";
      continue;
    }
    out.append(s, i, len);
    i += len - 1;
  }
  out += '"';
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string AuthenticationInfo::ToBase64() const {
  std::string json = "{\"id\":" + std::to_string(id) + ",\"username\":";
  AppendJsonString(json, username);
  json += ",\"shared\":";
  json += shared ? "true" : "false";
  json += '}';
  return Base64(json);
}

core::Context WithAuthenticationInfo(const core::Context& parent,
                                     std::shared_ptr<const AuthenticationInfo> info) {
  return core::Context::WithValue(parent, kContextKey, std::move(info));
}

const AuthenticationInfo* FindAuthenticationInfo(const core::Context& ctx) {
  const std::any* value = ctx.Value(kContextKey);
  if (value == nullptr) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<const AuthenticationInfo>>(value)) return p->get();
  if (auto* p = std::any_cast<std::shared_ptr<AuthenticationInfo>>(value)) return p->get();
  return std::any_cast<AuthenticationInfo>(value);
}

std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context& ctx) {
  const std::any* value = ctx.Value(kContextKey);
  if (value == nullptr) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<const AuthenticationInfo>>(value)) return *p;
  if (auto* p = std::any_cast<std::shared_ptr<AuthenticationInfo>>(value)) return *p;
  if (auto* p = std::any_cast<AuthenticationInfo>(value)) {
    return std::make_shared<const AuthenticationInfo>(*p);
  }
  return nullptr;
}

std::shared_ptr<const AuthenticationInfo> MustGetAuthenticatedInfo(const core::Context* ctx) {
  return ctx == nullptr ? nullptr : MustGetAuthenticatedInfo(*ctx);
}

std::string MustGetAuthenticatedInfoAsBase64(const core::Context& ctx) {
  auto info = MustGetAuthenticatedInfo(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace authentication
