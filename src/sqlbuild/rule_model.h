#pragma once
// The rule model that the aggregate builder reads, and its conversion from the wire form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlbuild/value.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::common {

using OrderDirection = std::int64_t;  // 1 ascending, anything else descending

// Select columns and filters have the same shape on the wire and in the builder: they are the
// same types, so that a conversion that takes the rules over moves their lists whole.
using RuleColumn = types::RuleColumn;
using RuleFilter = types::RuleFilter;

struct RuleSort {
  std::string name;
  // When set, narrows the match of the entry to the select item with this name and function.
  std::string agg_fn;
  OrderDirection direction = 0;
};

struct RuleWithColumn {
  std::string name;
  std::string as;
};

struct RuleWith {
  std::string alias;
  std::string table_name;
  std::vector<RuleWithColumn> columns;
  std::string query;
};

struct Rule {
  std::vector<std::string> table_name;
  std::string from_query;
  std::vector<RuleWith> with;
  std::string alias;
  // Absent (not empty) join lists or kind mean that the rule is not joined.
  std::optional<std::vector<std::string>> foreign_key;
  std::optional<std::vector<std::string>> join_table;
  std::optional<std::vector<std::string>> join_column;
  std::optional<std::string> join_type;
  std::vector<std::string> group;
  std::vector<RuleColumn> column;
  std::vector<RuleSort> sort;
  std::vector<RuleFilter> filter;
  std::vector<std::string> select;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// One builder rule per wire rule, in order. With-entries lose their column lists (a named table
// is always read whole) and sort entries get an empty agg_fn.
std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<types::Rule>& rules);
// The same, taking the texts and values over instead of copying them.
std::vector<Rule> ReqRuleGroupToRuleGroup(std::vector<types::Rule>&& rules);
std::vector<RuleFilter> reqRuleFilterToRuleFilter(const std::vector<types::RuleFilter>& filters);
std::vector<RuleFilter> reqRuleFilterToRuleFilter(std::vector<types::RuleFilter>&& filters);

}  // namespace sqlbuild::common
