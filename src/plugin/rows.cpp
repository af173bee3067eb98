#include "plugin/rows.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "core/memory_return.h"

namespace plugin {

namespace {

// Writes a row value through either writer: they differ only in what a non-finite float does.
template <class Sink>
void WriteRowValue(Sink& out, const RowValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.Bool(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.String(x);
        } else {
          out.DateTime(x.utc, x.nanos, x.offsetSeconds);
        }
      },
      v);
}

}  // namespace

void DataType::Append(const Row& row) {
  RowJsonWriter w(*this);
  w.BeginRow();
  for (const auto& [key, value] : row) {
    w.Key(key);
    w.Value(value);
  }
  w.EndRow();
}

namespace {
std::atomic<std::size_t> heldRowTextTotal{0};
}  // namespace

std::size_t HeldRowText::Total() { return heldRowTextTotal.load(std::memory_order_relaxed); }

void HeldRowText::Set(std::size_t bytes) {
  // Growth is counted in steps, so that a row's end does not touch the shared count.
  constexpr std::size_t kStep = 16 << 10;
  if (bytes == bytes_ || (bytes > bytes_ && bytes - bytes_ < kStep)) return;
  if (bytes > bytes_) {
    heldRowTextTotal.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
    return;
  }
  heldRowTextTotal.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
  core::NoteFreedMemory(bytes_ - bytes);
  bytes_ = bytes;
}

void DataType::SpillIfLarge() {
  if (spillThreshold_ == 0 || !spillFailure_.empty()) return;
  // The share is the memory the text holds, not only its length: a text that grew by
  // doubling may hold twice its length, and many such lists would pass the budget by that.
  held_.Set(text_.capacity());
  // Until the first move the text may grow to the threshold. After it the file holds the list
  // and the text only gathers the next piece for it, so a list handed on (perhaps to a client
  // that reads slowly or not at all) keeps at most about one piece in memory. While the
  // process holds more row text than its budget, every list moves in small pieces.
  const std::size_t piece = HeldRowText::OverBudget() ? kSpillPieceUnderPressure : kSpillPiece;
  const std::size_t threshold = spill_ || piece == kSpillPieceUnderPressure
                                    ? std::min(spillThreshold_, piece)
                                    : spillThreshold_;
  if (text_.size() < threshold) {
    // The text grows by doubling while it is small (most chunks never get near the threshold,
    // and a buffer reserved for the threshold would be fresh pages for every chunk). Once it
    // is a quarter of the way, room for the threshold and a last row is taken in one step, so
    // the text never doubles past the threshold.
    const std::size_t room = threshold + (threshold >> 4);
    if (text_.size() >= (threshold >> 2) && text_.capacity() < room) text_.reserve(room);
    return;
  }
  if (!spill_) {
    auto file = SpillFile::Create(spillFolder_);
    if (!file) {
      spillFailure_ = file.error().Text();
      spillError_ = file.error();
      return;
    }
    spill_ = std::move(*file);
  }
  if (core::Error err = spill_->Append(text_)) {
    spillFailure_ = err.Text();
    spillError_ = err;
    return;
  }
  // A buffer sized for the threshold goes back to the system: keeping it would double what a
  // spilled list holds while it waits to be written out.
  if (text_.capacity() > 2 * piece) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  held_.Set(text_.capacity());
}

std::string DataType::MarshalFailure() const {
  if (failure_.empty() || plain_) return failure_;
  return "json: error calling MarshalJSON for type plugin_client.DataType: " + failure_;
}

core::Error DataType::ForEachPiece(const std::function<core::Error(std::string_view)>& sink) const {
  if (spill_) {
    if (core::Error err = spill_->ReadBack(sink)) return err;
  }
  if (text_.empty()) return {};
  return sink(text_);
}

std::string DataType::Json() const {
  if (null_) return "null";
  std::string out;
  out.reserve(text_.size() + SpilledBytes() + 2);
  out.push_back('[');
  (void)ForEachPiece([&](std::string_view piece) {
    out.append(piece);
    return core::Error();
  });
  out.push_back(']');
  return out;
}

RowJsonWriter::RowJsonWriter(DataType& rows) : rows_(rows), out_(rows.text_) {
  rows_.null_ = false;
}

void RowJsonWriter::BeginRow() {
  rowStart_ = out_.size();
  if (rows_.rows_ > 0) out_.push_back(',');
  out_.push_back('{');
  needComma_ = false;
}

void RowJsonWriter::Key(std::string_view key) {
  if (needComma_) out_.push_back(',');
  json::Writer::AppendQuoted(out_, key);
  out_.push_back(':');
  needComma_ = false;
}

