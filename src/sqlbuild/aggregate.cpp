#include "sqlbuild/aggregate.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace sqlbuild::builder {
namespace {

using common::Rule;

// A dotted name put together from pieces, without a heap block at the usual lengths.
class DottedText {
 public:
  // The text sits in inline_ until a piece no longer fits, then moves to overflow_ for good. Views
  // from view() point into the object itself, so it must outlive them.
  DottedText() = default;
  explicit DottedText(const std::vector<std::string>& parts) {
    for (const std::string& part : parts) Add(part);
  }
  // Functions can still return one by value, because a returned temporary is built directly in the
  // caller's variable.
  DottedText(const DottedText&) = delete;
  DottedText& operator=(const DottedText&) = delete;

  // Appends a piece, with a "." before it unless it is the first.
  DottedText& Add(std::string_view piece) {
    // empty_ tracks pieces, not characters: an empty first piece still counts, so "" followed by
    // "t" gives ".t".
    if (!empty_) Append(".");
    Append(piece);
    empty_ = false;
    return *this;
  }
  std::string_view view() const {
    return overflow_.empty() ? std::string_view(inline_, size_) : std::string_view(overflow_);
  }
  operator std::string_view() const { return view(); }

 private:
  void Append(std::string_view text) {
    if (overflow_.empty() && size_ + text.size() <= sizeof inline_) {
      std::memcpy(inline_ + size_, text.data(), text.size());
      size_ += text.size();
      return;
    }
    // The inline part is carried over once. With 118 characters held and 5 to add, 123 exceeds
    // 120, so the 118 are copied into overflow_ and the 5 follow; from then on a non-empty
    // overflow_ sends later pieces straight there.
    if (overflow_.empty()) overflow_.assign(inline_, size_);
    overflow_ += text;
  }

  char inline_[120];
  std::size_t size_ = 0;
  std::string overflow_;
  bool empty_ = true;
};

// The table path: the rule's table name pieces joined with ".".
DottedText TablePath(const Rule& rule) { return DottedText(rule.table_name); }

BuildOptions MakeOptions(const std::vector<BuildOption>& options) {
  BuildOptions built;
  // Options run in the order given, so a later one can override what an earlier one set.
  for (const BuildOption& apply : options) {
    if (apply) apply(built);
  }
  return built;
}

// The match is exact and case-sensitive: "inner" in lower case falls through to a left join.
JoinKind JoinKindOf(std::string_view join_type) {
  if (join_type == "INNER") return JoinKind::kInner;
  if (join_type == "RIGHT") return JoinKind::kRight;
  if (join_type == "FULL") return JoinKind::kFull;
  if (join_type == "LEFT OUTER") return JoinKind::kLeftOuter;
  if (join_type == "RIGHT OUTER") return JoinKind::kRightOuter;
  if (join_type == "FULL OUTER") return JoinKind::kFullOuter;
  return JoinKind::kLeft;  // "LEFT" and every unknown kind
}

// The Vertica form is written from the bare column name and leaves path unused; other dialects
// take the median of the qualified path.
ExprPtr medianFunc(const Dialect& dialect, const common::RuleColumn& column, ExprPtr path) {
  if (dialect.name == "vertica") return Raw("APPROXIMATE_MEDIAN(?)", {Ident(column.name)});
  return Func("MEDIAN", {std::move(path)});
}

ExprPtr makeFuncExpr(const Dialect& dialect, const common::RuleColumn& column, ExprPtr path) {
  if (column.fun.empty() || column.fun == "GROUP") return path;
  // DISTINCT has to stand inside the parentheses without a comma, so it is glued to the column as
  // one raw argument: COUNT(DISTINCT "orders"."id").
  if (column.fun == "COUNT_DISTINCT") return Func("COUNT", {Raw("DISTINCT ?", {std::move(path)})});
  if (column.fun == "MEDIAN") return medianFunc(dialect, column, std::move(path));
  return Func(column.fun, {std::move(path)});
}

ExprPtr makeAlias(ExprPtr expr, const std::string& as) {
  if (as.empty()) return expr;
  return As(std::move(expr), as);
}

// The build's look at its request: every kItemsBetweenChecks items (select items, groups,
// filters, sort entries), whether the context has ended, so that a build whose client has left
// stops within a few thousand items instead of running through a large rule group to its end.
class BuildSteps {
 public:
  static constexpr std::size_t kItemsBetweenChecks = 1024;
  explicit BuildSteps(const core::Context& ctx) : ctx_(ctx) {}

