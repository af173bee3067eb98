/*
 * Builds SQL expression trees and writes them out as text. The factory functions make immutable
 * nodes, and a node's Render writes its own syntax into a shared RenderContext and calls Render on
 * its children in output order. The context holds the growing buffer, the dialect and any error; a
 * failure is recorded there instead of being thrown, and RenderToText checks it at the end. Node
 * memory and identifier text come from the current thread's arena when one is active.
 */
#include "sqlbuild/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace sqlbuild {
namespace {
// The spare first block of this thread, freed when the thread ends.
thread_local std::unique_ptr<std::byte[]> spare_arena_block;
}  // namespace

NodeArena::Block NodeArena::TakeSpareBlock() {
  // release() empties the slot, so a second arena alive on the same thread gets a block of its
  // own.
  if (spare_arena_block != nullptr) return Block(spare_arena_block.release());
  // Memory from new[] of bytes is aligned for any object (std::max_align_t).
  return Block(new std::byte[kFirstBlockSize]);
}

// Keeps one block per thread for the next arena and frees the rest. A block passed here must have
// kFirstBlockSize bytes, because TakeSpareBlock hands it out again without checking. It goes to
// the thread that gives it back, which need not be the one that took it.
void NodeArena::GiveBackBlock::operator()(std::byte* block) const noexcept {
  if (spare_arena_block == nullptr) {
    spare_arena_block.reset(block);
  } else {
    delete[] block;
  }
}

// The size of buffer_ is the room available, and cursor_ marks where the written text ends. Growth
// at least doubles, to keep repeated appends cheap: with 60 of 64 characters used and 30 more
// wanted, the new size is 128, not 90.
void RenderContext::Grow(std::size_t size) {
  const std::size_t used =
      cursor_ == nullptr ? 0 : static_cast<std::size_t>(cursor_ - buffer_.data());
  const std::size_t wanted = std::max({used + size, 2 * buffer_.size(), std::size_t{64}});
  // Nothing to fill: only [data, cursor_) is ever read.
  buffer_.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
  // Resizing may move the characters, so both pointers are set again. A pointer obtained from Room
  // before this is no longer valid.
  cursor_ = buffer_.data() + used;
  limit_ = buffer_.data() + buffer_.size();
}

void RenderContext::WriteQuoted(std::string_view s, char quote) {
  if (error_) return;
  // The qualified name is needed, as the member function hides the free one. The room covers a
  // text made up entirely of quotes, plus the two around it.
  cursor_ = sqlbuild::WriteQuoted(Room(2 * s.size() + 2), s, quote);
}

namespace {

// What copying a dotted text found: the first three dots (positions in the whole text), how
// many dots there are, and whether a double quote occurs.
struct DotScan {
  std::size_t dots[3];
  std::size_t dot_count = 0;
  bool double_quote = false;

  void Dot(std::size_t at) {
    // Positions past the third are dropped but still counted, so the array is not overrun and a
    // name with too many dots can be told apart.
    if (dot_count < 3) dots[dot_count] = at;
    ++dot_count;
  }
};

// Copies `from` to `to`, noting in `scan` what it holds; `at` is the place of `from` in the
// whole text. One pass: names are short, and each library search would cost as much.
void CopyScanning(char* to, std::string_view from, std::size_t at, DotScan& scan) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    const char c = from[i];
    to[i] = c;
    if (c == '.') {
      scan.Dot(at + i);
    } else if (c == '"') {
      scan.double_quote = true;
    }
  }
}

}  // namespace

// The text comes from the arena when one is current, and that arena must then outlive the
// identifier; otherwise the identifier owns it. Characters need no alignment, hence the 1.
char* Identifier::Storage(std::size_t size) {
  if (NodeArena::Resource* arena = NodeArena::Current()) {
    return static_cast<char*>(arena->Allocate(size, 1));
  }
  owned_ = std::make_unique_for_overwrite<char[]>(size);
  return owned_.get();
}