void RowJsonWriter::Int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  needComma_ = true;
}

void RowJsonWriter::Double(double v) {
  if (std::isfinite(v)) {
    json::Writer::AppendDouble(out_, v);
  } else {
    out_.append("null");
    // A plain row map cannot be written with such a value: neither can a list of them.
    if (rows_.plain_ && rows_.failure_.empty()) {
      rows_.failure_ = "json: unsupported value: ";
      json::Writer::AppendDouble(rows_.failure_, v);
    }
  }
  needComma_ = true;
}

void RowJsonWriter::String(std::string_view v) {
  json::Writer::AppendQuoted(out_, v);
  needComma_ = true;
}

void RowJsonWriter::DateTime(std::chrono::sys_seconds utc, std::uint32_t nanos, int offsetSeconds) {
  const std::size_t mark = out_.size();
  out_.push_back('"');
  if (json::Writer::AppendRfc3339(out_, utc, nanos, offsetSeconds)) {
    out_.push_back('"');
  } else {
    out_.resize(mark);
    out_.append("null");
    if (rows_.failure_.empty()) {
      rows_.failure_ = rows_.plain_ ? "json: unsupported value: year outside of range [0,9999]"
                                    : std::string(kYearOutOfRange);
    }
  }
  needComma_ = true;
}

void RowJsonWriter::DateTime(std::chrono::sys_time<std::chrono::microseconds> utc,
                             int offsetSeconds) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(utc);
  const auto micros = duration_cast<microseconds>(utc - secs).count();
  DateTime(secs, static_cast<std::uint32_t>(micros) * 1000u, offsetSeconds);
}

void RowJsonWriter::Value(const RowValue& v) { WriteRowValue(*this, v); }

void RowJsonWriter::EndRow() {
  out_.push_back('}');
  ++rows_.rows_;
  needComma_ = false;
  rows_.SpillIfLarge();
}

void RowJsonWriter::CancelRow() {
  out_.resize(rowStart_);
  needComma_ = false;
}

std::string RowJsonWriter::EncodeKey(std::string_view key) {
  std::string out;
  json::Writer::AppendQuoted(out, key);
  out.push_back(':');
  return out;
}

RowLayout::RowLayout(const std::vector<std::string>& names, const std::vector<bool>& skip) {
  std::vector<std::size_t> order;
  order.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i < skip.size() && skip[i]) continue;
    order.push_back(i);
  }
  // Byte order of names; among equal names the later column first, so that it is the one kept.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = names[a].compare(names[b]);
    if (c != 0) return c < 0;
    return a > b;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && names[order[k]] == names[order[k - 1]]) continue;
    entries_.push_back({order[k], RowJsonWriter::EncodeKey(names[order[k]])});
  }
}

}  // namespace plugin

namespace json {

void Codec<plugin::RowValue>::Write(Writer& w, const plugin::RowValue& v) {
  plugin::WriteRowValue(w, v);
}

bool Codec<plugin::RowValue>::Read(const Value& v, plugin::RowValue& out, Decoder& d) {
  if (v.is_null()) {
    out = std::monostate{};
  } else if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(u);
    } else {
      out = static_cast<double>(u);
    }
  } else if (v.is_number_float()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    out = v.get<std::string>();
  } else {
    return d.TypeError(v, TypeName());
  }
  return true;
}

void Codec<plugin::DataType>::Write(Writer& w, const plugin::DataType& v) {
  if (v.IsNull()) {
    w.Null();
    return;
  }
  // One complete value: '[' + rows + ']' written through Raw keeps the writer's commas right.
  std::string& out = w.Buffer();
  w.Raw("[");
  (void)v.ForEachPiece([&](std::string_view piece) {
    out.append(piece);
    return core::Error();
  });
  out.push_back(']');
}

bool Codec<plugin::DataType>::Read(const Value& v, plugin::DataType& out, Decoder& d) {
  if (v.is_null()) {
    out.SetNull();
    return true;
  }
  if (!v.is_array()) return d.TypeError(v, TypeName());
  out.SetEmpty();
  for (const auto& element : v) {
    if (!element.is_object()) return d.TypeError(element, "map[string]interface {}");
    // Written again in the wire form: keys in byte order, this writer's escapes and numbers.
    std::string text;
    Writer rowWriter(text);
    WriteValue(rowWriter, nlohmann::json::parse(element.dump()));
    plugin::RowJsonWriter w(out);
    w.BeginRow();
    // The object's text without its braces becomes the row's members.
    w.Raw(std::string_view(text).substr(1, text.size() - 2));
    w.EndRow();
  }
  return true;
}

}  // namespace json
