#pragma once
// The row reader: turns the current row of a result into one row object of the wire model,
// written straight into the JSON text of a row list (no map, no per-value copies of texts).
// Worked out once per result: which columns are left out (excluded types), the key order
// (names in byte order, a later column of the same name wins) and how each value is written.
#include <string>
#include <vector>

#include "connector/plugin_service.h"
#include "connector/wire_json.h"
#include "core/error.h"
#include "plugin/rows.h"
#include "sql/pool.h"

namespace connector {

// Writes a decoded value as the rows answer it (bytes as their text). The reader uses it for
// every value it decodes; the wire-text path must give the same bytes.
void WriteDecodedValue(plugin::RowJsonWriter& out, const sql::Value& value);

class RowReader {
 public:
  RowReader(const std::vector<sql::Column>& columns, const plugin_service::Interface& service);

  // Appends the current row of `rows` to `out` as one row object. On failure nothing of the
  // row stays in `out` and the error is returned, wrapped as the reader's failure.
  core::Error Read(const sql::Rows& rows, plugin::RowJsonWriter& out) const;

 private:
  enum class Kind : unsigned char {
    kText,       // written as the server sent it
    kDecoded,    // BOOL, INT, FLOAT, NUMERIC, DATE, TIMESTAMP, TIMESTAMPTZ: decoded by type
    kClockTime,  // TIME, TIMETZ: the clock time HH:MM:SS of the value's own offset
  };
  struct Cell {
    std::size_t column;
    std::string encodedKey;
    Kind kind;
    WireForm form;  // written from the wire text when it is in the simple form
  };
  std::vector<Cell> cells_;
};

}  // namespace connector
