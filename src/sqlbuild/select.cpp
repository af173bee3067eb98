/*
 * Builds a SELECT statement from parts collected through the Add and Set calls and renders it as
 * SQL text. The parts may arrive in any order, because RenderStatement fixes the clause order when
 * it writes. Nested statements write into the same RenderContext as the outer one, so text and
 * failure state are shared down the tree. ToSQL is the entry point that turns that context into
 * either the finished text or an error.
 */
#include "sqlbuild/select.h"

#include <charconv>

namespace sqlbuild {

std::string_view JoinKeyword(JoinKind kind) {
  switch (kind) {
    case JoinKind::kInner:
      return " INNER JOIN ";
    case JoinKind::kLeft:
      return " LEFT JOIN ";
    case JoinKind::kRight:
      return " RIGHT JOIN ";
    case JoinKind::kFull:
      return " FULL JOIN ";
    case JoinKind::kLeftOuter:
      return " LEFT OUTER JOIN ";
    case JoinKind::kRightOuter:
      return " RIGHT OUTER JOIN ";
    case JoinKind::kFullOuter:
      return " FULL OUTER JOIN ";
  }
  // Reached only when kind holds a value outside the enumerators.
  return " LEFT JOIN ";
}

SelectStatement::SelectStatement(std::shared_ptr<const Dialect> dialect)
    : dialect_(std::move(dialect)) {}

SelectStatement& SelectStatement::operator=(const SelectStatement& other) {
  if (this != &other) {
    // The copy is complete before anything here changes, so a copy that throws leaves this
    // statement as it was.
    SelectStatement copy(other);
    Swap(copy);
  }
  return *this;
}

SelectStatement& SelectStatement::operator=(SelectStatement&& other) noexcept {
  if (this != &other) {
    SelectStatement taken(std::move(other));
    Swap(taken);
  }
  return *this;
}

void SelectStatement::Swap(SelectStatement& other) noexcept {
  using std::swap;
  // Both assignments rest on this list: a new data member must be added here too, or assignment
  // would silently keep its old value.
  swap(arena_, other.arena_);
  swap(dialect_, other.dialect_);
  swap(error_, other.error_);
  swap(with_, other.with_);
  swap(select_, other.select_);
  swap(from_, other.from_);
  swap(joins_, other.joins_);
  swap(where_, other.where_);
  swap(group_by_, other.group_by_);
  swap(order_by_, other.order_by_);
  swap(limit_, other.limit_);
  swap(offset_, other.offset_);
  swap(alias_, other.alias_);
}

void SelectStatement::Fail(core::Error error) {
  if (!error_) error_ = std::move(error);
}

void SelectStatement::AddJoin(JoinKind kind, ExprPtr source,
                              std::shared_ptr<const ConditionList> on) {
  if (joins_.empty()) joins_.reserve(kFirstItems);
  joins_.push_back(Join{kind, std::move(source), std::move(on)});
}

void SelectStatement::AddOrderBy(ExprPtr item, bool ascending) {
  // The direction travels inside the node, so ORDER BY items can go through the same WriteList as
  // plain expressions.
  PushItem(order_by_, MakeNode<const Ordered>(std::move(item), ascending));
}

void SelectStatement::AddWith(std::string name, ExprPtr body) {
  with_.push_back(CommonTable{std::move(name), std::move(body)});
}

namespace {

void WriteList(RenderContext& ctx, const ExprList& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) ctx.Write(", ");
    items[i]->Render(ctx);
  }
}

void WriteUnsigned(RenderContext& ctx, std::uint64_t n) {
  if (ctx.failed()) return;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room and its error code needs no check.
  constexpr std::size_t kDigits = 20;
  char* at = ctx.Room(kDigits);
  ctx.Advance(std::to_chars(at, at + kDigits, n).ptr);
}

}  // namespace

