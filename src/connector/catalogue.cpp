/*
 * Folds flat column rows into tables in one pass, with a map from schema and name to the table's
 * position in the output.
 */
#include "connector/catalogue.h"

#include <map>
#include <utility>

namespace connector {

std::vector<plugin::TableListResponseTable> CustomSchemeToTable(
    const std::vector<CustomSchemeTableList>& rows) {
  std::vector<plugin::TableListResponseTable> tables;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const CustomSchemeTableList& row : rows) {
    // tables.size() is the slot a new table will take; a known key keeps its old one, so rows t1,
    // t2, t1 give 0, 1, 0. Positions stay valid when the vector grows, unlike pointers.
    auto [at, added] = index.try_emplace({row.TableSchema, row.TableName}, tables.size());
    if (added) {
      plugin::TableListResponseTable table;
      table.Name = row.TableName;
      table.Scheme = row.TableSchema;
      table.Columns.emplace();
      tables.push_back(std::move(table));
    }
    tables[at->second].Columns->push_back(plugin::TableListResponseTableColumn{
        row.ColumnName, row.DataType, plugin::ColumnType::ColumnTypeString});
  }
  return tables;
}

}  // namespace connector
