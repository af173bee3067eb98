#pragma once
// SELECT statements: WITH, select list, FROM, JOIN, WHERE, GROUP BY, ORDER BY, LIMIT, OFFSET.
// A statement also renders as a derived table "(...)" when used as a source or an operand.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/expr.h"

namespace sqlbuild {

enum class JoinKind { kInner, kLeft, kRight, kFull, kLeftOuter, kRightOuter, kFullOuter };
std::string_view JoinKeyword(JoinKind kind);  // " LEFT JOIN " and so on

class SelectStatement final : public Expr {
 public:
  explicit SelectStatement(std::shared_ptr<const Dialect> dialect);
  SelectStatement(const SelectStatement&) = default;
  SelectStatement(SelectStatement&&) = default;
  // Not member by member: the old arena would go first, before the old nodes that live in it.
  // The old parts are handed to a temporary instead, which lets go of them in the safe order.
  SelectStatement& operator=(const SelectStatement& other);
  SelectStatement& operator=(SelectStatement&& other) noexcept;
  ~SelectStatement() override = default;

  // Keeps the first failure; ToSQL then returns it instead of text.
  void Fail(core::Error error);
  const core::Error& error() const { return error_; }

  void AddSelect(ExprPtr item) { PushItem(select_, std::move(item)); }
  // A select statement without alias given here is aliased "t1", "t2", ... in FROM order.
  void AddFrom(ExprPtr source) { from_.push_back(std::move(source)); }
  void AddJoin(JoinKind kind, ExprPtr source, std::shared_ptr<const ConditionList> on);
  // Conditions added one after another form one AND list; empty ones vanish.
  void AddWhere(ExprPtr condition) { where_.Append(std::move(condition)); }
  void AddGroupBy(ExprPtr item) { PushItem(group_by_, std::move(item)); }
  void AddOrderBy(ExprPtr item, bool ascending);
  // 0 writes no clause.
  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  void SetOffset(std::uint64_t offset) { offset_ = offset; }
  // A common table expression: `name` AS body. A select body is written in parentheses, any
  // other body as it renders. The name is written bare when it is a plain word and as a
  // quoted identifier otherwise.
  void AddWith(std::string name, ExprPtr body);
  void SetAlias(std::string alias) { alias_ = std::move(alias); }
  const std::string& alias() const { return alias_; }
  const Dialect& dialect() const { return *dialect_; }
  const std::shared_ptr<const Dialect>& dialect_ptr() const { return dialect_; }

  // Keeps the arena that holds this statement's nodes alive as long as the statement.
  void KeepArena(std::shared_ptr<const NodeArena> arena) { arena_ = std::move(arena); }

  core::Result<std::string> ToSQL() const;
  void Swap(SelectStatement& other) noexcept;

  // As a derived table or operand: "(" statement ")" [AS "alias"].
  void Render(RenderContext& ctx) const override;
  void RenderStatement(RenderContext& ctx) const;

 private:
  // Lists start with room for a few items, so that a usual statement grows each one once.
  static constexpr std::size_t kFirstItems = 8;
  static void PushItem(ExprList& items, ExprPtr item) {
    if (items.empty()) items.reserve(kFirstItems);
    items.push_back(std::move(item));
  }

  struct Join {
    JoinKind kind;
    ExprPtr source;
    std::shared_ptr<const ConditionList> on;
  };
  struct CommonTable {
    std::string name;
    ExprPtr body;
  };

  // First, so that it goes last: the nodes below may live in it.
  std::shared_ptr<const NodeArena> arena_;
  std::shared_ptr<const Dialect> dialect_;
  core::Error error_;
  std::vector<CommonTable> with_;
  ExprList select_;
  ExprList from_;
  std::vector<Join> joins_;
  ConditionList where_{ConditionList::Kind::kAnd};
  ExprList group_by_;
  ExprList order_by_;
  std::uint64_t limit_ = 0;
  std::uint64_t offset_ = 0;
  std::string alias_;
};

}  // namespace sqlbuild