void SelectStatement::RenderStatement(RenderContext& ctx) const {
  // A nested statement reports its stored error through the shared context, which is how a broken
  // subquery fails the whole build.
  if (error_) {
    ctx.Fail(error_);
    return;
  }
  if (!with_.empty()) {
    ctx.Write("WITH ");
    for (std::size_t i = 0; i < with_.size(); ++i) {
      if (i > 0) ctx.Write(", ");
      const CommonTable& cte = with_[i];
      if (IsPlainName(cte.name)) {
        ctx.Write(cte.name);
      } else {
        ctx.WriteQuotedIdentifier(cte.name);
      }
      ctx.Write(" AS ");
      cte.body->Render(ctx);
    }
    ctx.Write(' ');
  }
  ctx.Write("SELECT ");
  if (select_.empty()) {
    ctx.Write('*');
  } else {
    WriteList(ctx, select_);
  }
  if (!from_.empty()) {
    ctx.Write(" FROM ");
    int derived = 0;
    for (std::size_t i = 0; i < from_.size(); ++i) {
      if (i > 0) ctx.Write(", ");
      // Only selects without an alias are handled here and counted, so a table, an unnamed select,
      // a select aliased "x" and another unnamed select give "t1" to the second source and "t2" to
      // the fourth. An aliased select writes its own parentheses and alias in Render.
      const auto* sub = dynamic_cast<const SelectStatement*>(from_[i].get());
      if (sub != nullptr && sub->alias().empty()) {
        ctx.Write('(');
        sub->RenderStatement(ctx);
        ctx.Write(") AS ");
        char alias[24] = {'t'};
        auto end = std::to_chars(alias + 1, alias + sizeof alias, ++derived).ptr;
        ctx.WriteQuotedIdentifier(std::string_view(alias, end - alias));
      } else {
        from_[i]->Render(ctx);
      }
    }
  }
  for (const Join& join : joins_) {
    if (join.on == nullptr || join.on->IsEmptyCondition()) {
      std::string_view keyword = JoinKeyword(join.kind);
      // Drops the padding spaces for the message: " LEFT JOIN " becomes "LEFT JOIN".
      keyword.remove_prefix(1);
      keyword.remove_suffix(1);
      ctx.Fail(core::Error::New("sqlbuild: join condition required for " + std::string(keyword)));
      return;
    }
    ctx.Write(JoinKeyword(join.kind));
    join.source->Render(ctx);
    ctx.Write(" ON ");
    join.on->Render(ctx);
  }
  if (!where_.IsEmptyCondition()) {
    ctx.Write(" WHERE ");
    where_.Render(ctx);
  }
  if (!group_by_.empty()) {
    ctx.Write(" GROUP BY ");
    WriteList(ctx, group_by_);
  }
  if (!order_by_.empty()) {
    ctx.Write(" ORDER BY ");
    WriteList(ctx, order_by_);
  }
  if (limit_ != 0) {
    ctx.Write(" LIMIT ");
    WriteUnsigned(ctx, limit_);
  }
  if (offset_ != 0) {
    ctx.Write(" OFFSET ");
    WriteUnsigned(ctx, offset_);
  }
}

void SelectStatement::Render(RenderContext& ctx) const {
  ctx.Write('(');
  RenderStatement(ctx);
  ctx.Write(')');
  if (!alias_.empty()) {
    ctx.Write(" AS ");
    Identifier::Parse(alias_).Render(ctx);
  }
}

core::Result<std::string> SelectStatement::ToSQL() const {
  if (error_) return core::Fail(error_);
  // The options of the outermost statement's dialect apply throughout; a nested statement's own
  // dialect is not consulted while it renders.
  RenderContext ctx(dialect_->options, 2048);
  RenderStatement(ctx);
  // Failures found during rendering, such as a join without a condition, surface here, and the
  // partial text is dropped with the context.
  if (ctx.failed()) return core::Fail(ctx.error());
  return ctx.TakeText();
}

}  // namespace sqlbuild