Identifier::Identifier(std::string_view schema, std::string_view table, std::string_view column,
                       bool star)
    : schema_at_(0),
      schema_size_(schema.size()),
      table_at_(schema.size()),
      table_size_(table.size()),
      column_at_(schema.size() + table.size()),
      column_size_(column.size()),
      star_(star) {
  // The pieces side by side; dots inside them are part of the names.
  char* text = Storage(schema.size() + table.size() + column.size());
  // The scan serves to find double quotes here; dot positions are ignored, so 0 will do as the
  // start of each piece. For ("public", "orders", "meta.id") the text is "publicordersmeta.id",
  // with the table at 6 and the column at 12. A column given as "*" stays an ordinary name; a star
  // comes from the flag.
  DotScan scan;
  CopyScanning(text, schema, 0, scan);
  CopyScanning(text + table_at_, table, 0, scan);
  CopyScanning(text + column_at_, column, 0, scan);
  text_ = text;
  holds_double_quote_ = scan.double_quote;
}

// Splits by the number of dots: one gives table and column, two give schema, table and column.
// With none, or with more than two, the whole text is one column name.
Identifier::Identifier(const DottedText& dotted) {
  const std::size_t size = dotted.first.size() + (dotted.joined ? 1 + dotted.second.size() : 0);
  char* text = Storage(size);
  DotScan scan;
  CopyScanning(text, dotted.first, 0, scan);
  if (dotted.joined) {
    text[dotted.first.size()] = '.';
    // The joining dot is noted between the two copies, which keeps the positions in ascending
    // order.
    scan.Dot(dotted.first.size());
    CopyScanning(text + dotted.first.size() + 1, dotted.second, dotted.first.size() + 1, scan);
  }
  text_ = text;
  holds_double_quote_ = scan.double_quote;
  const std::size_t* dots = scan.dots;
  if (scan.dot_count == 1) {
    table_size_ = dots[0];
    column_at_ = dots[0] + 1;
  } else if (scan.dot_count == 2) {
    // For "public.users.id" the dots are at 6 and 12: the schema has 6 characters, the table
    // starts at 7 with 5, and the column starts at 13 with the remaining 2.
    schema_size_ = dots[0];
    table_at_ = dots[0] + 1;
    table_size_ = dots[1] - table_at_;
    column_at_ = dots[1] + 1;
  }
  column_size_ = size - column_at_;
  // Only a last piece that is exactly "*" becomes a star, which is written without quotes:
  // "users.*" gives "users".*.
  if (column() == "*") {
    column_size_ = 0;
    star_ = true;
  }
}

void Identifier::Render(RenderContext& ctx) const {
  if (ctx.failed()) return;
  // A text of just "." ends up here too, since both pieces around the dot are empty.
  if (schema_size_ == 0 && table_size_ == 0 && column_size_ == 0 && !star_) {
    ctx.Fail(core::Error::New(
        "sqlbuild: empty identifier: a schema, a table or a column name is required"));
    return;
  }
  const char quote = ctx.dialect().identifier_quote;
  // Nothing to double: each piece goes in whole.
  const bool plain = quote == '"' && !holds_double_quote_;
  auto write_piece = [plain, quote](char* at, std::string_view piece) {
    // The scan looked for the double quote character alone, so a dialect with another identifier
    // quote takes the doubling path for every name.
    if (!plain) return WriteQuoted(at, piece, quote);
    *at++ = quote;
    CopyShortText(at, piece.data(), piece.size());
    at += piece.size();
    *at++ = quote;
    return at;
  };
  // Room for the worst case (every character a quote to double) taken once for all pieces.
  char* at = ctx.Room(2 * (schema_size_ + table_size_ + column_size_) + 8);
  // The 8 extra characters are three pairs of quotes and two dots. With a star in place of the
  // column, 7 are enough.
  if (schema_size_ != 0) at = write_piece(at, schema());
  if (table_size_ != 0) {
    if (schema_size_ != 0) *at++ = '.';
    at = write_piece(at, table());
  }
  const bool qualified = schema_size_ != 0 || table_size_ != 0;
  if (star_) {
    if (qualified) *at++ = '.';
    *at++ = '*';
  } else if (column_size_ != 0) {
    if (qualified) *at++ = '.';
    at = write_piece(at, column());
  }
  // Room was taken for the worst case; this moves the end of the text to what was really written.
  ctx.Advance(at);
}

