#pragma once
// Aggregate queries from a rule group. The inner query reads the first rule's source, joins
// the later rules' sources, selects and groups every rule's items and applies every rule's
// filters; the outer query selects from it as "t1" and carries WITH, ORDER BY, LIMIT, OFFSET.
// Failures (an empty rule group, an empty identifier, an object value, a join without
// condition) are carried by the returned statement and returned by its ToSQL().
//
// The work grows with the number of items in the rule group (times its logarithm at most).
// The build looks at `ctx` between its steps (and every thousand or so items within one): once
// the context has ended, the build stops and the statement carries the context's error
// (cancelled or deadline passed).
#include <string_view>
#include <vector>

#include "core/context.h"
#include "sqlbuild/expr.h"
#include "sqlbuild/filter.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/select.h"

namespace sqlbuild::builder {

SelectStatement BuildAggregate(std::string_view dialect, const std::vector<common::Rule>& rules,
                               const std::vector<BuildOption>& options = {},
                               const core::Context& ctx = core::Context::Background());
// SELECT COUNT(*) over the same inner query; ignores select, sort, limit and offset.
SelectStatement BuildAggregateCount(std::string_view dialect,
                                    const std::vector<common::Rule>& rules,
                                    const std::vector<BuildOption>& options = {},
                                    const core::Context& ctx = core::Context::Background());

// The column `name` of the source called `qualifier` (a table path or an alias). A name with
// a "." is kept whole as one column (handleQualifiedColumnName); otherwise qualifier + "." +
// name goes through dotted-name parsing.
ExprPtr getPath(std::string_view qualifier, std::string_view name);
ExprPtr handleQualifiedColumnName(std::string_view qualifier, std::string_view name);

}  // namespace sqlbuild::builder