  // False once the context has ended (looked at on every kItemsBetweenChecks-th call).
  bool Item() {
    if (stopped_) return false;
    if (++items_ % kItemsBetweenChecks == 0) stopped_ = ctx_.Done();
    return !stopped_;
  }
  // False once the context has ended (looked at now): between the steps of a build.
  bool Step() {
    if (!stopped_) stopped_ = ctx_.Done();
    return !stopped_;
  }
  // Gives a build that stopped the context's error.
  void Finish(SelectStatement& statement) const {
    if (stopped_) statement.Fail(ctx_.Err());
  }

 private:
  const core::Context& ctx_;
  std::size_t items_ = 0;
  bool stopped_ = false;
};

void makeSelect(SelectStatement& query, const Rule& rule, BuildSteps& steps) {
  // The alias when there is one, else the table path.
  DottedText path = rule.alias.empty() ? TablePath(rule) : DottedText();
  std::string_view qualifier = rule.alias.empty() ? path.view() : std::string_view(rule.alias);
  for (const common::RuleColumn& column : rule.column) {
    if (!steps.Item()) return;
    ExprPtr path = getPath(qualifier, column.name);
    query.AddSelect(makeAlias(makeFuncExpr(query.dialect(), column, std::move(path)), column.as));
  }
}

void makeGroup(SelectStatement& query, const Rule& rule, BuildSteps& steps) {
  if (rule.group.empty()) return;
  // Grouping always uses the table path, even when the rule has an alias.
  DottedText path = TablePath(rule);
  for (const std::string& column : rule.group) {
    if (!steps.Item()) return;
    query.AddGroupBy(getPath(path, column));
  }
}

void makeJoin(SelectStatement& query, const Rule& rule) {
  // Join columns and foreign keys are paired by index, so lists of different lengths give no join
  // at all, just like a missing field. Two empty lists pass this check and lead to an empty
  // condition.
  if (!rule.join_type || !rule.join_column || !rule.foreign_key || !rule.join_table ||
      rule.join_column->size() != rule.foreign_key->size()) {
    return;
  }
  // A subquery takes precedence over the table name. The alias is put on afterwards, so it applies
  // to either source.
  ExprPtr source =
      rule.from_query.empty() ? Ident(TablePath(rule)) : Raw("(" + rule.from_query + ")");
  if (!rule.alias.empty()) source = As(std::move(source), rule.alias);

  ExprList keys;
  keys.reserve(rule.foreign_key->size());
  for (std::size_t i = 0; i < rule.foreign_key->size(); ++i) {
    const std::string& foreign_key = (*rule.foreign_key)[i];
    // The left side belongs to this rule's source and the right side to the table it joins. With
    // alias "o", foreign key "user_id", join table {"public", "users"} and join column "id", the
    // key is ("o"."user_id" = "public"."users"."id").
    DottedText left = rule.alias.empty() ? TablePath(rule) : DottedText();
    if (!rule.alias.empty()) left.Add(rule.alias);
    left.Add(foreign_key);
    DottedText right(*rule.join_table);
    right.Add((*rule.join_column)[i]);
    keys.push_back(Compare(Ident(left), CompareOp::kEq, Ident(right)));
  }
  query.AddJoin(JoinKindOf(*rule.join_type), std::move(source), And(std::move(keys)));
}

std::shared_ptr<SelectStatement> buildAggregateInternal(std::shared_ptr<const Dialect> dialect,
                                                        const std::vector<Rule>& rules,
                                                        const BuildOptions& options,
                                                        BuildSteps& steps) {
  auto query = MakeNode<SelectStatement>(std::move(dialect));
  const Rule& first = rules.front();
  if (!first.from_query.empty() && !first.alias.empty()) {
    query->AddFrom(As(Raw("(" + first.from_query + ")"), first.alias));
  } else if (!first.alias.empty()) {
    query->AddFrom(As(Ident(TablePath(first)), first.alias));
  } else {
    query->AddFrom(Ident(TablePath(first)));
  }

  for (std::size_t i = 0; i < rules.size() && steps.Step(); ++i) {
    const Rule& rule = rules[i];
    if (i > 0) makeJoin(*query, rule);
    makeSelect(*query, rule, steps);
    makeGroup(*query, rule, steps);
  }
  for (const Rule& rule : rules) {
    // A rule's filter tree is one step; its size is bounded by the request body.
    if (!steps.Step()) break;
    if (!rule.filter.empty()) query->AddWhere(makeFiltersDeep(rule.filter, options));
  }
  return query;
}

SelectStatement finalSelect(std::shared_ptr<const Dialect> dialect, const std::vector<Rule>& rules,
                            std::shared_ptr<SelectStatement> inner, BuildSteps& steps) {
  SelectStatement outer(std::move(dialect));
  bool any_select = false;
  for (const Rule& rule : rules) {
    for (const std::string& name : rule.select) {
      if (!steps.Item()) return outer;
      outer.AddSelect(Ident(name));
      any_select = true;
    }
  }
  if (!any_select) {
    for (const Rule& rule : rules) {
      for (const common::RuleColumn& column : rule.column) {
        if (!steps.Item()) return outer;
        outer.AddSelect(Ident(column.as.empty() ? column.name : column.as));
      }
    }
  }
  outer.AddFrom(std::move(inner));
  return outer;
}

void makeWith(SelectStatement& query, const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    for (const common::RuleWith& with : rule.with) {
      // A table name wins over query text when both are set, and an entry with neither adds
      // nothing. The text goes in without arguments, so a "?" in it stays as written.
      if (!with.table_name.empty()) {
        auto body = MakeNode<SelectStatement>(query.dialect_ptr());
        body->AddFrom(Ident(with.table_name));
        query.AddWith(with.alias, std::move(body));
      } else if (!with.query.empty()) {
        query.AddWith(with.alias, Raw(with.query));
      }
    }
  }
}

