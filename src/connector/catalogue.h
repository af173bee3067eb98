#pragma once
// Folding the catalogue's column rows into tables.
#include <string>
#include <vector>

#include "plugin/model.h"

namespace connector {

// One row of the catalogue statement: a column of a table or view.
struct CustomSchemeTableList {
  std::string TableSchema;
  std::string TableName;
  std::string ColumnName;
  std::string DataType;
};

// Groups the rows by table: a table appears where its first row is, its columns in row order
// (rows of one table need not be adjacent); every column gets base type 0. Tables are told
// apart by schema and name together, so "a.b" + "c" and "a" + "b.c" stay two tables.
std::vector<plugin::TableListResponseTable> CustomSchemeToTable(
    const std::vector<CustomSchemeTableList>& rows);

}  // namespace connector
