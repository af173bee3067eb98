#include "connector/row_reader.h"

#include <string_view>
#include <variant>

namespace connector {

namespace {

bool IsDecoded(std::string_view type) {
  return type == "BOOL" || type == "INT" || type == "FLOAT" || type == "NUMERIC" ||
         type == "DATE" || type == "TIMESTAMP" || type == "TIMESTAMPTZ";
}

}  // namespace

void WriteDecodedValue(plugin::RowJsonWriter& out, const sql::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          out.Bool(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out.Double(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.String(v);
        } else if constexpr (std::is_same_v<T, sql::Bytes>) {
          out.String(v.data);
        } else {
          out.DateTime(v.utc, static_cast<int>(v.offset.count()));
        }
      },
      value.Get());
}

RowReader::RowReader(const std::vector<sql::Column>& columns,
                     const plugin_service::Interface& service) {
  std::vector<std::string> names;
  std::vector<bool> skip;
  names.reserve(columns.size());
  skip.reserve(columns.size());
  for (const sql::Column& c : columns) {
    names.push_back(c.Name);
    skip.push_back(service.ExcludeType(c.DatabaseTypeName));
  }
  plugin::RowLayout layout(names, skip);
  for (const auto& entry : layout.Entries()) {
    const std::string& type = columns[entry.column].DatabaseTypeName;
    Kind kind = type == "TIME" || type == "TIMETZ" ? Kind::kClockTime
                : IsDecoded(type)                   ? Kind::kDecoded
                                                    : Kind::kText;
    cells_.push_back(Cell{entry.column, entry.encodedKey, kind,
                          kind == Kind::kDecoded ? WireFormOf(type) : WireForm::kNone});
  }
}

core::Error RowReader::Read(const sql::Rows& rows, plugin::RowJsonWriter& out) const {
  out.BeginRow();
  for (const Cell& cell : cells_) {
    out.EncodedKey(cell.encodedKey);
    if (cell.kind == Kind::kText) {
      if (auto raw = rows.Raw(cell.column)) {
        out.String(*raw);
      } else {
        out.Null();
      }
      continue;
    }
    if (cell.form != WireForm::kNone) {
      auto raw = rows.Raw(cell.column);
      if (!raw) {
        out.Null();
        continue;
      }
      char json[kWireJsonMax];
      if (std::size_t n = WireJson(cell.form, *raw, json)) {
        out.Raw(std::string_view(json, n));
        continue;
      }
    }
    auto value = rows.Get(cell.column);
    if (!value) {
      out.CancelRow();
      return core::Error::Wrap(value.error(), "plugin_use_case useCase mapScan rows.Scan failed");
    }
    if (cell.kind == Kind::kClockTime) {
      if (const auto* t = value->As<sql::DateTime>()) {
        out.String(t->ClockTime());
        continue;
      }
    }
    WriteDecodedValue(out, *value);
  }
  out.EndRow();
  return {};
}

}  // namespace connector
