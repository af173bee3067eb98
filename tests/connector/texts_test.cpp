// The texts the connector builds without a server: DSNs, query texts, statements, column
// classes, catalogue folding and the translation of server errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "connector/aggregate.h"
#include "connector/catalogue.h"
#include "connector/parse_error.h"
#include "connector/plugin_service.h"
#include "connector/statements.h"
#include "core/context.h"
#include "core/descriptors.h"
#include "http/service_error.h"
#include "sql/server_error.h"
#include "sqlbuild/dialect.h"

namespace {

using plugin::ColumnType;
using plugin::FieldValue;

// Fields given as name/value pairs.
plugin_service::Fields F(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Pairs go in as given, with order and duplicates kept, which the DSN case with two `host`
  // entries depends on to show which one is taken.
  std::vector<FieldValue> fields;
  for (const auto& [name, value] : pairs) fields.push_back(FieldValue{name, value, std::nullopt});
  return fields;
}

// Fixture for the tests that call `service` or build SQL text. Registering the dialect is shared
// by the whole suite, while googletest builds a new fixture object, and so a new `service`, for
// each test; nothing a test does to it reaches the next one.
class ConnectorTexts : public ::testing::Test {
 protected:
  // Runs once, before the first test of this suite. The plain TEST cases further down belong to
  // other suites, so a test moved there can't count on the dialect being registered.
  static void SetUpTestSuite() { sqlbuild::RegisterDialect("vertica"); }
  plugin_service::pluginService service;
};

TEST_F(ConnectorTexts, DsnEscapesAndBracketsAndTrims) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string dsn;
  };
  // Login, password and database are trimmed and then escaped; in the other order an outer blank
  // would already have become "+". In "a b@c" the blank becomes "+" and "@" becomes "%40", while
  // "~._-" pass through. "ü" is the two UTF-8 bytes C3 BC, hence "%C3%BC". The no-break space
  // before "p" shows that trimming covers more than ASCII blanks. Brackets are put around a host
  // such as "::1" so that its colons can't be read as the port separator.
  const std::vector<Case> cases = {
      {"plain, empty password",
       {{"host", "10.0.0.1"}, {"port", "5433"}, {"database", "db"}, {"login", "dbadmin"}},
       "vertica://dbadmin:@10.0.0.1:5433/db"},
      {"query-component escaping of login, password, database",
       {{"host", "h"}, {"port", "1"}, {"database", "my db/x"}, {"login", "a b@c"},
        {"password", "p:w/d%+&=?#~._-"}},
       "vertica://a+b%40c:p%3Aw%2Fd%25%2B%26%3D%3F%23~._-@h:1/my+db%2Fx"},
      {"non-ASCII bytes as upper-case hex", {{"login", "ü"}}, "vertica://%C3%BC:@:/"},
      {"IPv6 host in brackets", {{"host", "::1"}, {"port", "5433"}}, "vertica://:@[::1]:5433/"},
      {"trimmed host, port, login, password, database",
       {{"host", "  db.local \t"}, {"port", " 5433\n"}, {"login", " u "}, {"password", "\u00a0p "},
        {"database", " d "}},
       "vertica://u:p@db.local:5433/d"},
      {"host and port are not escaped", {{"host", "a b"}, {"port", "x/y"}}, "vertica://:@a b:x/y/"},
      {"first occurrence wins", {{"host", "first"}, {"host", "second"}}, "vertica://:@first:/"},
      {"names match with their letter case only", {{"Host", "x"}, {"LOGIN", "y"}},
       "vertica://:@:/"},
      {"no fields", {}, "vertica://:@:/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.GetDSN(F(c.fields)), c.dsn) << c.what;
  }
  // An absent field list must give the same DSN as an empty one.
  EXPECT_EQ(service.GetDSN(std::nullopt), "vertica://:@:/");
}

