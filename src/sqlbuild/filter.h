#pragma once
// Filter trees of the rule model as WHERE conditions: AND binds tighter than OR, a filter with
// children is one parenthesised member, unknown actions and unfitting values add nothing.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sqlbuild/expr.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/value.h"

namespace sqlbuild::builder {

struct BuildOptions {
  std::string text_type = "TEXT";  // cast of the column in the pattern (LIKE) actions
  std::string date_type = "DATE";  // cast of the column when the value is a YYYY-MM-DD text
  // SQL text with one "?" that turns a date-time text into a database value; empty switches
  // the date-time handling of "IN" off.
  std::string parse_date_expr;
};
// Applied in order to the defaults at the start of each build.
using BuildOption = std::function<void(BuildOptions&)>;

// The OR list of the filters' AND groups; empty when no filter contributes.
std::shared_ptr<const ConditionList> makeFiltersDeep(const std::vector<common::RuleFilter>& filters,
                                                     const BuildOptions& options);
// One filter's condition, or nullptr when its action is unknown or its value does not fit.
ExprPtr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& options);
// Membership / non-membership of `column`; nullptr when the value cannot take part.
ExprPtr makeInExpr(ExprPtr column, const Value& value);
ExprPtr makeNinExpr(ExprPtr column, const Value& value);

struct FilterNullResult {
  ValueList values;  // nulls removed, each by moving the last entry into its place
  bool removed = false;
  bool valid = true;  // every remaining entry passes IsValidValue
};
FilterNullResult filterNull(ValueList values);

// Null, an empty list and a list with an entry that is not valid are not valid.
bool IsValidValue(const Value& value);
// A text of exactly YYYY-MM-DD naming a day that exists.
bool IsValueDate(const Value& value);
// A text of YYYY-MM-DDTHH:MM:SS.mmmZ or YYYY-MM-DDTHH:MM.
bool IsValueDatetime(const Value& value);
// A list whose entries are all date-time texts, and those texts.
std::pair<bool, std::vector<std::string>> isValueDateTimeArray(const Value& value);

}  // namespace sqlbuild::builder
