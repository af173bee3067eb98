// Names and values from a rule group never leave their quotes: whatever they hold, the
// statement keeps the shape it has for harmless input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sqlbuild/aggregate.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::builder {
namespace {

struct Tokens {
  std::string skeleton;                  // the SQL with every quoted token replaced by I or S
  std::vector<std::string> identifiers;  // unquoted contents
  std::vector<std::string> texts;
  bool unterminated = false;
};

// Reads SQL the way the server's lexer does for double-quoted identifiers and standard
// single-quoted strings (a doubled quote stands for one; backslashes are plain characters).
Tokens Tokenize(const std::string& sql) {
  Tokens t;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c != '"' && c != '\'') {
      t.skeleton += c;
      continue;
    }
    std::string content;
    bool closed = false;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] == c) {
        if (i + 1 < sql.size() && sql[i + 1] == c) {
          content += c;
          ++i;
          continue;
        }
        closed = true;
        break;
      }
      content += sql[i];
    }
    if (!closed) t.unterminated = true;
    t.skeleton += c == '"' ? 'I' : 'S';
    (c == '"' ? t.identifiers : t.texts).push_back(content);
  }
  return t;
}

// A rule group that puts `s` into every place that takes a name or a value from input,
// except the raw query texts, which are SQL by design.
std::string RuleGroupWith(const std::string& s) {
  nlohmann::json filter_list = nlohmann::json::array({
      {{"table_name", s}, {"name", s}, {"action", "EQ"}, {"value", s}, {"logical", "or"}},
      {{"table_name", s}, {"name", s}, {"action", "IN"}, {"value", {s, s, nullptr}}},
      {{"table_name", s}, {"name", s}, {"action", "NEQ"}, {"value", s}},
      {{"name", s}, {"action", "LIKE_I"}, {"value", s}},
      {{"name", s}, {"action", "NSTART_LIKE"}, {"value", {s}}},
      {{"name", s}, {"action", "RANGE"}, {"value", {s, s}}},
      {{"child", {{{"name", s}, {"action", "NIN"}, {"value", {s}}}}}},
  });
  nlohmann::json rules = nlohmann::json::array({
      {{"table_name", {s, s}},
       {"alias", s},
       {"with", {{{"alias", s}, {"table_name", s}}}},
       {"column",
        {{{"name", s}, {"as", s}, {"fun", s}},
         {{"name", s}, {"fun", "COUNT_DISTINCT"}},
         {{"name", s}, {"fun", "MEDIAN"}}}},
       {"group", {s}},
       {"filter", filter_list},
       {"sort", {{{"name", s}, {"direction", 1}}}}},
      {{"table_name", {s}},
       {"alias", s},
       {"join_type", s},
       {"foreign_key", {s}},
       {"join_table", {s, s}},
       {"join_column", {s}},
       {"column", {{{"name", s}}}},
       {"select", {s}}},
  });
  return rules.dump();
}

std::vector<std::string> Render(const std::string& s) {
  auto wire = types::DecodeRuleGroup(std::string_view(RuleGroupWith(s)));
  EXPECT_TRUE(wire.has_value());
  if (!wire) return {};
  auto rules = common::ReqRuleGroupToRuleGroup(*wire);
  std::vector<std::string> out;
  for (const SelectStatement& q :
       {BuildAggregate("vertica", rules), BuildAggregateCount("vertica", rules)}) {
    auto sql = q.ToSQL();
    EXPECT_TRUE(sql.has_value()) << sql.error().Text();
    out.push_back(sql.value_or(""));
  }
  return out;
}