// A non-empty `sql` wins over `table`; with an empty `sql` the table path is turned into a SELECT.
// With neither, the result is an empty text, not an error.
TEST_F(ConnectorTexts, PrepareSqlTrimsAndQuotesTablePaths) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string query;
  };
  // Outer blanks go first, then the trailing semicolons, and the text is not trimmed again: "
  // select 1 ;; " ends as "select 1 " with its last blank. A semicolon inside the statement stays.
  // A table path is split at its dots and each part quoted, with inner quotes doubled and empty
  // parts dropped, so "s..t" becomes "s"."t". Four parts are too many for database, schema and
  // table, so "a.b.c.d" is quoted whole as one name.
  const std::vector<Case> cases = {
      {{{"sql", "  select 1 ;; "}}, "select 1 "},
      {{{"sql", "select 1;;"}}, "select 1"},
      {{{"sql", "select ';' as x; "}}, "select ';' as x"},
      {{{"sql", " ;; "}}, ""},
      {{{"sql", ""}, {"table", "s.t"}}, R"(SELECT * FROM "s"."t")"},
      {{{"table", "public.sales"}}, R"(SELECT * FROM "public"."sales")"},
      {{{"table", "db.s.t"}}, R"(SELECT * FROM "db"."s"."t")"},
      {{{"table", "a.b.c.d"}}, R"(SELECT * FROM "a.b.c.d")"},
      {{{"table", "t"}}, R"(SELECT * FROM "t")"},
      {{{"table", R"(we"ird.x"; DROP TABLE t; --)"}},
       R"(SELECT * FROM "we""ird"."x""; DROP TABLE t; --")"},
      {{{"table", ".t"}}, R"(SELECT * FROM "t")"},
      {{{"table", "s..t"}}, R"(SELECT * FROM "s"."t")"},
      {{{"table", ".."}}, ""},
      {{{"table", "."}}, ""},
      {{{"sql", "select 2"}, {"table", "ignored"}}, "select 2"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Serves as the failure label; the check is needed because front() on an empty vector is
    // undefined.
    std::string given = c.fields.empty() ? "" : c.fields.front().second;
    EXPECT_EQ(service.PrepareSql(F(c.fields)), c.query) << given;
  }
}

TEST_F(ConnectorTexts, StatementsAroundAQuery) {
  EXPECT_EQ(service.Subquery("select 1"), "(select 1) t ");
  // The condition that can't hold makes the server describe the columns without returning rows.
  // The two blanks before WHERE are one from the end of the subquery text and one from the clause.
  EXPECT_EQ(connector::ColumnProbeStatement("select 1 as a, 'x' as b"),
            "SELECT * FROM (select 1 as a, 'x' as b) t  WHERE 1 = 0");
  // A "?" in the user's query passes through unchanged, so its arguments must still be bound when
  // counting.
  EXPECT_EQ(connector::CountStatement("select ? from t").value(),
            "SELECT COUNT(*) FROM (select ? from t) t ");

  struct Page {
    std::string orderBy;
    int sortOrder;
    std::int64_t limit, offset;
    std::string text;
  };
  // A limit of zero or less drops the whole paging clause, offset included: limit 0 with offset 20
  // pages nothing. Sort order 2 means descending; 0, 1 and 3 all give ascending. The sort column
  // is quoted as a single name, so "a.b" stays one identifier here, unlike a table path, which is
  // split at the dot.
  const std::vector<Page> pages = {
      {"", 0, 10, 20, "select * from (q) t  OFFSET 20 LIMIT 10 "},
      {"", 0, 0, 20, "select * from (q) t  "},
      {"", 0, -1, 5, "select * from (q) t  "},
      {"c", 0, 0, 0, R"(select * from (q) t  order by "c" asc )"},
      {"c", 1, 0, 0, R"(select * from (q) t  order by "c" asc )"},
      {"c", 3, 0, 0, R"(select * from (q) t  order by "c" asc )"},
      {"c", 2, 5, 0, R"(select * from (q) t  order by "c" desc OFFSET 0 LIMIT 5 )"},
      {R"(a" desc; drop table x; --)", 2, 0, 0,
       R"(select * from (q) t  order by "a"" desc; drop table x; --" desc )"},
      {"a.b", 0, 0, 0, R"(select * from (q) t  order by "a.b" asc )"},
  };
  for (const Page& p : pages) {
    EXPECT_EQ(connector::PageStatement("q", p.orderBy, p.sortOrder, p.limit, p.offset), p.text);
  }
}