ExprPtr Ident(std::string_view dotted) {
  return MakeNode<const Identifier>(Identifier::DottedText{dotted, {}});
}

// The two pieces are joined inside the identifier's own storage, without a temporary string. An
// empty qualifier gives ".id", whose empty table piece is skipped, leaving "id".
ExprPtr QualifiedIdent(std::string_view qualifier, std::string_view name) {
  return MakeNode<const Identifier>(Identifier::DottedText{qualifier, name, true});
}

ExprPtr Ident(std::string_view schema, std::string_view table, std::string_view column) {
  return MakeNode<const Identifier>(schema, table, column);
}

// Replaces the "?" marks from left to right, one argument each. Marks left over once the arguments
// run out are written as they are, and arguments without a mark are not written. A "?" within a
// quoted part of the text counts as a mark too.
void RawFragment::Render(RenderContext& ctx) const {
  if (ctx.failed()) return;
  std::size_t next_arg = 0;
  std::size_t start = 0;
  // Arguments are rendered straight into the output, so a "?" inside them is never replaced.
  while (next_arg < args_.size()) {
    std::size_t mark = text_.find('?', start);
    if (mark == std::string::npos) break;
    ctx.Write(std::string_view(text_).substr(start, mark - start));
    args_[next_arg++]->Render(ctx);
    start = mark + 1;
  }
  ctx.Write(std::string_view(text_).substr(start));
}

ExprPtr Raw(std::string text, ExprList args) {
  return MakeNode<const RawFragment>(std::move(text), std::move(args));
}

// Writes a value as an SQL literal in the dialect's spelling. Lists call back into this function,
// so they can be nested; non-finite numbers and objects have no SQL form here and put the context
// into the failed state.
void RenderValue(RenderContext& ctx, const Value& value) {
  if (ctx.failed()) return;
  switch (value.kind()) {
    case Value::Kind::kNull:
      ctx.Write(ctx.dialect().null_literal);
      return;
    case Value::Kind::kBool:
      ctx.Write(value.AsBool() ? ctx.dialect().true_literal : ctx.dialect().false_literal);
      return;
    case Value::Kind::kInt: {
      constexpr std::size_t kDigits = 20;  // sign and 19 digits
      // The longest case, -9223372036854775808, takes exactly 20 characters, so to_chars cannot
      // run out of room.
      char* at = ctx.Room(kDigits);
      ctx.Advance(std::to_chars(at, at + kDigits, value.AsInt()).ptr);
      return;
    }
    case Value::Kind::kFloat: {
      if (!std::isfinite(value.AsFloat())) {
        ctx.Fail(core::Error::New("sqlbuild: unsupported value: a non-finite number"));
        return;
      }
      // Formatted aside: asking the output for room for the longest form would grow it.
      char text[kMaxPlainDecimalSize];
      const char* end = FormatPlainDecimal(text, value.AsFloat());
      ctx.Write(std::string_view(text, static_cast<std::size_t>(end - text)));
      return;
    }
    case Value::Kind::kText:
      ctx.WriteQuotedText(value.AsText());
      return;
    case Value::Kind::kList: {
      ctx.Write('(');
      bool first = true;
      for (const Value& item : value.AsList()) {
        if (!first) ctx.Write(", ");
        first = false;
        // A bad item does not end the loop, but the context has failed by then and the remaining
        // items return at once.
        RenderValue(ctx, item);
      }
      ctx.Write(')');
      return;
    }
    case Value::Kind::kObject:
      ctx.Fail(core::Error::New(
          "sqlbuild: unsupported value: an object cannot be written as an SQL value"));
      return;
  }
}

void Literal::Render(RenderContext& ctx) const { RenderValue(ctx, value_); }

ExprPtr Lit(const Value& value) { return MakeNode<const Literal>(value); }
ExprPtr Lit(Value&& value) { return MakeNode<const Literal>(std::move(value)); }

void ExprTuple::Render(RenderContext& ctx) const {
  ctx.Write('(');
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) ctx.Write(", ");
    items_[i]->Render(ctx);
  }
  ctx.Write(')');
}

