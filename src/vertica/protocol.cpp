#include "vertica/protocol.h"

#include <cstring>

namespace vertica::protocol {

namespace {

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void PutCString(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('\0');
}

// Starts a message: the type byte (if any) and a length placeholder. Returns the length's
// offset for FinishMessage.
std::size_t BeginMessage(std::string& out, char type) {
  if (type != 0) out.push_back(type);
  std::size_t at = out.size();
  PutU32(out, 0);
  return at;
}
void FinishMessage(std::string& out, std::size_t at) {
  auto len = static_cast<std::uint32_t>(out.size() - at);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(len >> (24 - 8 * i));
}

void AppendEmpty(std::string& out, char type) {
  out.push_back(type);
  PutU32(out, 4);
}

// Reads a message body front to back; any overrun fails with "malformed <what> message".
class BodyReader {
 public:
  BodyReader(std::string_view body, const char* what) : rest_(body), what_(what) {}

  bool Ok() const { return ok_; }
  bool AtEnd() const { return rest_.empty(); }
  core::Error Failure() const {
    return core::Error::New(std::string("vertica: malformed ") + what_ + " message");
  }

  std::uint64_t Uint(int bytes) {
    if (!ok_ || rest_.size() < static_cast<std::size_t>(bytes)) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(bytes);
    return v;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Uint(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Uint(2)); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Uint(4)); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::uint64_t U64() { return Uint(8); }

