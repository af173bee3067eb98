/*
 * Turns wire rules into builder rules, one for one and in order, through a single template body
 * that either copies or moves each field. The overload chosen by the caller's argument, const
 * reference or rvalue, fixes that mode at compile time.
 */
#include "sqlbuild/rule_model.h"

#include <utility>

namespace sqlbuild::common {
namespace {

// Copies or moves a field: one body for both conversions.
template <bool kMove, class T>
decltype(auto) Take(T& field) {
  // Both branches yield a reference, so nothing is copied or moved until the caller assigns or
  // initialises from it.
  if constexpr (kMove) {
    return std::move(field);
  } else {
    return static_cast<const T&>(field);
  }
}

// Rules must deduce to a non-const vector when kMove is true: moving from const fields would
// compile but silently copy.
template <bool kMove, class Rules>
std::vector<Rule> ConvertRules(Rules& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (auto& r : rules) {
    Rule& rule = out.emplace_back();
    rule.table_name = Take<kMove>(r.table_name);
    rule.from_query = Take<kMove>(r.from_query);
    rule.alias = Take<kMove>(r.alias);
    rule.foreign_key = Take<kMove>(r.foreign_key);
    rule.join_table = Take<kMove>(r.join_table);
    rule.join_column = Take<kMove>(r.join_column);
    rule.join_type = Take<kMove>(r.join_type);
    rule.group = Take<kMove>(r.group);
    rule.select = Take<kMove>(r.select);
    rule.limit = r.limit;
    rule.offset = r.offset;
    rule.with.reserve(r.with.size());
    for (auto& w : r.with) {
      // The wire column list is not carried: a with-entry naming a table reads all of it.
      rule.with.push_back(RuleWith{.alias = Take<kMove>(w.alias),
                                   .table_name = Take<kMove>(w.table_name),
                                   .columns = {},
                                   .query = Take<kMove>(w.query)});
    }
    rule.column = Take<kMove>(r.column);
    rule.sort.reserve(r.sort.size());
    for (auto& s : r.sort) {
      // With agg_fn left empty, the entry's match is not narrowed to one function.
      rule.sort.push_back(
          RuleSort{.name = Take<kMove>(s.name), .agg_fn = {}, .direction = s.direction});
    }
    rule.filter = Take<kMove>(r.filter);
  }
  return out;
}

}  // namespace

std::vector<RuleFilter> reqRuleFilterToRuleFilter(const std::vector<types::RuleFilter>& filters) {
  return filters;
}

std::vector<RuleFilter> reqRuleFilterToRuleFilter(std::vector<types::RuleFilter>&& filters) {
  // Both filter types are the same, so the vector hands over its storage without visiting the
  // filters.
  return std::move(filters);
}

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<types::Rule>& rules) {
  return ConvertRules<false>(rules);
}

std::vector<Rule> ReqRuleGroupToRuleGroup(std::vector<types::Rule>&& rules) {
  // Only fields are moved out: a caller passing two rules still holds two afterwards, with their
  // texts and lists in a moved-from state.
  return ConvertRules<true>(rules);
}

}  // namespace sqlbuild::common
