// Feeds arbitrary bytes to the request binding of the plugin routes. The first byte picks the
// record, the rest is the body. A body that binds must be written as valid JSON with the wire
// escapes, and reading that text again must give the same text; a body that does not bind must
// say why. Crashes, sanitizer reports and broken invariants are bugs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "plugin/model.h"

namespace {

void Refused(const core::Error& err) {
  if (err.Text().empty()) std::abort();  // a refusal must say what was wrong
}

// Written text: valid JSON (valid UTF-8 included) without a raw <, > or &.
void CheckWritten(const std::string& text) {
  if (!nlohmann::json::accept(text)) std::abort();
  if (text.find_first_of("<>&") != std::string::npos) std::abort();
  if (text.find("\xe2\x80\xa8") != std::string::npos) std::abort();
  if (text.find("\xe2\x80\xa9") != std::string::npos) std::abort();
}

template <class T>
void RoundTrip(std::string_view body) {
  T record;
  if (core::Error err = json::Unmarshal(body, record)) return Refused(err);
  const std::string once = json::Marshal(record);
  CheckWritten(once);
  T again;
  if (json::Unmarshal(once, again)) std::abort();
  if (json::Marshal(again) != once) std::abort();
}

// The aggregate requests hold a decoded rule group, which is never written back.
template <class T>
void BindOnly(std::string_view body) {
  T record;
  if (core::Error err = json::Unmarshal(body, record)) return Refused(err);
  CheckWritten(json::Marshal(record.ConnectFields));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: RoundTrip<plugin::ConnectRequest>(body); break;
    case 1: RoundTrip<plugin::GetDSNRequest>(body); break;
    case 2: RoundTrip<plugin::GetColumnsRequest>(body); break;
    case 3: RoundTrip<plugin::GetRowsRequest>(body); break;
    case 4: RoundTrip<plugin::LoadDataRequest>(body); break;
    case 5: RoundTrip<plugin::TableListRequest>(body); break;
    case 6: BindOnly<plugin::GetAggregateRequest>(body); break;
    case 7: BindOnly<plugin::CountAggregateRequest>(body); break;
    case 8: RoundTrip<plugin::DatasetListRequest>(body); break;
    case 9: RoundTrip<plugin::DatasetTableRequest>(body); break;
    // Rows read back (tests and clients of the stream): written again in the wire form.
    case 10: RoundTrip<plugin::GetRowsResponse>(body); break;
    default: RoundTrip<plugin::DataChunk>(body); break;
  }
  return 0;
}
