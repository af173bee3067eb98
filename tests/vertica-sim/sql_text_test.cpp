// SQL text helpers of vertica-sim: fault comments, placeholders, command tags.
#include "sql_text.h"

#include <gtest/gtest.h>

namespace vsim {
namespace {

// Directives count only in comments that stand before the first SQL word, and the values of
// several such comments add up into one result.
TEST(SimFaultDirectives, LeadingCommentsOnly) {
  auto both = ParseFaultDirectives("  /*sim:drop_after=5*/ /* sim:row_delay_ms=20 */ SELECT 1");
  ASSERT_TRUE(both.drop_after);
  EXPECT_EQ(*both.drop_after, 5);
  EXPECT_EQ(both.row_delay_ms, 20);

  // One comment may hold several settings separated by commas. A drop_after of 0 still counts as
  // set, so the test asserts presence before it compares the value.
  auto combined = ParseFaultDirectives("/*sim:drop_after=0,row_delay_ms=7*/SELECT 1");
  ASSERT_TRUE(combined.drop_after);
  EXPECT_EQ(*combined.drop_after, 0);
  EXPECT_EQ(combined.row_delay_ms, 7);

  auto other_comment_first = ParseFaultDirectives("/* note */ /*sim:drop_after=2*/ SELECT 1");
  ASSERT_TRUE(other_comment_first.drop_after);

  // Each text must leave both settings at their defaults: a directive after the statement or
  // inside a literal, a negative or non-numeric value, an unknown key, and a comment that is never
  // closed.
  for (const char* none : {"SELECT 1 /*sim:drop_after=5*/", "SELECT '/*sim:drop_after=5*/'",
                           "/*sim:drop_after=-1*/ SELECT 1", "/*sim:drop_after=x*/ SELECT 1",
                           "/*sim:unknown=3*/ SELECT 1", "/*sim:drop_after=5 SELECT 1"}) {
    auto d = ParseFaultDirectives(none);
    EXPECT_FALSE(d.drop_after) << none;
    EXPECT_EQ(d.row_delay_ms, 0) << none;
  }
}

// Each bare question mark becomes $1, $2 and so on, from left to right, while quoted text and
// comments are copied unchanged and do not use up a number.
TEST(SimPlaceholders, OnlyMarkersOutsideLiteralsAndComments) {
  struct Case {
    const char* in;
    const char* out;
    int count;
  };
  // The endings matter as much as the starts. In E'\'?' the backslash keeps the literal open past
  // the second quote, so its question mark stays. A line comment ends at the newline, so the
  // marker after it becomes $2. An unterminated literal runs to the end of the text and leaves a
  // count of 0.
  const Case cases[] = {
      {"SELECT ?", "SELECT $1", 1},
      {"SELECT * FROM t WHERE a = ? AND b ILIKE ?", "SELECT * FROM t WHERE a = $1 AND b ILIKE $2",
       2},
      {"SELECT '?', ? FROM t", "SELECT '?', $1 FROM t", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT \"a?b\" FROM t WHERE x = ?", "SELECT \"a?b\" FROM t WHERE x = $1", 1},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1", 1},
      {"SELECT $$ ? $$, ?", "SELECT $$ ? $$, $1", 1},
      {"SELECT $tag$ ? $tag$, ?", "SELECT $tag$ ? $tag$, $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    PlaceholderSql p = ConvertPlaceholders(c.in);
    EXPECT_EQ(p.text, c.out) << c.in;
    EXPECT_EQ(p.count, c.count) << c.in;
  }
}

// Trailing numbers are cut, both of them in "INSERT 0 5", but a tag of several words such as
// CREATE TABLE stays whole.
TEST(SimCommandTag, DropsRowCounts) {
  EXPECT_EQ(VerticaCommandTag("INSERT 0 5"), "INSERT");
  EXPECT_EQ(VerticaCommandTag("SELECT 12"), "SELECT");
  EXPECT_EQ(VerticaCommandTag("UPDATE 0"), "UPDATE");
  EXPECT_EQ(VerticaCommandTag("CREATE TABLE"), "CREATE TABLE");
  EXPECT_EQ(VerticaCommandTag("COMMIT"), "COMMIT");
  EXPECT_EQ(VerticaCommandTag(""), "");
}

TEST(SimCommandTag, CommandCompleteIsEmptyForSelectAndInsert) {
  struct Case {
    const char* pg_tag;
    const char* sent;
  };
  const Case cases[] = {
      {"SELECT 12", ""},          {"INSERT 0 5", ""},         {"UPDATE 3", "UPDATE"},
      {"DELETE 0", "DELETE"},     {"CREATE TABLE", "CREATE TABLE"},
      {"COMMIT", "COMMIT"},       {"SET", "SET"},             {"SELECTED", "SELECTED"},
  };
  // The two helpers are chained: "UPDATE 3" is first cut to UPDATE and then sent, while "SELECT
  // 12" becomes SELECT and then an empty tag. SELECTED shows that the whole word is compared, not
  // a prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(CommandCompleteTag(VerticaCommandTag(c.pg_tag)), c.sent) << c.pg_tag;
  }
}

// The keyword comes back in upper case. Opening parentheses are skipped, a WITH query reports the
// SELECT it leads to, and text without a statement gives an empty string.
TEST(SimLeadingCommand, FirstKeywordAfterComments) {
  EXPECT_EQ(LeadingCommand("  select 1"), "SELECT");
  EXPECT_EQ(LeadingCommand("/*sim:drop_after=1*/ -- x\n insert into t values (1)"), "INSERT");
  EXPECT_EQ(LeadingCommand("WITH a AS (SELECT 1) SELECT * FROM a"), "SELECT");
  EXPECT_EQ(LeadingCommand("(SELECT 1) UNION (SELECT 2)"), "SELECT");
  EXPECT_EQ(LeadingCommand(" -- only a comment"), "");
  EXPECT_TRUE(IsRowCountCommand("DELETE"));
  EXPECT_FALSE(IsRowCountCommand("SELECT"));
}

// The text field keeps quotes and case as written. The name field lowers unquoted parts, strips
// the quotes and turns a doubled quote into one.
TEST(SimCopyTarget, TableNameAsWrittenAndAsShown) {
  struct Case {
    const char* sql;
    const char* text;  // nullptr: no table
    const char* name;
  } cases[] = {
      {"COPY no_such_tab(a) FROM STDIN", "no_such_tab", "no_such_tab"},
      {" /* c */ copy Sample.Sales FROM LOCAL 'x'", "Sample.Sales", "sample.sales"},
      {"COPY \"Odd \"\"Schema\"\"\".\"T.1\" (a) FROM STDIN", "\"Odd \"\"Schema\"\"\".\"T.1\"",
       "Odd \"Schema\".T.1"},
      {"COPY db.s.t$1 FROM STDIN", "db.s.t$1", "db.s.t$1"},
      {"COPY (SELECT 1) TO STDOUT", nullptr, nullptr},
      {"COPY \"unterminated FROM STDIN", nullptr, nullptr},
      {"COPY \"\" FROM STDIN", nullptr, nullptr},
      {"COPY 1abc FROM STDIN", nullptr, nullptr},
      {"SELECT * FROM t", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseCopyTarget(c.sql);
    // Rows without a table stop here, because the comparisons below need non-null strings.
    if (c.text == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.sql;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.sql;
    EXPECT_EQ(got->text, c.text) << c.sql;
    EXPECT_EQ(got->name, c.name) << c.sql;
  }
}

// The length runs from the start of the text, leading comments included, through the semicolon
// that ends the SET: 29 characters and the semicolon give 30 in the first row. Semicolons inside
// literals and comments do not end it. The result is 0 when only blanks or comments follow, or
// when another statement leads.
TEST(SimTimeZoneSet, LeadingStatementWithMoreAfterIt) {
  struct Case {
    std::string sql;
    size_t length;
  } cases[] = {
      {"SET TIME ZONE 'Europe/Berlin'; SELECT 1", 30},
      {"/* c */ set timezone to 'a;b'; SELECT 1", 30},
      {"SET SESSION TIME ZONE 'x''y;'; -- c\n SELECT 1", 30},
      {"SET TIMEZONE = 'UTC' /* ; */ ; SELECT 1", 30},
      {"SET TIME ZONE 'Europe/Berlin';", 0},
      {"SET TIME ZONE 'Europe/Berlin'; -- nothing more", 0},
      {"SET TIME ZONE 'Europe/Berlin'", 0},
      {"SET search_path = x; SELECT 1", 0},
      {"SELECT 1; SET TIME ZONE 'UTC'", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingTimeZoneSetLength(c.sql), c.length) << c.sql;
}

// Case, a leading comment and one closing semicolon do not matter, but the SESSION word, a value
// of on or off, and the absence of a second statement do.
TEST(SimSetAutocommit, VerticaSessionStatementOnly) {
  EXPECT_EQ(ParseSetAutocommit("SET SESSION AUTOCOMMIT TO ON"), true);
  EXPECT_EQ(ParseSetAutocommit("  set session autocommit to off;"), false);
  EXPECT_EQ(ParseSetAutocommit("/* x */ SET SESSION AUTOCOMMIT = off ; "), false);
  for (const char* other : {"SET SESSION AUTOCOMMIT TO maybe", "SET AUTOCOMMIT TO ON",
                            "SET SESSION AUTOCOMMIT TO ON; SELECT 1", "SET TIMEZONE TO 'UTC'",
                            "SELECT 'SET SESSION AUTOCOMMIT TO ON'", ""}) {
    EXPECT_FALSE(ParseSetAutocommit(other)) << other;
  }
  EXPECT_TRUE(IsTransactionControl("COMMIT"));
  EXPECT_TRUE(IsTransactionControl("ROLLBACK"));
  EXPECT_FALSE(IsTransactionControl("SELECT"));
}

// The check works on the word LeadingCommand finds, so comments and lower case are already dealt
// with. An empty text yields an empty word, which must not count either.
TEST(SimSelfCommitting, DdlWordsOnly) {
  for (const char* ddl : {"CREATE TABLE t (a int)", "  alter table t add column b int",
                          "/* x */ DROP TABLE t", "TRUNCATE t"}) {
    EXPECT_TRUE(IsSelfCommittingCommand(LeadingCommand(ddl))) << ddl;
  }
  for (const char* other : {"SELECT 1", "INSERT INTO t VALUES (1)", "COMMIT", "SET x TO 1",
                            "WITH d AS (DELETE FROM t RETURNING *) SELECT 1", ""}) {
    EXPECT_FALSE(IsSelfCommittingCommand(LeadingCommand(other))) << other;
  }
}

}  // namespace
}  // namespace vsim
