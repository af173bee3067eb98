#pragma once
// Rows of query results on the wire.
//
// A row is a map from column name to a value: null, boolean, 64-bit integer, 64-bit float, text
// or a date-time. Its JSON form is an object with the keys in ascending byte order; a date-time
// is an RFC 3339 text with the fraction only when it is not zero and the value's own offset.
//
// DataType (the rows of a get-rows page or of a load-data chunk) keeps its rows as JSON text:
// the bulk load writes each row into it as it reads it (RowJsonWriter), so no row map is ever
// built on that path. In a DataType a float that is NaN or infinite is written as null.
//
//   plugin::RowLayout layout(columnNames);        // once per result
//   plugin::DataType rows = plugin::DataType::EmptyList();
//   plugin::RowJsonWriter w(rows);
//   for each result row:
//     w.BeginRow();
//     for (const auto& e : layout.Entries()) { w.EncodedKey(e.encodedKey); w.Int(...); }
//     w.EndRow();
//
// Row (a std::map) is the plain form used by the dataset responses; there a non-finite float
// makes the response unwritable instead (MarshalResponse fails). The aggregate's rows are
// plain rows too, but kept as text: a DataType made by PlainRows() writes them the same way
// and fails the same way, without a map per row.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "json/codec.h"
#include "plugin/spill_file.h"

namespace plugin {

// An instant shown at a UTC offset: whole seconds, nanoseconds (0..999999999) and the offset
// in seconds east of UTC.
struct DateTime {
  std::chrono::sys_seconds utc{};
  std::uint32_t nanos = 0;
  int offsetSeconds = 0;

  bool operator==(const DateTime&) const = default;
};

using RowValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTime>;
using Row = std::map<std::string, RowValue>;

// The failure text of a date-time whose year (at its offset) is outside 0..9999.
inline constexpr std::string_view kYearOutOfRange =
    "Time.MarshalJSON: year outside of range [0,9999]";

// The row text that lists able to spill (SpillPast) hold in memory, over the whole process.
// Each list counts its own share (the memory its text holds, which after growing by doubling
// may be twice its length), carried by copies and moves and given back at its end; past the
// budget every such list moves its rows to its file in small pieces, so that many answers
// waiting for clients that read slowly or not at all keep the process's memory bounded.
// Growth is counted in steps of 16 KiB (a list's share may lag its text by less than that).
class HeldRowText {
 public:
  static constexpr std::size_t kBudget = std::size_t{128} << 20;
  static std::size_t Total();
  static bool OverBudget() { return Total() > kBudget; }

