/*
 * Gives column classes their text form, finds a request field's value by name, and passes JSON
 * rule groups on to the aggregate engine's reader.
 */
#include "plugin/model.h"

namespace plugin {

std::string_view ToString(ColumnType t) {
  switch (t) {
    case ColumnType::ColumnTypeNumber:
      return "int";
    case ColumnType::ColumnTypeDate:
      return "timestamp";
    case ColumnType::ColumnTypeBoolean:
      return "bool";
    default:
      return "string";
  }
}

// The returned view points into `fields`, so it must not outlive that list; a null list, a missing
// field and an empty value all look alike to the caller.
std::string_view FieldByName(const List<FieldValue>& fields, std::string_view name) {
  if (!fields) return {};
  for (const auto& f : *fields) {
    if (f.Name == name) return f.Value;
  }
  return {};
}

}  // namespace plugin

namespace json {

bool Codec<std::vector<sqlbuild::types::Rule>>::Read(Decoder& d,
                                                      std::vector<sqlbuild::types::Rule>& out) {
  return sqlbuild::types::ReadRuleGroup(d, out);
}

}  // namespace json