std::string_view CompareOpText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return "=";
    case CompareOp::kNotEq:
      return "!=";
    case CompareOp::kGt:
      return ">";
    case CompareOp::kGte:
      return ">=";
    case CompareOp::kLt:
      return "<";
    case CompareOp::kLte:
      return "<=";
    case CompareOp::kIn:
      return "IN";
    case CompareOp::kNotIn:
      return "NOT IN";
    case CompareOp::kIs:
      return "IS";
    case CompareOp::kIsNot:
      return "IS NOT";
    case CompareOp::kLike:
      return "LIKE";
    case CompareOp::kNotLike:
      return "NOT LIKE";
    case CompareOp::kILike:
      return "ILIKE";
    case CompareOp::kNotILike:
      return "NOT ILIKE";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new operator is not handled.
  return "=";
}

// The parentheses keep a comparison whole wherever it is nested, whatever the precedence of the
// operators around it.
void Comparison::Render(RenderContext& ctx) const {
  ctx.Write('(');
  left_->Render(ctx);
  // The operator and its spaces in one write.
  char padded[16] = {' '};
  std::string_view op = CompareOpText(op_);
  // The longest operator, "NOT ILIKE", needs 9 characters plus 2 spaces. One longer than 14 would
  // not fit into padded.
  std::memcpy(padded + 1, op.data(), op.size());
  padded[op.size() + 1] = ' ';
  ctx.Write(std::string_view(padded, op.size() + 2));
  right_->Render(ctx);
  ctx.Write(')');
}

ExprPtr Compare(ExprPtr left, CompareOp op, ExprPtr right) {
  return MakeNode<const Comparison>(std::move(left), op, std::move(right));
}

ExprPtr CompareValue(ExprPtr left, CompareOp op, const Value& right) {
  return Compare(std::move(left), op, Lit(right));
}

ExprPtr CompareValue(ExprPtr left, CompareOp op, Value&& right) {
  return Compare(std::move(left), op, Lit(std::move(right)));
}

// Picks the operator by the kind of value. In SQL, "= NULL" does not come out true even for NULL,
// so NULL is compared with IS, as are booleans; a list becomes IN, and the rest use "=". Thus NULL
// gives ("a" IS NULL), 5 gives ("a" = 5) and a list of 1 and 2 gives ("a" IN (1, 2)).
ExprPtr Eq(ExprPtr left, const Value& right) {
  switch (right.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return CompareValue(std::move(left), CompareOp::kIs, right);
    case Value::Kind::kList:
      return CompareValue(std::move(left), CompareOp::kIn, right);
    default:
      return CompareValue(std::move(left), CompareOp::kEq, right);
  }
}

// Mirrors Eq with the negated operators; a kind of value moved to another operator in one should
// move in the other as well.
ExprPtr NotEq(ExprPtr left, const Value& right) {
  switch (right.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      return CompareValue(std::move(left), CompareOp::kIsNot, right);
    case Value::Kind::kList:
      return CompareValue(std::move(left), CompareOp::kNotIn, right);
    default:
      return CompareValue(std::move(left), CompareOp::kNotEq, right);
  }
}

namespace {
// A list as it is, any other value as a one-item list; the value is copied or moved as given.
template <class V>
ExprPtr CompareMembership(ExprPtr left, CompareOp op, V&& right) {
  if (right.IsList()) return CompareValue(std::move(left), op, std::forward<V>(right));
  // IN needs a parenthesized list on its right, which the list form supplies: 5 becomes (5).
  return CompareValue(std::move(left), op, Value::List({std::forward<V>(right)}));
}
}  // namespace

ExprPtr In(ExprPtr left, const Value& right) {
  return CompareMembership(std::move(left), CompareOp::kIn, right);
}

ExprPtr In(ExprPtr left, Value&& right) {
  return CompareMembership(std::move(left), CompareOp::kIn, std::move(right));
}

ExprPtr NotIn(ExprPtr left, const Value& right) {
  return CompareMembership(std::move(left), CompareOp::kNotIn, right);
}

ExprPtr NotIn(ExprPtr left, Value&& right) {
  return CompareMembership(std::move(left), CompareOp::kNotIn, std::move(right));
}

