#pragma once
// The Vertica frontend/backend message codec. It does no I/O: encoders append frontend
// messages to a byte string, FrameBuffer is fed received bytes and yields whole backend
// messages, and the parsers turn a message body into a record. All integers are big-endian.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "sql/server_error.h"

namespace vertica::protocol {

// Protocol versions are major << 16 | minor.
constexpr std::uint32_t kFixedStartupVersion = 0x00030005;  // 3.5, the header of every startup
constexpr std::uint32_t kRequestedVersion = 0x0003000F;     // 3.15
constexpr std::uint32_t kCancelRequestCode = 80877102;
constexpr std::uint32_t kSslRequestCode = 80877103;
constexpr std::uint32_t kLoadBalanceRequestCode = 80936960;
constexpr std::uint32_t kComplexTypesVersion = 0x0003000C;  // 3.12

// ---- frontend messages -------------------------------------------------------------------

// Startup: the fixed 3.5 header, "protocol_version" as 4 raw bytes, then the text pairs.
void AppendStartup(std::string& out, std::uint32_t protocolVersion,
                   const std::vector<std::pair<std::string, std::string>>& params);
void AppendPassword(std::string& out, std::string_view password);
void AppendQuery(std::string& out, std::string_view sql);
void AppendParse(std::string& out, std::string_view statement, std::string_view sql);
void AppendDescribeStatement(std::string& out, std::string_view statement);
// Vertica's Bind carries the parameter type OIDs before the values; values are text, nullopt
// is NULL; results are asked for in text format.
void AppendBind(std::string& out, std::string_view portal, std::string_view statement,
                std::span<const std::uint32_t> typeOids,
                std::span<const std::optional<std::string>> values);
void AppendExecute(std::string& out, std::string_view portal, std::uint32_t maxRows);
void AppendCloseStatement(std::string& out, std::string_view statement);
void AppendFlush(std::string& out);
void AppendSync(std::string& out);
void AppendTerminate(std::string& out);
void AppendCancelRequest(std::string& out, std::uint32_t backendPid, std::uint32_t cancelKey);
// The two requests answered by one raw byte before the startup: SSLRequest ('S' or 'N') and
// LoadBalanceRequest ('Y' and the node's address, or 'N').
void AppendSslRequest(std::string& out);
void AppendLoadBalanceRequest(std::string& out);

// ---- framing -----------------------------------------------------------------------------

struct Message {
  char type = 0;
  std::string_view body;  // valid until the FrameBuffer is fed or read again
};

// Accumulates received bytes and cuts them into messages: type byte, Int32 length that counts
// itself and the body, body.
class FrameBuffer {
 public:
  // Largest length a message of each kind may declare; a larger one is a protocol error,
  // found from its 5-byte header before any of its body is held. A row may be large, the
  // descriptions and server texts moderately, everything else is a few fields.
  static constexpr std::size_t kMaxDataRow = std::size_t{256} << 20;
  static constexpr std::size_t kMaxDescription = std::size_t{16} << 20;
  static constexpr std::size_t kMaxControl = std::size_t{64} << 10;
  static std::size_t MaxMessage(char type);
  // Capacity kept between messages; more is released once a large message is consumed.
  static constexpr std::size_t kKeptCapacity = 1u << 20;

  // The buffer's first size. Reads fill the room left after the unread bytes, which are moved
  // to the front first, so that a stream of small messages never makes it larger.
  static constexpr std::size_t kInitialCapacity = 64 * 1024;

