#include "sqlbuild/rule_model.h"

namespace sqlbuild::common {

std::vector<RuleFilter> reqRuleFilterToRuleFilter(const std::vector<types::RuleFilter>& filters) {
  std::vector<RuleFilter> out;
  out.reserve(filters.size());
  for (const types::RuleFilter& f : filters) {
    out.push_back(RuleFilter{
        .name = f.name,
        .table_name = f.table_name,
        .action = f.action,
        .value = f.value,
        .logical = f.logical,
        .group_uid = f.group_uid,
        .child = reqRuleFilterToRuleFilter(f.child),
    });
  }
  return out;
}

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<types::Rule>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const types::Rule& r : rules) {
    Rule rule;
    rule.table_name = r.table_name;
    rule.from_query = r.from_query;
    rule.alias = r.alias;
    rule.foreign_key = r.foreign_key;
    rule.join_table = r.join_table;
    rule.join_column = r.join_column;
    rule.join_type = r.join_type;
    rule.group = r.group;
    rule.select = r.select;
    rule.limit = r.limit;
    rule.offset = r.offset;
    rule.with.reserve(r.with.size());
    for (const types::RuleWith& w : r.with) {
      // The wire column list is not carried: a with-entry naming a table reads all of it.
      rule.with.push_back(
          RuleWith{.alias = w.alias, .table_name = w.table_name, .columns = {}, .query = w.query});
    }
    rule.column.reserve(r.column.size());
    for (const types::RuleColumn& c : r.column) {
      rule.column.push_back(RuleColumn{.name = c.name, .as = c.as, .fun = c.fun});
    }
    rule.sort.reserve(r.sort.size());
    for (const types::RuleSort& s : r.sort) {
      rule.sort.push_back(RuleSort{.name = s.name, .agg_fn = {}, .direction = s.direction});
    }
    rule.filter = reqRuleFilterToRuleFilter(r.filter);
    out.push_back(std::move(rule));
  }
  return out;
}

}  // namespace sqlbuild::common