  std::string_view CString() {
    std::size_t nul = ok_ ? rest_.find('\0') : std::string_view::npos;
    if (nul == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string_view s = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    return s;
  }
  std::string_view Bytes(std::size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return {};
    }
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view rest_;
  const char* what_;
  bool ok_ = true;
};

}  // namespace

// ---- frontend ----------------------------------------------------------------------------

void AppendStartup(std::string& out, std::uint32_t protocolVersion,
                   const std::vector<std::pair<std::string, std::string>>& params) {
  std::size_t at = BeginMessage(out, 0);
  PutU32(out, kFixedStartupVersion);
  PutCString(out, "protocol_version");
  PutU32(out, protocolVersion);  // raw bytes, not decimal text
  out.push_back('\0');
  for (const auto& [name, value] : params) {
    PutCString(out, name);
    PutCString(out, value);
  }
  out.push_back('\0');
  FinishMessage(out, at);
}

void AppendPassword(std::string& out, std::string_view password) {
  std::size_t at = BeginMessage(out, 'p');
  PutCString(out, password);
  FinishMessage(out, at);
}

void AppendQuery(std::string& out, std::string_view sql) {
  std::size_t at = BeginMessage(out, 'Q');
  PutCString(out, sql);
  FinishMessage(out, at);
}

void AppendParse(std::string& out, std::string_view statement, std::string_view sql) {
  std::size_t at = BeginMessage(out, 'P');
  PutCString(out, statement);
  PutCString(out, sql);
  PutU16(out, 0);  // no parameter types: the server infers them
  FinishMessage(out, at);
}

void AppendDescribeStatement(std::string& out, std::string_view statement) {
  std::size_t at = BeginMessage(out, 'D');
  PutU8(out, 'S');
  PutCString(out, statement);
  FinishMessage(out, at);
}

void AppendBind(std::string& out, std::string_view portal, std::string_view statement,
                std::span<const std::uint32_t> typeOids,
                std::span<const std::optional<std::string>> values) {
  std::size_t at = BeginMessage(out, 'B');
  PutCString(out, portal);
  PutCString(out, statement);
  PutU16(out, 0);  // parameter formats: all text
  PutU16(out, static_cast<std::uint16_t>(values.size()));
  for (std::uint32_t oid : typeOids) PutU32(out, oid);
  for (const auto& v : values) {
    if (!v) {
      PutU32(out, 0xFFFFFFFFu);
      continue;
    }
    PutU32(out, static_cast<std::uint32_t>(v->size()));
    out.append(*v);
  }
  PutU16(out, 0);  // result formats: all text
  FinishMessage(out, at);
}

void AppendExecute(std::string& out, std::string_view portal, std::uint32_t maxRows) {
  std::size_t at = BeginMessage(out, 'E');
  PutCString(out, portal);
  PutU32(out, maxRows);
  FinishMessage(out, at);
}

void AppendCloseStatement(std::string& out, std::string_view statement) {
  std::size_t at = BeginMessage(out, 'C');
  PutU8(out, 'S');
  PutCString(out, statement);
  FinishMessage(out, at);
}

void AppendFlush(std::string& out) { AppendEmpty(out, 'H'); }
void AppendSync(std::string& out) { AppendEmpty(out, 'S'); }
void AppendTerminate(std::string& out) { AppendEmpty(out, 'X'); }

void AppendCancelRequest(std::string& out, std::uint32_t backendPid, std::uint32_t cancelKey) {
  PutU32(out, 16);
  PutU32(out, kCancelRequestCode);
  PutU32(out, backendPid);
  PutU32(out, cancelKey);
}

void AppendSslRequest(std::string& out) {
  PutU32(out, 8);
  PutU32(out, kSslRequestCode);
}

void AppendLoadBalanceRequest(std::string& out) {
  PutU32(out, 8);
  PutU32(out, kLoadBalanceRequestCode);
}

// ---- framing -----------------------------------------------------------------------------

std::span<char> FrameBuffer::WritableSpace(std::size_t min) {
  if (start_ == end_) {
    start_ = end_ = 0;
    // Give back the room a rare huge message needed.
    if (buf_.size() > kKeptCapacity && min <= kKeptCapacity) {
      buf_.resize(kKeptCapacity);
      buf_.shrink_to_fit();
    }
  }
  if (buf_.size() < kInitialCapacity) buf_.resize(kInitialCapacity);
  if (buf_.size() - end_ < min) {
    // Move the unread bytes to the front before growing.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameBuffer::Feed(std::string_view bytes) {
  std::span<char> space = WritableSpace(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

std::size_t FrameBuffer::MaxMessage(char type) {
  switch (type) {
    case backend::kDataRow:
      return kMaxDataRow;
    case backend::kRowDescription:
    case backend::kParameterDescription:
    case backend::kCommandDescription:
    case backend::kError:
    case backend::kNotice:
      return kMaxDescription;
    default:
      return kMaxControl;
  }
}

core::Result<std::optional<Message>> FrameBuffer::Next() {
  std::size_t avail = end_ - start_;
  if (avail < 5) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  const char type = static_cast<char>(p[0]);
  std::uint32_t len = std::uint32_t{p[1]} << 24 | std::uint32_t{p[2]} << 16 |
                      std::uint32_t{p[3]} << 8 | std::uint32_t{p[4]};
  if (len < 4) {
    return core::Fail("vertica: invalid length " + std::to_string(len) + " of a '" +
                      std::string(1, type) + "' message");
  }
  if (len - 4 > MaxMessage(type)) {
    return core::Fail("vertica: a '" + std::string(1, type) + "' message of " +
                      std::to_string(len - 4) + " bytes is larger than the limit of " +
                      std::to_string(MaxMessage(type)) + " bytes");
  }
  if (avail < std::size_t{len} + 1) {
    // Room for more of it, at most as much again as has arrived: a length alone never
    // makes the buffer grow.
    const std::size_t missing = std::size_t{len} + 1 - avail;
    WritableSpace(std::min(missing, std::max<std::size_t>(avail, 64 * 1024)));
    return std::nullopt;
  }
  Message m{type, std::string_view(buf_.data() + start_ + 5, len - 4)};
  start_ += std::size_t{len} + 1;
  return m;
}

// ---- backend -----------------------------------------------------------------------------

core::Result<Authentication> ParseAuthentication(std::string_view body) {
  BodyReader r(body, "authentication");
  Authentication a;
  a.code = r.U32();
  if (!r.Ok()) return core::Fail(r.Failure());
  switch (a.code) {
    case auth::kMd5:
    case auth::kHashMd5:
      a.salt = r.Bytes(4);
      break;
    case auth::kHash:
    case auth::kHashSha512: {
      a.salt = r.Bytes(4);
      std::int32_t n = r.I32();
      if (r.Ok() && (n < 0 || n > 1024)) return core::Fail(r.Failure());
      a.userSalt = r.Bytes(static_cast<std::size_t>(n));
      break;
    }
    default:
      break;  // other methods carry nothing the client needs
  }
  if (!r.Ok()) return core::Fail(r.Failure());
  return a;
}

core::Result<std::pair<std::string, std::string>> ParseParameterStatus(std::string_view body) {
  BodyReader r(body, "parameter status");
  std::string name(r.CString());
  std::string value(r.CString());
  if (!r.Ok()) return core::Fail(r.Failure());
  return std::pair{std::move(name), std::move(value)};
}

core::Result<BackendKey> ParseBackendKeyData(std::string_view body) {
  BodyReader r(body, "backend key data");
  BackendKey k;
  k.pid = r.U32();
  k.key = r.U32();
  if (!r.Ok()) return core::Fail(r.Failure());
  return k;
}

core::Result<char> ParseReadyForQuery(std::string_view body) {
  BodyReader r(body, "ready for query");
  auto status = static_cast<char>(r.U8());
  if (!r.Ok()) return core::Fail(r.Failure());
  return status;
}

core::Result<sql::ServerError> ParseErrorFields(std::string_view body) {
  BodyReader r(body, "error response");
  sql::ServerError e;
  for (;;) {
    std::uint8_t code = r.U8();
    if (!r.Ok()) return core::Fail(r.Failure());
    if (code == 0) break;
    std::string value(r.CString());
    if (!r.Ok()) return core::Fail(r.Failure());
    switch (code) {
      case 'q':
        e.InternalQuery = std::move(value);
        break;
      case 'S':
        e.Severity = std::move(value);
        break;
      case 'M':
        e.Message = std::move(value);
        break;
      case 'C':
        e.SQLState = std::move(value);
        break;
      case 'D':
        e.Detail = std::move(value);
        break;
      case 'H':
        e.Hint = std::move(value);
        break;
      case 'P':
        e.Position = std::move(value);
        break;
      case 'W':
        e.Where = std::move(value);
        break;
      case 'p':
        e.InternalPosition = std::move(value);
        break;
      case 'R':
        e.Routine = std::move(value);
        break;
      case 'F':
        e.File = std::move(value);
        break;
      case 'L':
        e.Line = std::move(value);
        break;
      case 'V':
        e.ErrorCode = std::move(value);
        break;
      default:
        break;  // fields of other servers: ignored, as every driver does
    }
  }
  return e;
}

core::Result<std::vector<ColumnDescription>> ParseRowDescription(std::string_view body,
                                                                 bool complexTypes) {
  BodyReader r(body, "row description");
  std::int16_t count = r.I16();
  if (!r.Ok() || count < 0) return core::Fail(r.Failure());
  std::vector<ColumnDescription> columns;
  if (count == 0) return columns;  // whatever follows is of no use
  std::uint32_t poolSize = r.U32();
  if (!r.Ok() || poolSize > body.size()) return core::Fail(r.Failure());
  std::vector<std::pair<std::uint32_t, std::string>> pool;
  for (std::uint32_t i = 0; i < poolSize && r.Ok(); ++i) {
    std::uint32_t base = r.U32();
    pool.emplace_back(base, std::string(r.CString()));
  }
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count && r.Ok(); ++i) {
    ColumnDescription c;
    c.name = r.CString();
    c.tableOid = r.U64();
    if (c.tableOid != 0) {
      c.schema = r.CString();
      c.table = r.CString();
    }
    c.attributeNumber = r.U16();
    if (complexTypes) r.U16();  // parent attribute number
    bool userType = r.U8() == 1;
    std::uint32_t typeOrIndex = r.U32();
    if (userType) {
      if (typeOrIndex >= pool.size()) return core::Fail(r.Failure());
      c.typeOid = pool[typeOrIndex].first;
      c.userTypeName = pool[typeOrIndex].second;
    } else {
      c.typeOid = typeOrIndex;
    }
    c.typeSize = r.I16();
    c.nullable = r.U16() == 1;
    c.identity = r.U16() == 1;
    c.typeModifier = r.I32();
    c.formatCode = r.U16();
    columns.push_back(std::move(c));
  }
  if (!r.Ok()) return core::Fail(r.Failure());
  return columns;
}

core::Result<std::vector<ParameterDescription>> ParseParameterDescription(std::string_view body) {
  BodyReader r(body, "parameter description");
  std::int16_t count = r.I16();
  if (!r.Ok() || count < 0) return core::Fail(r.Failure());
  std::vector<ParameterDescription> params;
  if (count == 0) return params;
  std::uint32_t poolSize = r.U32();
  if (!r.Ok() || poolSize > body.size()) return core::Fail(r.Failure());
  std::vector<std::uint32_t> poolBase;
  for (std::uint32_t i = 0; i < poolSize && r.Ok(); ++i) {
    poolBase.push_back(r.U32());
    r.CString();
  }
  for (int i = 0; i < count && r.Ok(); ++i) {
    ParameterDescription p;
    bool userType = r.U8() == 1;
    std::uint32_t typeOrIndex = r.U32();
    if (userType) {
      if (typeOrIndex >= poolBase.size()) return core::Fail(r.Failure());
      p.typeOid = poolBase[typeOrIndex];
    } else {
      p.typeOid = typeOrIndex;
    }
    p.typeModifier = r.I32();
    r.I16();  // not-null flag: its meaning differs between readings, and nothing needs it
    params.push_back(p);
  }
  if (!r.Ok()) return core::Fail(r.Failure());
  return params;
}

core::Result<DataRow> DataRow::Parse(std::string_view body) {
  DataRow row;
  if (auto r = row.Reset(body); !r) return core::Fail(r.error());
  return row;
}

core::Result<void> DataRow::Reset(std::string_view body) {
  // Runs for every row of every result: one bounds check per field on a plain cursor, and
  // the value slots are sized once.
  auto malformed = [] { return core::Fail("vertica: malformed data row message"); };
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  if (end - p < 2) return malformed();
  const auto count = static_cast<std::int16_t>(p[0] << 8 | p[1]);
  p += 2;
  // Each field takes at least its length word: a count the body cannot hold is refused
  // before any slot is made for it.
  if (count < 0 || end - p < 4 * std::ptrdiff_t{count}) return malformed();
  values_.resize(static_cast<std::size_t>(count));
  for (auto& value : values_) {
    if (end - p < 4) return malformed();
    const auto len =
        static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                  std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]});
    p += 4;
    if (len == -1) {
      value.reset();
      continue;
    }
    if (len < -1 || end - p < len) return malformed();
    value = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    p += len;
  }
  if (p != end) return malformed();
  return {};
}

core::Result<CommandDescription> ParseCommandDescription(std::string_view body) {
  BodyReader r(body, "command description");
  CommandDescription d;
  d.tag = r.CString();
  d.hasCopyRewrite = r.U16() == 1;
  d.copyRewrite = r.CString();
  if (!r.Ok()) return core::Fail(r.Failure());
  return d;
}

core::Result<std::string> ParseCommandComplete(std::string_view body) {
  BodyReader r(body, "command complete");
  std::string tag(r.CString());
  if (!r.Ok()) return core::Fail(r.Failure());
  return tag;
}

}  // namespace vertica::protocol