// Select items by the text they are registered under: the name, or for a repeated name the
// name followed by the function. Each item is registered and each sort entry looked up once,
// in logarithmic time. A balanced tree rather than a hash table: the names come from the
// request, and names chosen to collide must not make the build slow again.
class SelectItemIndex {
 public:
  // A later item registered under the same text takes it over.
  void Put(std::string_view name, std::string_view suffix, const common::RuleColumn* column) {
    by_key_.insert_or_assign(Joined(name, suffix), column);
  }
  const common::RuleColumn* Find(std::string_view name, std::string_view suffix) const {
    auto found = by_key_.find(Joined(name, suffix));
    return found == by_key_.end() ? nullptr : found->second;
  }

 private:
  static std::string Joined(std::string_view name, std::string_view suffix) {
    std::string key;
    key.reserve(name.size() + suffix.size());
    key.append(name).append(suffix);
    return key;
  }
  std::map<std::string, const common::RuleColumn*, std::less<>> by_key_;
};

void sort(SelectStatement& query, const Rule& rule, BuildSteps& steps) {
  if (rule.sort.empty()) return;
  SelectItemIndex index;
  for (const common::RuleColumn& column : rule.column) {
    if (!steps.Item()) return;
    if (index.Find(column.name, {}) == nullptr) {
      index.Put(column.name, {}, &column);
    } else {
      index.Put(column.name, column.fun, &column);
    }
  }
  for (const common::RuleSort& entry : rule.sort) {
    if (!steps.Item()) return;
    const common::RuleColumn* found = index.Find(entry.name, entry.agg_fn);
    if (found == nullptr) found = index.Find(entry.name, {});
    const std::string& target = found != nullptr && !found->as.empty() ? found->as : entry.name;
    query.AddOrderBy(Ident(target), entry.direction == 1);
  }
}

