#pragma once
// Message framing and field codecs of the Vertica frontend/backend protocol. No I/O here:
// the session feeds bytes in and sends the bytes that MessageWriter produced.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vsim {

// Codes of the messages that arrive without a type byte, told apart by their first Int32.
inline constexpr uint32_t kSslRequestCode = 80877103;
inline constexpr uint32_t kCancelRequestCode = 80877102;
inline constexpr uint32_t kLoadBalanceRequestCode = 80936960;
inline constexpr uint32_t kFixedStartupVersion = 0x00030005;    // "protocol 3.5" header
inline constexpr uint32_t kServerProtocolVersion = 0x00030010;  // 3.16, the newest we speak

// Reads big-endian fields from one message body. Every read past the end sets failed() and
// returns a zero value, so a hostile message yields an error instead of a crash.
class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : data_(body) {}

  uint8_t U8();
  int16_t I16();
  int32_t I32();
  uint32_t U32() { return static_cast<uint32_t>(I32()); }
  std::string CString();
  std::string Bytes(size_t n);

  bool failed() const { return failed_; }
  size_t remaining() const { return data_.size() - pos_; }
  uint8_t Peek() const { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_]) : 0; }

 private:
  bool Need(size_t n);
  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Builds backend messages into one growing output buffer; Begin/End frame each message.
class MessageWriter {
 public:
  void Begin(char type);
  void End();

  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void I16(int16_t v);
  void I32(int32_t v);
  void U32(uint32_t v) { I32(static_cast<int32_t>(v)); }
  void U64(uint64_t v);
  void CString(std::string_view s);
  void Bytes(std::string_view s) { out_.append(s); }
  // Raw single byte outside any framing (answers to SSLRequest and LoadBalanceRequest).
  void RawByte(char c) { out_.push_back(c); }

  const std::string& buffer() const { return out_; }
  size_t size() const { return out_.size(); }
  void Clear() { out_.clear(); }
  // Drops everything from byte `size` on (whole messages only).
  void Truncate(size_t size) { out_.resize(size); }

 private:
  std::string out_;
  size_t frame_start_ = 0;
};

// The parsed StartupMessage.
struct StartupMessage {
  uint32_t header_version = 0;
  // The protocol version the client asks for; 3.5 when it sent none.
  uint32_t requested_version = kFixedStartupVersion;
  std::map<std::string, std::string> params;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

// Parses the body (everything after the length word) of a StartupMessage. The
// protocol_version value is a raw 4-byte integer followed by 0x00, not a C string;
// a decimal text value is accepted as well.
std::optional<StartupMessage> ParseStartup(std::string_view body);

// One field of an ErrorResponse or NoticeResponse, in the order they are written.
struct ErrorField {
  char code;
  std::string value;
};

}  // namespace vsim