  HeldRowText() = default;
  HeldRowText(const HeldRowText& other) { Set(other.bytes_); }
  HeldRowText(HeldRowText&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  HeldRowText& operator=(const HeldRowText& other) {
    Set(other.bytes_);
    return *this;
  }
  HeldRowText& operator=(HeldRowText&& other) noexcept {
    if (this != &other) {
      Set(0);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~HeldRowText() { Set(0); }

  void Set(std::size_t bytes);

 private:
  std::size_t bytes_ = 0;
};

// A list of rows kept as JSON text. Null by default; EmptyList() is [].
class DataType {
 public:
  DataType() = default;
  static DataType EmptyList() {
    DataType d;
    d.null_ = false;
    return d;
  }
  // A null list of plain rows: the bytes of its rows are those of the same rows as maps
  // (Row), and a value JSON cannot carry (a NaN or infinite float, a date-time whose year is
  // outside 0..9999) makes the whole list unwritable, as it makes a map unwritable ("json:
  // unsupported value: NaN"), instead of being written as null. SetNull, SetEmpty and copies
  // keep the form.
  static DataType PlainRows() {
    DataType d;
    d.plain_ = true;
    return d;
  }
  bool IsPlainRows() const { return plain_; }

  bool IsNull() const { return null_; }
  std::size_t Size() const { return rows_; }
  bool Empty() const { return rows_ == 0; }

  // Back to null / to an empty list; the text's capacity is kept for reuse.
  void SetNull() {
    Clear();
    null_ = true;
  }
  void SetEmpty() {
    Clear();
    null_ = false;
  }
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }

  // Appends a row given as a map (keys come out in byte order).
  void Append(const Row& row);

  // The encoded rows joined by commas, without the brackets ("" when there are none). Once
  // rows have moved to a file (SpillPast), only those written since: see ForEachPiece.
  const std::string& Elements() const { return text_; }

  // Bounds the memory of a large list: once the text held in memory reaches `thresholdBytes`
  // at the end of a row, it moves to a temporary file in `directory` (the system's temporary
  // folder when empty), its buffer is released, and from then on the text moves there
  // whenever it reaches kSpillPiece. The file goes with the list (SetNull, SetEmpty,
  // destruction) and never has a name in the folder.
  void SpillPast(std::size_t thresholdBytes, std::string directory) {
    spillThreshold_ = thresholdBytes;
    spillFolder_ = std::move(directory);
  }
  // The whole of Elements() in order, the part in the file first, in pieces of at most 1 MiB
  // from the file; stops at the first error of `sink` (or of reading the file) and returns it.
  core::Error ForEachPiece(const std::function<core::Error(std::string_view)>& sink) const;
  std::uint64_t SpilledBytes() const { return spill_ ? spill_->Size() : 0; }
  // Set when rows could not be moved to the file: the list is incomplete, never to be sent.
  const std::string& SpillFailure() const { return spillFailure_; }
  // The same failure as an error value (it keeps what the system said, such as running out
  // of descriptors); empty when there is none.
  const core::Error& SpillError() const { return spillError_; }
  // Once rows are in the file, the text gathers pieces of about this size for it.
  static constexpr std::size_t kSpillPiece = std::size_t{1} << 20;
  // While the process holds more row text than HeldRowText::kBudget, a list that may spill
  // moves its text to the file whenever it reaches this size, whatever its threshold.
  static constexpr std::size_t kSpillPieceUnderPressure = std::size_t{64} << 10;
  // "null" or "[...]".
  std::string Json() const;

  // Set when a value could not be written (a date-time year outside 0..9999; for plain rows
  // also a NaN or infinite float); the value was written as null and the list must not be
  // sent as it is.
  bool Failed() const { return !failure_.empty(); }
  const std::string& Failure() const { return failure_; }
  // The text a response holding this list fails with when it is marshalled ("" when the list
  // is fine): "json: error calling MarshalJSON for type plugin_client.DataType: " + Failure(),
  // for plain rows Failure() alone, which already has the JSON writer's words.
  std::string MarshalFailure() const;

 private:
  friend class RowJsonWriter;
  void Clear() {
    std::string().swap(text_);  // its memory too, which its share counted
    held_.Set(0);
    rows_ = 0;
    failure_.clear();
    spill_.reset();  // a copy sent on keeps its own reference to the file
    spillFailure_.clear();
    spillError_ = {};
  }
  // At the end of a row: moves the text to the spill file once it has reached the threshold,
  // and keeps the text from doubling past it on the way there.
  void SpillIfLarge();

  bool null_ = true;
  bool plain_ = false;
  HeldRowText held_;  // the text's share, for lists that may spill; ends after the text
  std::string text_;
  std::size_t rows_ = 0;
  std::string failure_;
  std::size_t spillThreshold_ = 0;  // 0: never
  std::string spillFolder_;
  std::shared_ptr<SpillFile> spill_;
  std::string spillFailure_;
  core::Error spillError_;
};

// Writes rows straight into a DataType's text. Keys must be given in ascending byte order and
// once each per row (RowLayout works that out once per result). Values: null, bool, integer,
// float (non-finite -> null), text (with the wire escapes), date-time, or pre-encoded JSON.
class RowJsonWriter {
 public:
  // Makes `rows` a list (not null) if it was null; rows are appended after those it holds.
  explicit RowJsonWriter(DataType& rows);

  void BeginRow();
  // A key as plain text; it is quoted and escaped here.
  void Key(std::string_view key);
  // A key already encoded by EncodeKey ("\"name\":").
  void EncodedKey(std::string_view encodedKey) {
    if (needComma_) out_.push_back(',');
    out_.append(encodedKey);
    needComma_ = false;
  }

  void Null() { Literal("null"); }
  void Bool(bool v) { Literal(v ? std::string_view("true") : std::string_view("false")); }
  void Int(std::int64_t v);
  void Double(double v);  // NaN and infinities are written as null
  void String(std::string_view v);
  void DateTime(std::chrono::sys_seconds utc, std::uint32_t nanos, int offsetSeconds);
  void DateTime(std::chrono::sys_time<std::chrono::microseconds> utc, int offsetSeconds);
  void DateTime(const plugin::DateTime& v) { DateTime(v.utc, v.nanos, v.offsetSeconds); }
  void Value(const RowValue& v);
  // One complete JSON value, written as it is.
  void Raw(std::string_view json) { Literal(json); }

  void EndRow();
  // Drops the row begun last (for a row that could not be read completely).
  void CancelRow();

  std::size_t RowsWritten() const { return rows_.rows_; }

  // "\"name\":" with the wire escapes.
  static std::string EncodeKey(std::string_view key);

 private:
  // A value follows its key directly; the comma between members is the key's business.
  void Literal(std::string_view text) {
    out_.append(text);
    needComma_ = true;
  }

  DataType& rows_;
  std::string& out_;
  std::size_t rowStart_ = 0;
  bool needComma_ = false;
};

// The key order of a result's rows, worked out once from the column names: the columns sorted
// by name in byte order; of columns sharing a name only the last one counts (a later column
// replaces an earlier one in the row map); columns marked in `skip` are left out.
class RowLayout {
 public:
  struct Entry {
    std::size_t column;      // position in the result
    std::string encodedKey;  // for RowJsonWriter::EncodedKey
  };

  RowLayout() = default;
  explicit RowLayout(const std::vector<std::string>& names, const std::vector<bool>& skip = {});

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The JSON text of a response record, or the reason it cannot be written: a row list with a
// failed value, or a non-finite float in a plain row map ("json: unsupported value: NaN").
template <class T>
core::Result<std::string> MarshalResponse(const T& record);

}  // namespace plugin

namespace json {

template <>
struct Codec<plugin::DateTime> {
  static std::string TypeName() { return "time.Time"; }
  static void Write(Writer& w, const plugin::DateTime& v) {
    w.DateTime(v.utc, v.nanos, v.offsetSeconds);
  }
  // Date-times are read as their text (only tests read rows back).
  static bool Read(const Value& v, plugin::DateTime&, Decoder& d) {
    return d.TypeError(v, TypeName());
  }
};

// A plain row value. A non-finite float marks the writer unsupported (see MarshalResponse).
template <>
struct Codec<plugin::RowValue> {
  static std::string TypeName() { return "interface {}"; }
  static void Write(Writer& w, const plugin::RowValue& v);
  // null, booleans, numbers (integers as int64 when they fit, else float) and texts.
  static bool Read(const Value& v, plugin::RowValue& out, Decoder& d);
};

template <>
struct Codec<plugin::DataType> {
  static std::string TypeName() { return "plugin_client.DataType"; }
  static void Write(Writer& w, const plugin::DataType& v);
  // An array of objects (each row written again in the wire form) or null.
  static bool Read(const Value& v, plugin::DataType& out, Decoder& d);
  static bool IsEmpty(const plugin::DataType& v) { return v.IsNull() || v.Empty(); }
};

}  // namespace json

namespace plugin {

namespace detail {
// The first failed row list found in a record's fields (DataType members), or nullptr.
template <class T>
const DataType* FailedRows(const T& record) {
  const DataType* failed = nullptr;
  if constexpr (json::Record<T>) {
    json::ForEachField(record, [&](const auto&, const auto& value) {
      using V = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<V, DataType>) {
        if (!failed && value.Failed()) failed = &value;
      }
    });
  }
  return failed;
}
}  // namespace detail

template <class T>
core::Result<std::string> MarshalResponse(const T& record) {
  if (const DataType* rows = detail::FailedRows(record)) {
    return core::Fail(rows->MarshalFailure());
  }
  return json::MarshalChecked(record);
}

}  // namespace plugin
