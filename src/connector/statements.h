#pragma once
// The SQL texts the connector sends. Names go through the "vertica" dialect's identifier
// quoting and the statement around a user's query through the SQL builder, so that no text
// here quotes anything by hand. Search texts are never part of a statement: they are bound.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace connector {

// The dialect the connector renders with.
inline constexpr std::string_view kDialect = "vertica";

// The query of the "sql" field: trimmed, every trailing ";" removed (the text before them is
// left as it is). Empty `sql`: "SELECT * FROM " and the quoted path of `table` ("s.t" ->
// "s"."t"; one part, or more than three, is one name; empty parts are skipped). "" when
// neither gives a query.
std::string PrepareSqlText(std::string_view sql, std::string_view table);

// "(" q ") t ", to be put after FROM.
std::string Subquery(std::string_view q);

// SELECT * FROM (q) t  WHERE 1 = 0: the query's columns without any of its rows.
std::string ColumnProbeStatement(std::string_view q);

// One page of q: select * from (q) t  [order by "c" asc|desc ][OFFSET o LIMIT l ]. Paging
// only with `limit` > 0; descending only for sort order 2.
std::string PageStatement(std::string_view q, std::string_view orderBy, int sortOrder,
                          std::int64_t limit, std::int64_t offset);

// SELECT COUNT(*) FROM (q) t : every row of q, whatever the page.
core::Result<std::string> CountStatement(std::string_view q);

// The catalogue of tables and views: how many match, and the columns of one page of them.
// With `withPattern` both carry one "?" for the ILIKE pattern of CatalogueSearchPattern.
std::string CatalogueCountStatement(bool withPattern);
std::string CataloguePageStatement(bool withPattern, std::int64_t offset, std::int64_t limit);
// "%" + search in Unicode lower case + "%" ("ÄPF" -> "%äpf%"); "" (no filter) for an empty
// search. "%" and "_" inside keep their LIKE meaning; bytes that are not UTF-8 are kept.
std::string CatalogueSearchPattern(std::string_view search);

}  // namespace connector