TEST_F(ConnectorTexts, CatalogueStatementsBindTheSearch) {
  // The flag decides whether the statement has a placeholder. The search text itself is not passed
  // in, so the caller has to bind it exactly when the flag is true.
  EXPECT_EQ(connector::CatalogueCountStatement(false),
            "SELECT count(*) FROM (SELECT table_name FROM v_catalog.tables UNION ALL SELECT "
            "table_name FROM v_catalog.views) AS t;");
  EXPECT_EQ(connector::CatalogueCountStatement(true),
            "SELECT count(*) FROM (SELECT table_name FROM v_catalog.tables UNION ALL SELECT "
            "table_name FROM v_catalog.views) AS t WHERE t.table_name ILIKE ?;");
  // The offset comes before the limit here, the reverse of `PageStatement`; swapping them would
  // still compile.
  std::string page = connector::CataloguePageStatement(false, 10, 20);
  EXPECT_EQ(page.find('?'), std::string::npos);
  EXPECT_EQ(page.find("WHERE"), std::string::npos);
  // The page is cut inside the derived table, before the join, so the limit counts the inner rows
  // and not the joined column rows.
  EXPECT_NE(page.find("OFFSET 10 LIMIT 20\n) t ON"), std::string::npos);
  std::string filtered = connector::CataloguePageStatement(true, 0, 5);
  // The filter also sits inside the derived table, ahead of its ORDER BY, so paging applies to the
  // matching names.
  EXPECT_NE(filtered.find("WHERE n.table_name ILIKE ?\n      ORDER BY n.table_schema"),
            std::string::npos);
  // The outer query sorts again because the order of a subquery does not carry through a join.
  EXPECT_TRUE(filtered.ends_with("ORDER BY f.table_schema, f.table_name, f.column_name, vct.pg_name;"));

  // An empty search gives an empty pattern rather than "%%".
  EXPECT_EQ(connector::CatalogueSearchPattern(""), "");
  EXPECT_EQ(connector::CatalogueSearchPattern("SaLeS"), "%sales%");
  // The quote is not doubled, since the pattern is bound and not pasted into the statement. "_"
  // and "%" from the search are passed on as they are, so ILIKE reads them as wildcards.
  EXPECT_EQ(connector::CatalogueSearchPattern("it's_%"), "%it's_%%");
}