TEST(InjectionTest, HostileNamesAndValuesStayInsideTheirQuotes) {
  // Harmless but not a plain word, so that function and CTE names are quoted in both runs.
  const std::string harmless = "plain text";
  const std::vector<std::string> hostile = {
      R"(x"; DROP TABLE users; --)",
      R"(x'; DROP TABLE users; --)",
      R"(it's "quoted")",
      R"(back\slash\)",
      R"(\'; SELECT 1; --)",
      R"(\"; SELECT 1; --)",
      "comment /* open",
      "close */ x",
      "-- line comment",
      "new\nline; DELETE FROM t\r\n",
      R"('' OR 1=1 --)",
      R"("" OR ""="")",
      "semi;colon",
      "question ? mark ?",
      "$$ dollar $$",
      "tab\there",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80",
  };
  const std::vector<std::string> baseline = Render(harmless);
  ASSERT_EQ(baseline.size(), 2u);
  for (const std::string& s : hostile) {
    std::vector<std::string> sql = Render(s);
    ASSERT_EQ(sql.size(), 2u) << s;
    for (std::size_t i = 0; i < sql.size(); ++i) {
      Tokens got = Tokenize(sql[i]);
      Tokens want = Tokenize(baseline[i]);
      EXPECT_FALSE(got.unterminated) << sql[i];
      EXPECT_EQ(got.skeleton, want.skeleton) << sql[i];
      // Every quoted token reads back to the input (or a "%"-wrapped pattern of it).
      EXPECT_EQ(got.identifiers.size(), want.identifiers.size());
      for (const std::string& id : got.identifiers) {
        if (id == "t1") continue;  // the derived table's own alias
        EXPECT_EQ(id, s) << sql[i];
      }
      for (const std::string& text : got.texts) {
        EXPECT_NE(text.find(s), std::string::npos) << sql[i];
      }
    }
  }
}

TEST(InjectionTest, QuotingIsExactForIdentifiersAndTexts) {
  auto rules = [](const std::string& name, const std::string& value) {
    nlohmann::json group = nlohmann::json::array(
        {{{"table_name", {"t"}},
          {"filter",
           {{{"table_name", "t"}, {"name", name}, {"action", "EQ"}, {"value", value}}}}}});
    auto wire = types::DecodeRuleGroup(std::string_view(group.dump()));
    return common::ReqRuleGroupToRuleGroup(*wire);
  };
  struct Case {
    std::string name, value, want;
  };
  const std::vector<Case> cases = {
      {R"(a"b)", "O'Brien",
       R"(SELECT * FROM (SELECT * FROM "t" WHERE ("t"."a""b" = 'O''Brien')) AS "t1")"},
      {R"(a\)", R"(b\)", R"(SELECT * FROM (SELECT * FROM "t" WHERE ("t"."a\" = 'b\')) AS "t1")"},
      {"x\n--", "y\n;",
       "SELECT * FROM (SELECT * FROM \"t\" WHERE (\"t\".\"x\n--\" = 'y\n;')) AS \"t1\""},
  };
  for (const auto& c : cases) {
    auto sql = BuildAggregate("vertica", rules(c.name, c.value)).ToSQL();
    ASSERT_TRUE(sql.has_value());
    EXPECT_EQ(*sql, c.want);
  }
}

TEST(InjectionTest, QuotingHelpersDoubleEveryQuoteWhereverItStands) {
  const std::string longer_x(40, 'x');
  const std::string longer_y(40, 'y');
  struct Case {
    bool identifier;  // identifier quoting, else text quoting
    std::string in;
    std::string want;  // after the "p:" already in the output
  };
  const std::vector<Case> cases = {
      {true, "", R"(p:"")"},
      {true, R"(")", R"(p:"""")"},
      {true, R"("a)", R"(p:"""a")"},
      {true, R"(a")", R"(p:"a""")"},
      {true, R"(a""b)", R"(p:"a""""b")"},
      {true, "it's", R"(p:"it's")"},
      {true, longer_x + R"(")" + longer_y, R"(p:")" + longer_x + R"("")" + longer_y + R"(")"},
      {true, longer_x + longer_y, R"(p:")" + longer_x + longer_y + R"(")"},
      {false, "", "p:''"},
      {false, "'", "p:''''"},
      {false, "it's", "p:'it''s'"},
      {false, "''", "p:''''''"},
      {false, R"(say "hi")", R"(p:'say "hi"')"},
      {false, longer_x + "'", "p:'" + longer_x + "'''"},
  };
  const DialectOptions dialect;
  for (const auto& c : cases) {
    std::string out = "p:";  // short: long inputs make the output grow while quoting
    if (c.identifier) {
      AppendQuotedIdentifier(out, c.in, dialect);
    } else {
      AppendQuotedText(out, c.in, dialect);
    }
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace sqlbuild::builder
