/*
 * Decodes and encodes big-endian protocol fields, and parses the startup message with the same
 * reader. Reads advance one position and share one failure flag, so callers can read several
 * fields and check failed() once. Writes append to one buffer, where End fills in the length that
 * Begin reserved.
 */
#include "wire.h"

#include <charconv>
#include <cstring>

namespace vsim {

// Compares against the bytes left, as pos_ + n could overflow. Failure is sticky: later reads fail
// even if bytes remain.
bool MessageReader::Need(size_t n) {
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  return true;
}

uint8_t MessageReader::U8() {
  if (!Need(1)) return 0;
  return static_cast<uint8_t>(data_[pos_++]);
}

int16_t MessageReader::I16() {
  if (!Need(2)) return 0;
  // Unsigned bytes prevent sign extension when they are combined.
  auto b = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 2;
  return static_cast<int16_t>((b[0] << 8) | b[1]);
}

int32_t MessageReader::I32() {
  if (!Need(4)) return 0;
  auto b = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 4;
  return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                              (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

std::string MessageReader::CString() {
  if (failed_) return {};
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) {
    failed_ = true;
    return {};
  }
  std::string s(data_.substr(pos_, end - pos_));
  pos_ = end + 1;
  return s;
}

std::string MessageReader::Bytes(size_t n) {
  if (!Need(n)) return {};
  std::string s(data_.substr(pos_, n));
  pos_ += n;
  return s;
}

void MessageWriter::Begin(char type) {
  out_.push_back(type);
  // An offset stays valid when the buffer reallocates. There is only one, so frames cannot nest.
  frame_start_ = out_.size();
  I32(0);  // length, patched by End()
}

void MessageWriter::End() {
  // The length counts its own four bytes but not the type byte, so an empty body gives 4.
  uint32_t len = static_cast<uint32_t>(out_.size() - frame_start_);
  out_[frame_start_] = static_cast<char>(len >> 24);
  out_[frame_start_ + 1] = static_cast<char>(len >> 16);
  out_[frame_start_ + 2] = static_cast<char>(len >> 8);
  out_[frame_start_ + 3] = static_cast<char>(len);
}

void MessageWriter::I16(int16_t v) {
  auto u = static_cast<uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u));
}

void MessageWriter::I32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(u >> shift));
}

void MessageWriter::U64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
}

void MessageWriter::CString(std::string_view s) {
  out_.append(s);
  out_.push_back('\0');
}

std::optional<StartupMessage> ParseStartup(std::string_view body) {
  MessageReader r(body);
  StartupMessage msg;
  msg.header_version = r.U32();
  while (!r.failed() && r.remaining() > 0) {
    if (r.Peek() == 0) {  // the list terminator
      r.U8();
      break;
    }
    std::string name = r.CString();
    // A zero first byte marks the binary form, as decimal text starts with a digit; 5 is the
    // integer plus its terminator.
    if (name == "protocol_version" && r.Peek() == 0 && r.remaining() >= 5) {
      msg.requested_version = r.U32();
      if (r.U8() != 0) return std::nullopt;
      continue;
    }
    std::string value = r.CString();
    if (name == "protocol_version") {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Text that is not entirely a number leaves the default version in place.
      if (ec == std::errc() && p == value.data() + value.size()) msg.requested_version = v;
      continue;
    }
    msg.params[name] = value;
  }
  // One check covers all the reads above, including a string without its terminator.
  if (r.failed()) return std::nullopt;
  return msg;
}

}  // namespace vsim