// The search is bound in Unicode lower case, character by character; what is not UTF-8 stays.
TEST_F(ConnectorTexts, CatalogueSearchIsLowerCasedAsUnicode) {
  struct Case {
    std::string search, pattern;
  };
  const std::vector<Case> cases = {
      {"ÄPF", "%äpf%"},
      {"Ärger_ÖL%ÜBER", "%ärger_öl%über%"},
      {"ΣΟΦΊΑ", "%σοφία%"},            // Greek, one lower case per character
      {"МОСКВА", "%москва%"},          // Cyrillic
      {"ẞTRASSE", "%ßtrasse%"},        // capital sharp s
      {"İSTANBUL", "%istanbul%"},      // dotted capital I: the simple mapping, one for one
      {"東京 Tower", "%東京 tower%"},  // no case: as it is
      {"already lower", "%already lower%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connector::CatalogueSearchPattern(c.search), c.pattern) << c.search;
  }
  // Outside the basic plane: DESERET CAPITAL LONG I (U+10400) -> U+10428. (Pieces joined
  // with +, so that no hex escape runs into the letter after it.)
  const std::string deseret = "\xF0\x90\x90\x80", deseretLower = "\xF0\x90\x90\xA8";
  EXPECT_EQ(connector::CatalogueSearchPattern(deseret + "A"), "%" + deseretLower + "a%");
  // Bytes that are not UTF-8 (a stray continuation byte, a cut sequence, Latin-1 text) are
  // kept as they are; the letters around them are still lower-cased.
  const std::string stray = "\x80";
  EXPECT_EQ(connector::CatalogueSearchPattern("A" + stray + "B"), "%a" + stray + "b%");
  // C3 opens a two-byte sequence, but the text ends there; the decoder must not read past the end.
  EXPECT_EQ(connector::CatalogueSearchPattern("X\xC3"), "%x\xC3%");
  // C4 announces a continuation byte and "P" is not one. Just the C4 is kept as a stray byte, and
  // "P" is decoded afresh and lower-cased.
  EXPECT_EQ(connector::CatalogueSearchPattern("\xC4PF"), "%\xC4pf%");
}

TEST_F(ConnectorTexts, BaseTypesAndExcludedTypesAreExactNames) {
  struct Case {
    std::string name;
    ColumnType base;
    bool excluded;
  };
  // Both lookups compare the whole name, letter case and blanks included: "TIMESTAMPTZ" is a date
  // but "timestamptz" a string, and "geometry" is excluded but "GEOMETRY" is not. An unknown name
  // falls back to string. Excluded types report string too, so the base type alone doesn't tell
  // that a column is to be left out.
  const std::vector<Case> cases = {
      {"INT", ColumnType::ColumnTypeNumber, false},
      {"FLOAT", ColumnType::ColumnTypeNumber, false},
      {"NUMERIC", ColumnType::ColumnTypeNumber, false},
      {"INTERVAL", ColumnType::ColumnTypeNumber, false},
      {"INT8", ColumnType::ColumnTypeNumber, false},
      {"FLOAT8", ColumnType::ColumnTypeNumber, false},
      {"DATE", ColumnType::ColumnTypeDate, false},
      {"TIME", ColumnType::ColumnTypeDate, false},
      {"TIMETZ", ColumnType::ColumnTypeDate, false},
      {"TIMESTAMP", ColumnType::ColumnTypeDate, false},
      {"TIMESTAMPTZ", ColumnType::ColumnTypeDate, false},
      {"BOOL", ColumnType::ColumnTypeBoolean, false},
      {"timestamptz", ColumnType::ColumnTypeString, false},
      {"INTERVAL DAY TO SECOND", ColumnType::ColumnTypeString, false},
      {" INT", ColumnType::ColumnTypeString, false},
      {"VARCHAR", ColumnType::ColumnTypeString, false},
      {"BINARY", ColumnType::ColumnTypeString, true},
      {"VARBINARY", ColumnType::ColumnTypeString, true},
      {"LONG VARBINARY", ColumnType::ColumnTypeString, true},
      {"geometry", ColumnType::ColumnTypeString, true},
      {"geography", ColumnType::ColumnTypeString, true},
      {"GEOMETRY", ColumnType::ColumnTypeString, false},
      {"binary", ColumnType::ColumnTypeString, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.DetectBaseType(c.name), c.base) << c.name;
    EXPECT_EQ(service.ExcludeType(c.name), c.excluded) << c.name;
  }
}

TEST(ConnectorCatalogue, RowsFoldIntoTablesInOrderOfFirstAppearance) {
  // Each row is schema, table, column, type. The third row returns to "t1" after "t2" has begun,
  // so folding has to find the earlier table and not just compare with the previous row: five rows
  // make four tables.
  auto tables = connector::CustomSchemeToTable({{"s", "t1", "a", "int"},
                                                {"s", "t2", "b", "varchar"},
                                                {"s", "t1", "c", "date"},
                                                {"a.b", "c", "x", "int"},
                                                {"a", "b.c", "y", "int"}});
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables[0].Name, "t1");
  EXPECT_EQ(tables[0].Scheme, "s");
  // Asserted rather than expected, because the lines below index into the columns.
  ASSERT_EQ(tables[0].Columns->size(), 2u);
  EXPECT_EQ((*tables[0].Columns)[0].Name, "a");
  EXPECT_EQ((*tables[0].Columns)[1].Name, "c");
  EXPECT_EQ((*tables[0].Columns)[1].Type, "date");
  // The catalogue's "date" is lower case and the type names match exactly, so the base type is
  // string and not date.
  EXPECT_EQ((*tables[0].Columns)[1].BaseType, ColumnType::ColumnTypeString);
  EXPECT_EQ(tables[1].Name, "t2");
  // Schema and name are one key together, not joined by a dot into one text.
  EXPECT_EQ(tables[2].Scheme, "a.b");
  EXPECT_EQ(tables[3].Scheme, "a");
  EXPECT_TRUE(connector::CustomSchemeToTable({}).empty());
}

// The SQLSTATE is the same for every code, so differing answers in the tests can come from the
// error code alone.
core::Error ServerRejection(std::string code, std::string message) {
  sql::ServerError record;
  record.Severity = "ERROR";
  record.ErrorCode = std::move(code);
  record.SQLState = "42V01";
  record.Message = std::move(message);
  return sql::MakeServerError(std::move(record));
}

