// Feeds arbitrary bytes to the rule-group decoder and, when they decode, builds and renders
// the aggregate and count queries. Crashes, sanitizer reports and broken invariants are bugs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlbuild/aggregate.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace {

// Raw query texts are SQL by design and may hold any quotes; everything else is quoted by us.
bool HasRawSql(const std::vector<sqlbuild::common::Rule>& rules) {
  for (const auto& rule : rules) {
    if (!rule.from_query.empty()) return true;
    for (const auto& with : rule.with) {
      if (!with.query.empty()) return true;
    }
  }
  return false;
}

// The rule group through a document of it (a general JSON library's parse, then its text
// decoded), for comparison with reading the text directly; nullopt when the library refuses the
// text.
std::optional<core::Result<std::vector<sqlbuild::types::Rule>>> DecodeThroughDocument(
    std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return sqlbuild::types::DecodeRuleGroup(parsed);
}

// Every quoted identifier and text is closed (a doubled quote stands for one).
bool QuotesBalanced(std::string_view sql) {
  char open = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (open == 0) {
      if (c == '"' || c == '\'') open = c;
    } else if (c == open) {
      if (i + 1 < sql.size() && sql[i + 1] == open) {
        ++i;
      } else {
        open = 0;
      }
    }
  }
  return open == 0;
}

void Check(const sqlbuild::SelectStatement& statement, bool raw_sql) {
  auto sql = statement.ToSQL();
  if (!sql) {
    if (sql.error().Text().empty()) std::abort();  // a failure must say what failed
    return;
  }
  if (sql->rfind("SELECT ", 0) != 0 && sql->rfind("WITH ", 0) != 0) std::abort();
  if (!raw_sql && !QuotesBalanced(*sql)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wire = sqlbuild::types::DecodeRuleGroup(text);
  if (!wire) {
    if (wire.error().Text().empty()) std::abort();  // a failure must say what failed
    return 0;
  }
  // A text that decodes means what its document means (repeated keys and keys that differ
  // only in letter case are settled alike; -0 and 0 compare equal here).
  auto through_document = DecodeThroughDocument(text);
  if (through_document && through_document->has_value() && !(*wire == **through_document)) {
    std::abort();
  }
  auto rules = sqlbuild::common::ReqRuleGroupToRuleGroup(*wire);
  bool raw_sql = HasRawSql(rules);
  Check(sqlbuild::builder::BuildAggregate("vertica", rules), raw_sql);
  // Converting by move must build the same statement as converting by copy.
  auto moved = sqlbuild::common::ReqRuleGroupToRuleGroup(std::move(*wire));
  auto copied_sql = sqlbuild::builder::BuildAggregate("vertica", rules).ToSQL();
  auto moved_sql = sqlbuild::builder::BuildAggregate("vertica", moved).ToSQL();
  if (copied_sql.has_value() != moved_sql.has_value()) std::abort();
  if (copied_sql && *copied_sql != *moved_sql) std::abort();
  Check(sqlbuild::builder::BuildAggregateCount("vertica", rules), raw_sql);
  // The date-time membership path is only reachable with a parse expression.
  std::vector<sqlbuild::builder::BuildOption> options = {
      [](sqlbuild::builder::BuildOptions& o) { o.parse_date_expr = "TO_TIMESTAMP(?)"; }};
  Check(sqlbuild::builder::BuildAggregate("vertica", rules, options), raw_sql);
  return 0;
}