ExprPtr IsNull(ExprPtr left) { return CompareValue(std::move(left), CompareOp::kIs, Value()); }

ExprPtr IsNotNull(ExprPtr left) {
  return CompareValue(std::move(left), CompareOp::kIsNot, Value());
}

// Members are neither null nor empty conditions, here and in Append. Render relies on this: it
// writes a separator before every member but the first, and an empty one would leave a dangling
// AND or OR.
ConditionList::ConditionList(Kind kind, ExprList members)
    : kind_(kind), members_(std::move(members)) {
  // Drops what Append would not take, keeping the order and the buffer.
  std::erase_if(members_, [](const ExprPtr& m) { return m == nullptr || m->IsEmptyCondition(); });
}

void ConditionList::Append(ExprPtr member) {
  if (member == nullptr || member->IsEmptyCondition()) return;
  members_.push_back(std::move(member));
}

void ConditionList::Render(RenderContext& ctx) const {
  // A single member needs no parentheses of its own, and an empty list writes nothing. Two or more
  // are enclosed, so an OR inside an AND keeps its grouping.
  if (members_.size() == 1) {
    members_.front()->Render(ctx);
    return;
  }
  if (members_.empty()) return;
  ctx.Write('(');
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) ctx.Write(kind_ == Kind::kAnd ? " AND " : " OR ");
    members_[i]->Render(ctx);
  }
  ctx.Write(')');
}

std::shared_ptr<const ConditionList> And(ExprList members) {
  return MakeNode<const ConditionList>(ConditionList::Kind::kAnd, std::move(members));
}

std::shared_ptr<const ConditionList> Or(ExprList members) {
  return MakeNode<const ConditionList>(ConditionList::Kind::kOr, std::move(members));
}

// On failure the partly written text is dropped and the context's error is returned.
core::Result<std::string> RenderToText(const Expr& expr, const DialectOptions& dialect) {
  RenderContext ctx(dialect);
  expr.Render(ctx);
  if (ctx.failed()) return core::Fail(ctx.error());
  return ctx.TakeText();
}

bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  // Plain ASCII ranges, so the result does not depend on the locale. Digits are accepted after the
  // first character.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// "public.my_udaf": plain words joined by dots name a function in a schema, and are as safe
// written bare as one plain word; quoted whole they would name no function.
bool IsPlainQualifiedName(std::string_view name) {
  for (;;) {
    const std::size_t dot = name.find('.');
    // Each piece must be a plain word. An empty one fails, which rules out ".a", "a." and "a..b".
    if (!IsPlainName(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

// A plain name goes in unquoted, so the database resolves it like any built-in function. Any other
// name is quoted as a whole: my func becomes "my func"(...).
void FunctionCall::Render(RenderContext& ctx) const {
  if (ctx.failed()) return;
  if (IsPlainQualifiedName(name_)) {
    ctx.Write(name_);
  } else {
    ctx.WriteQuotedIdentifier(name_);
  }
  ctx.Write('(');
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (i > 0) ctx.Write(", ");
    args_[i]->Render(ctx);
  }
  ctx.Write(')');
}

ExprPtr Func(std::string name, ExprList args) {
  return MakeNode<const FunctionCall>(std::move(name), std::move(args));
}

void Cast::Render(RenderContext& ctx) const {
  ctx.Write("CAST(");
  expr_->Render(ctx);
  ctx.Write(" AS ");
  // The type is written exactly as given, with neither quoting nor checking, so it has to be valid
  // SQL type text such as VARCHAR(20).
  ctx.Write(type_);
  ctx.Write(')');
}

void Aliased::Render(RenderContext& ctx) const {
  expr_->Render(ctx);
  ctx.Write(" AS ");
  alias_.Render(ctx);
}

ExprPtr As(ExprPtr expr, std::string_view alias) {
  return MakeNode<const Aliased>(std::move(expr), alias);
}

void Ordered::Render(RenderContext& ctx) const {
  expr_->Render(ctx);
  // The direction is spelled out in both cases rather than left to the database's default.
  ctx.Write(ascending_ ? " ASC" : " DESC");
}

}  // namespace sqlbuild