TEST(ConnectorParseError, ServerErrorsBecomeTheirAnswers) {
  struct Case {
    std::string code;
    std::string type, title, message;
    std::string errors;  // JSON, "" for none
    bool withSource;
  };
  // Codes 4566 and 4856 get a message prefix and a structured `Errors` text, and no source error.
  // Any other code gives a plain bad request with the server's message and the source kept.
  // "45660" shows that the code is compared whole and not by its beginning.
  const std::vector<Case> cases = {
      {"4566", "validation error", "Validation request error", "relation not exist: M",
       R"({"relation":{"key":"exists","condition":""}})", false},
      {"4856", "validation error", "Validation request error", "syntax error: M",
       R"({"query":{"key":"syntax error","condition":""}})", false},
      {"3117", "bad request", "Bad request", "M", "", true},
      {"45660", "bad request", "Bad request", "M", "", true},
      {"", "bad request", "Bad request", "M", "", true},
  };
  for (const Case& c : cases) {
    // The extra layer makes the translation search through the wrapping for the server's record.
    core::Error wrapped = core::Error::Wrap(ServerRejection(c.code, "M"), "driver query failed");
    core::Error got = connector::parseError(wrapped);
    const http::ServiceError* se = got.Payload() ? http::FindServiceError(got) : nullptr;
    ASSERT_NE(se, nullptr) << c.code;
    EXPECT_EQ(se->Type, c.type) << c.code;
    EXPECT_EQ(se->Title, c.title);
    EXPECT_EQ(se->Message, c.message);
    EXPECT_EQ(se->HttpCode, 400);
    EXPECT_EQ(se->Errors.text, c.errors);
    EXPECT_EQ(static_cast<bool>(se->SourceError), c.withSource);
    if (c.withSource) {
      // The source reads severity, code, state, message, for instance "ERROR 3117: [42V01] M".
      EXPECT_EQ(se->SourceError.Text(), "ERROR " + c.code + ": [42V01] M");
    }
    EXPECT_EQ(got.Text().find("driver query failed"), std::string::npos)
        << "the wrapping around the server's error is dropped";
    // Translating again changes nothing, also when wrapped once more.
    core::Error again = core::Error::Wrap(got, "outer failed");
    // The result is compared with the outer wrapper, not with `got`: an error that already holds
    // an answer comes back with its wrapping intact.
    EXPECT_TRUE(connector::parseError(again).Is(again));
  }
}

// A shortage of descriptors met anywhere under a statement or a temporary file is the
// service's, not the request's: 503 through either translation, the system's words kept, and
// an answer already made (a 503 or any other) is not made again.
TEST(ConnectorParseError, OutOfDescriptorsBecomes503) {
  // The errno lies one layer below the top, so each translation has to look through the wrapping
  // to find it.
  const core::Error shortage = core::Error::Wrap(
      core::SystemError("cannot create a temporary file in /tmp", EMFILE), "read spill failed");
  // The braced list needs one element type, so the three functions must keep the same signature.
  for (const auto& translate : {connector::parseError, connector::SqlErrorOf,
                                connector::UnavailableIfOutOfDescriptors}) {
    core::Error got = translate(shortage);
    const http::ServiceError* se = http::FindServiceError(got);
    ASSERT_NE(se, nullptr) << got.Text();
    EXPECT_EQ(se->HttpCode, 503);
    EXPECT_EQ(se->Type, "service unavailable");
    EXPECT_EQ(se->Title, "Service unavailable");
    // Here the wrapping is kept in the source, unlike for server errors, where it is dropped.
    EXPECT_EQ(se->SourceError.Text(),
              "read spill failed: cannot create a temporary file in /tmp: Too many open files");
    EXPECT_TRUE(translate(got).Is(got));
  }
  // ENFILE is the system-wide limit, where EMFILE is the one per process. The existing bad request
  // stays as it is even though such a shortage lies beneath it.
  const core::Error answered =
      http::BadRequestError("connect failed", core::SystemError("vertica: socket", ENFILE));
  EXPECT_TRUE(connector::UnavailableIfOutOfDescriptors(answered).Is(answered));
  // EACCES is a system error too, but no shortage, so it must not turn into a 503.
  const core::Error other = core::SystemError("vertica: socket", EACCES);
  EXPECT_TRUE(connector::UnavailableIfOutOfDescriptors(other).Is(other));
}

TEST(ConnectorParseError, OtherErrorsPassUnchanged) {
  // An empty error stays empty, so a caller can translate a result without first checking whether
  // it failed.
  EXPECT_FALSE(connector::parseError(core::Error()));
  core::Error network = core::Error::Wrap(core::Error::New("connection reset"), "read failed");
  EXPECT_TRUE(connector::parseError(network).Is(network));
  // Cancellation passes through as it is, so callers can still recognise it.
  core::Error cancelled = core::Error::Wrap(core::ContextCanceled(), "query failed");
  EXPECT_TRUE(connector::parseError(cancelled).Is(cancelled));
  // A service error whose source is a server error is already an answer.
  core::Error answered = http::BadRequestError("connect failed", ServerRejection("2248", "x"));
  EXPECT_TRUE(connector::parseError(answered).Is(answered));
}

}  // namespace
