#include "connector/statements.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

#include "connector/text.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/expr.h"
#include "sqlbuild/select.h"

namespace connector {

namespace {

const sqlbuild::DialectOptions& Quoting() { return sqlbuild::FindDialect(kDialect)->options; }

void AppendName(std::string& out, std::string_view name) {
  sqlbuild::AppendQuotedIdentifier(out, name, Quoting());
}

// Splits at the dots and quotes the parts: "s.t" gives two quoted names, "s." just the first,
// "a.b.c.d" one name with its dots inside. A path such as "." leaves nothing, and PrepareSqlText
// then returns an empty query.
std::string QuotedTablePath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    std::size_t dot = path.find('.', from);
    parts.push_back(path.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // A schema-qualified name has two or three parts; anything else is one name as it stands.
  if (parts.size() < 2 || parts.size() > 3) parts.assign(1, path);
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('.');
    AppendName(out, part);
  }
  return out;
}

}  // namespace

std::string PrepareSqlText(std::string_view sql, std::string_view table) {
  // A non-empty sql decides the outcome even when nothing is left of it: " ; " ends as an empty
  // text and the table is not tried. Blanks before the semicolons stay, so "select 1 ;" becomes
  // "select 1 ".
  if (!sql.empty()) {
    std::string_view q = TrimSpace(sql);
    while (!q.empty() && q.back() == ';') q.remove_suffix(1);
    return std::string(q);
  }
  if (!table.empty()) {
    std::string path = QuotedTablePath(table);
    if (path.empty()) return {};
    return "SELECT * FROM " + path;
  }
  return {};
}

std::string Subquery(std::string_view q) {
  std::string out;
  // The 5 is the opening parenthesis plus the four characters of the closing text.
  out.reserve(q.size() + 5);
  out += '(';
  out += q;
  out += ") t ";
  return out;
}

std::string ColumnProbeStatement(std::string_view q) {
  return "SELECT * FROM " + Subquery(q) + " WHERE 1 = 0";
}

std::string PageStatement(std::string_view q, std::string_view orderBy, int sortOrder,
                          std::int64_t limit, std::int64_t offset) {
  std::string out = "select * from " + Subquery(q) + " ";
  if (!orderBy.empty()) {
    out += "order by ";
    AppendName(out, orderBy);
    out += sortOrder == 2 ? " desc " : " asc ";
  }
  // Without a positive limit the offset is dropped too: limit 0 with offset 20 starts at the first
  // row.
  if (limit > 0) {
    out += "OFFSET " + std::to_string(offset) + " LIMIT " + std::to_string(limit) + " ";
  }
  return out;
}

core::Result<std::string> CountStatement(std::string_view q) {
  sqlbuild::SelectStatement count(sqlbuild::FindDialect(kDialect));
  count.AddSelect(sqlbuild::Raw("COUNT(*)"));
  count.AddFrom(sqlbuild::Raw(Subquery(q)));
  return count.ToSQL();
}

std::string CatalogueCountStatement(bool withPattern) {
  std::string out =
      "SELECT count(*) FROM (SELECT table_name FROM v_catalog.tables UNION ALL SELECT "
      "table_name FROM v_catalog.views) AS t";
  if (withPattern) out += " WHERE t.table_name ILIKE ?";
  out += ";";
  return out;
}

// The page is cut in the inner query, over tables and views rather than over column rows, so limit
// 10 yields up to ten tables with their columns. The outer ORDER BY is needed as well, because a
// join does not keep the inner order.
std::string CataloguePageStatement(bool withPattern, std::int64_t offset, std::int64_t limit) {
  std::string out =
      "SELECT f.table_schema, f.table_name, f.column_name, vct.pg_name as data_type\n"
      "FROM (SELECT table_schema, table_name, column_name, data_type_id FROM v_catalog.columns\n"
      "      UNION ALL\n"
      "      SELECT table_schema, table_name, column_name, data_type_id FROM "
      "v_catalog.view_columns) f\n"
      "JOIN (SELECT n.table_schema, n.table_name\n"
      "      FROM (SELECT table_schema, table_name FROM v_catalog.tables\n"
      "            UNION ALL\n"
      "            SELECT table_schema, table_name FROM v_catalog.views) n\n";
  if (withPattern) out += "      WHERE n.table_name ILIKE ?\n";
  out += "      ORDER BY n.table_schema, n.table_name\n";
  out += "      OFFSET " + std::to_string(offset) + " LIMIT " + std::to_string(limit) + "\n";
  out +=
      ") t ON t.table_schema = f.table_schema AND t.table_name = f.table_name\n"
      "JOIN v_catalog.types vct on f.data_type_id = vct.type_id\n"
      "ORDER BY f.table_schema, f.table_name, f.column_name, vct.pg_name;";
  return out;
}

std::string CatalogueSearchPattern(std::string_view search) {
  if (search.empty()) return {};
  std::string pattern = "%";
  pattern.reserve(search.size() + 2);
  // Each character to its Unicode lower case (one character for one: the pattern's "_" keeps
  // standing for one character). Bytes that are not UTF-8 pass as they are, so that nothing of
  // the text is lost. (A search text is far below 2 GiB: request bodies are limited to 64 MiB.)
  const auto* text = reinterpret_cast<const std::uint8_t*>(search.data());
  const auto length = static_cast<std::int32_t>(search.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(text, at, length, c);
    if (c < 0) {
      pattern.append(search.data() + start, static_cast<std::size_t>(at - start));
      continue;
    }
    std::uint8_t lower[U8_MAX_LENGTH];
    std::int32_t size = 0;
    U8_APPEND_UNSAFE(lower, size, u_tolower(c));
    pattern.append(reinterpret_cast<const char*>(lower), static_cast<std::size_t>(size));
  }
  pattern += '%';
  return pattern;
}

}  // namespace connector
