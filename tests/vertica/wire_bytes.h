/*
 * Each wider integer is split into halves, high half first, until U8 appends single bytes to one
 * string, so the byte order does not depend on the host.
 */
#pragma once
// Builds byte sequences for protocol fixtures: big-endian integers and NUL-ended strings.
#include <cstdint>
#include <string>
#include <string_view>

namespace vertica::testing {

class WireBytes {
 public:
  WireBytes& U8(std::uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  WireBytes& U16(std::uint16_t v) { return U8(v >> 8).U8(v & 0xFF); }
  WireBytes& U32(std::uint32_t v) { return U16(v >> 16).U16(v & 0xFFFF); }
  WireBytes& U64(std::uint64_t v) { return U32(v >> 32).U32(v & 0xFFFFFFFF); }
  WireBytes& Str(std::string_view v) {
    s_.append(v);
    s_.push_back('\0');
    return *this;
  }
  WireBytes& Raw(std::string_view v) {
    s_.append(v);
    return *this;
  }
  // A whole backend message around `body`.
  static std::string Message(char type, const WireBytes& body) {
    WireBytes m;
    // The length counts its own four bytes but not the type byte: a body of 5 bytes gives length 9
    // in a message of 10 bytes.
    m.U8(static_cast<std::uint8_t>(type)).U32(static_cast<std::uint32_t>(body.s_.size() + 4));
    m.s_ += body.s_;
    return m.s_;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

}  // namespace vertica::testing