void pagination(SelectStatement& query, const std::vector<Rule>& rules, BuildSteps& steps) {
  std::optional<std::int64_t> limit, offset;
  for (const Rule& rule : rules) {
    if (!steps.Step()) return;
    sort(query, rule, steps);
    if (rule.limit) limit = rule.limit;
    if (rule.offset) offset = rule.offset;
  }
  // Negative numbers are written as their unsigned 64-bit two's complement.
  if (limit) query.SetLimit(static_cast<std::uint64_t>(*limit));
  if (offset) query.SetOffset(static_cast<std::uint64_t>(*offset));
}

core::Error EmptyRuleGroup() {
  return core::Error::New("sqlbuild: empty rule group: at least one rule is required");
}

}  // namespace

ExprPtr handleQualifiedColumnName(std::string_view qualifier, std::string_view name) {
  std::size_t dot = qualifier.find('.');
  // An unqualified table leaves the schema empty, and an empty piece is skipped when the
  // identifier is rendered.
  if (dot == std::string_view::npos) return Ident("", std::string(qualifier), std::string(name));
  std::string_view schema = qualifier.substr(0, dot);
  std::string_view rest = qualifier.substr(dot + 1);
  // The table is the second piece of the qualifier. "public.orders" with the name "meta.id" gives
  // "public"."orders"."meta.id".
  std::string_view table = rest.substr(0, rest.find('.'));
  return Ident(std::string(schema), std::string(table), std::string(name));
}

ExprPtr getPath(std::string_view qualifier, std::string_view name) {
  // Joined and parsed, "orders" and "meta.id" would read as schema orders, table meta, column id,
  // so such a name must bypass the dotted parsing.
  if (name.find('.') != std::string_view::npos) return handleQualifiedColumnName(qualifier, name);
  return QualifiedIdent(qualifier, name);
}

SelectStatement BuildAggregate(std::string_view dialect_name, const std::vector<Rule>& rules,
                               const std::vector<BuildOption>& options, const core::Context& ctx) {
  std::shared_ptr<const Dialect> dialect = FindDialect(dialect_name);
  BuildOptions built = MakeOptions(options);
  if (rules.empty()) {
    SelectStatement failed(dialect);
    failed.Fail(EmptyRuleGroup());
    return failed;
  }
  auto arena = std::make_shared<NodeArena>();
  NodeArena::Scope scope(*arena);
  BuildSteps steps(ctx);
  SelectStatement outer =
      finalSelect(dialect, rules, buildAggregateInternal(dialect, rules, built, steps), steps);
  if (steps.Step()) makeWith(outer, rules);
  if (steps.Step()) pagination(outer, rules, steps);
  steps.Finish(outer);
  outer.KeepArena(std::move(arena));
  return outer;
}

SelectStatement BuildAggregateCount(std::string_view dialect_name, const std::vector<Rule>& rules,
                                    const std::vector<BuildOption>& options,
                                    const core::Context& ctx) {
  std::shared_ptr<const Dialect> dialect = FindDialect(dialect_name);
  BuildOptions built = MakeOptions(options);
  SelectStatement count(dialect);
  if (rules.empty()) {
    count.Fail(EmptyRuleGroup());
    return count;
  }
  auto arena = std::make_shared<NodeArena>();
  NodeArena::Scope scope(*arena);
  count.AddSelect(Func("COUNT", {Raw("*")}));
  BuildSteps steps(ctx);
  count.AddFrom(buildAggregateInternal(dialect, rules, built, steps));
  if (steps.Step()) makeWith(count, rules);
  steps.Finish(count);
  count.KeepArena(std::move(arena));
  return count;
}

}  // namespace sqlbuild::builder