  // Room for at least `min` more bytes at the end; write into it, then Commit.
  std::span<char> WritableSpace(std::size_t min = 16 * 1024);
  void Commit(std::size_t n) { end_ += n; }
  void Feed(std::string_view bytes);
  // The next whole message, nullopt when more bytes are needed, or a protocol error. The
  // buffer grows with the bytes that arrive, never ahead of them to a declared length.
  core::Result<std::optional<Message>> Next();
  std::size_t Buffered() const { return end_ - start_; }
  std::size_t Capacity() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
};

// ---- backend messages --------------------------------------------------------------------

namespace backend {
constexpr char kAuthentication = 'R';
constexpr char kParameterStatus = 'S';
constexpr char kBackendKeyData = 'K';
constexpr char kReadyForQuery = 'Z';
constexpr char kNotice = 'N';
constexpr char kError = 'E';
constexpr char kRowDescription = 'T';
constexpr char kDataRow = 'D';
constexpr char kCommandComplete = 'C';
constexpr char kEmptyQuery = 'I';
constexpr char kParseComplete = '1';
constexpr char kBindComplete = '2';
constexpr char kCloseComplete = '3';
constexpr char kParameterDescription = 't';
constexpr char kNoData = 'n';
constexpr char kCommandDescription = 'm';
constexpr char kPortalSuspended = 's';
}  // namespace backend

namespace auth {
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kCleartext = 3;
constexpr std::uint32_t kMd5 = 5;
constexpr std::uint32_t kChangePassword = 9;
constexpr std::uint32_t kPasswordGrace = 11;
constexpr std::uint32_t kHash = 65536;
constexpr std::uint32_t kHashMd5 = 65541;
constexpr std::uint32_t kHashSha512 = 66048;
}  // namespace auth

struct Authentication {
  std::uint32_t code = 0;
  std::string salt;      // 4 bytes for MD5 and the hash methods
  std::string userSalt;  // 16 bytes for the SHA-512 hash method
};
core::Result<Authentication> ParseAuthentication(std::string_view body);

core::Result<std::pair<std::string, std::string>> ParseParameterStatus(std::string_view body);

struct BackendKey {
  std::uint32_t pid = 0;
  std::uint32_t key = 0;
};
core::Result<BackendKey> ParseBackendKeyData(std::string_view body);

// Transaction status: 'I' idle, 'T' in a transaction block, 'E' in a failed transaction.
core::Result<char> ParseReadyForQuery(std::string_view body);

// Error and notice responses share one encoding: code byte, text, ..., 0.
core::Result<sql::ServerError> ParseErrorFields(std::string_view body);

struct ColumnDescription {
  std::string name;
  std::uint64_t tableOid = 0;
  std::string schema;
  std::string table;
  std::uint16_t attributeNumber = 0;
  std::uint32_t typeOid = 0;  // for user-defined types: the base type's OID
  std::string userTypeName;   // set for user-defined types (from the type pool)
  std::int16_t typeSize = -1;
  bool nullable = true;
  bool identity = false;
  std::int32_t typeModifier = -1;
  std::uint16_t formatCode = 0;  // 0 text, 1 binary
};
// `complexTypes`: the session negotiated the extra parent-attribute field (protocol >= 3.12
// and request_complex_types=on).
core::Result<std::vector<ColumnDescription>> ParseRowDescription(std::string_view body,
                                                                 bool complexTypes);

struct ParameterDescription {
  std::uint32_t typeOid = 0;  // base OID for user-defined types
  std::int32_t typeModifier = -1;
};
core::Result<std::vector<ParameterDescription>> ParseParameterDescription(std::string_view body);

// A DataRow checked once and then read without copying. Values point into the message body.
// A length below -1, or bytes after the last value, make the row malformed.
class DataRow {
 public:
  static core::Result<DataRow> Parse(std::string_view body);
  std::size_t Size() const { return values_.size(); }
  // nullopt for SQL NULL.
  std::optional<std::string_view> Get(std::size_t i) const { return values_[i]; }
  // Checks the message in place and reuses this row's storage (no allocation per row).
  core::Result<void> Reset(std::string_view body);

 private:
  std::vector<std::optional<std::string_view>> values_;
};

// CommandDescription (Vertica only): command tag, whether a COPY rewrite follows, the rewrite.
struct CommandDescription {
  std::string tag;
  bool hasCopyRewrite = false;
  std::string copyRewrite;
};
core::Result<CommandDescription> ParseCommandDescription(std::string_view body);

// CommandComplete: the command tag (Vertica sends no row count).
core::Result<std::string> ParseCommandComplete(std::string_view body);

}  // namespace vertica::protocol
