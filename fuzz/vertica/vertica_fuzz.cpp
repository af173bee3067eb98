// Feeds arbitrary bytes to the driver's message decoding as a server's byte stream would
// arrive: cut into pieces of a size the first byte picks, framed, and every message handed
// to the parser of its type; the values of data rows are decoded by the types of the last
// row description (or, before one, by a type picked per value). Crashes, sanitizer reports,
// allocations beyond the message cap and errors without a text are bugs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vertica/protocol.h"
#include "vertica/types.h"

namespace {

namespace pb = vertica::protocol::backend;
namespace oid = vertica::types::oid;

constexpr std::uint32_t kTypes[] = {
    oid::kBool,     oid::kInt,         oid::kFloat,      oid::kChar,    oid::kVarchar,
    oid::kDate,     oid::kTime,        oid::kTimestamp,  oid::kTimestampTz,
    oid::kInterval, oid::kTimeTz,      oid::kNumeric,    oid::kVarbinary, oid::kUuid,
    oid::kIntervalYm, oid::kLongVarchar, oid::kLongVarbinary, oid::kBinary, oid::kUnknown};

template <class T>
void MustExplain(const core::Result<T>& result) {
  if (!result && result.error().Text().empty()) std::abort();
}

struct Decoder {
  bool complexTypes;
  std::chrono::seconds offset;
  std::vector<std::uint32_t> columnTypes;
  vertica::protocol::DataRow row;

  void Handle(const vertica::protocol::Message& m) {
    namespace p = vertica::protocol;
    switch (m.type) {
      case pb::kAuthentication: MustExplain(p::ParseAuthentication(m.body)); break;
      case pb::kParameterStatus: MustExplain(p::ParseParameterStatus(m.body)); break;
      case pb::kBackendKeyData: MustExplain(p::ParseBackendKeyData(m.body)); break;
      case pb::kReadyForQuery: MustExplain(p::ParseReadyForQuery(m.body)); break;
      case pb::kError:
      case pb::kNotice: MustExplain(p::ParseErrorFields(m.body)); break;
      case pb::kParameterDescription: MustExplain(p::ParseParameterDescription(m.body)); break;
      case pb::kCommandDescription: MustExplain(p::ParseCommandDescription(m.body)); break;
      case pb::kCommandComplete: MustExplain(p::ParseCommandComplete(m.body)); break;
      case pb::kRowDescription: {
        auto columns = p::ParseRowDescription(m.body, complexTypes);
        MustExplain(columns);
        columnTypes.clear();
        if (columns) {
          for (const auto& c : *columns) {
            (void)vertica::types::DatabaseTypeName(c.typeOid, c.typeModifier, c.userTypeName);
            columnTypes.push_back(c.typeOid);
          }
        }
        break;
      }
      case pb::kDataRow: {
        auto reset = row.Reset(m.body);
        MustExplain(reset);
        if (!reset) break;
        for (std::size_t i = 0; i < row.Size(); ++i) {
          auto value = row.Get(i);
          if (!value) continue;
          std::uint32_t type = i < columnTypes.size()
                                   ? columnTypes[i]
                                   : kTypes[(value->size() + i) % std::size(kTypes)];
          auto decoded = vertica::types::DecodeText(type, *value, offset);
          MustExplain(decoded);
          if (decoded) (void)vertica::types::EncodeParameter(*decoded);
        }
        break;
      }
      default: break;  // other types carry nothing to decode
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x3f) + 1;
  Decoder decoder{(data[0] & 0x40) != 0, std::chrono::seconds((data[0] & 0x80) ? -18000 : 3600),
                  {}, {}};
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  vertica::protocol::FrameBuffer frames;
  while (!stream.empty()) {
    std::string_view part = stream.substr(0, piece);
    stream.remove_prefix(part.size());
    frames.Feed(part);
    while (true) {
      auto next = frames.Next();
      MustExplain(next);
      if (!next) return 0;  // a protocol error ends the connection
      if (!*next) break;    // more bytes needed
      decoder.Handle(**next);
    }
  }
  return 0;
}
