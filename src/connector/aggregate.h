#pragma once
// The aggregate operations of the Vertica use case (rows, count and columns of a rule group;
// the operations themselves are members of plugin_use_case::useCase, defined in
// aggregate.cpp) and the pieces they are made of. A rule group is compiled by sqlbuild into
// one statement with every name and value quoted by the "vertica" dialect; nothing from the
// request reaches the server any other way.
#include <array>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "plugin/model.h"
#include "plugin/rows.h"
#include "sql/pool.h"
#include "sql/value.h"

namespace connector {

// The functions a rule's select items may name, in the order the platform lists them.
inline constexpr std::array<std::string_view, 10> kAggregateFunctions = {
    "SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "COUNT_DISTINCT", "DISTINCT", "MEDIAN"};

// When `err` carries the server's error record (anywhere along its wraps), the "sql error"
// service error (422) whose message is "<severity> <code>: [<SQL state>] <message>", with
// `err` as its source; otherwise `err` itself.
core::Error SqlErrorOf(const core::Error& err);

// A value as the driver delivered it, in the row map of an aggregate: binary data as its
// standard Base64 text, a date-time with its own offset, everything else as it is.
plugin::RowValue AggregateRowValue(sql::Value value);

// Every row of `rows`, in the order they come, appended to `out` (a list of plain rows) as the
// map from column name to value that AggregateRowValue gives, written straight into its JSON
// text: keys in byte order, no map built. `out` stays null when no row comes. A result with
// rows whose columns share a name fails: one of the values would be lost. Once a value makes
// the list unwritable (out.Failed()) the rest is still read, so that a failure of the result
// itself is still the one returned, but no longer written. A list that cannot move to its
// temporary file (see DataType::SpillPast) fails.
core::Error ReadAggregateRows(sql::Rows& rows, plugin::DataType& out);

}  // namespace connector
