#pragma once
// SQL expression nodes. Each node renders itself into a RenderContext; the first failure met
// while rendering (an empty identifier, an object value, ...) is kept by the context and
// nothing more is written after it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "sqlbuild/dialect.h"
#include "sqlbuild/value.h"

namespace sqlbuild {

// Copies a short text as two overlapping fixed-size moves instead of a library call; names and
// the pieces of a statement are mostly a few bytes long.
inline void CopyShortText(char* to, const char* from, std::size_t size) {
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

class RenderContext {
 public:
  explicit RenderContext(const DialectOptions& dialect, std::size_t expected_size = 256)
      : dialect_(dialect) {
    Grow(expected_size);
  }
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  const DialectOptions& dialect() const { return dialect_; }

  // Writes go straight into a buffer with room to spare: statements are written in many small
  // pieces, and a library append with its checks and copy call costs more than the piece.
  void Write(std::string_view text) {
    if (error_) return;
    char* at = Room(text.size());
    CopyShortText(at, text.data(), text.size());
    cursor_ = at + text.size();
  }
  // One character (brackets, separators).
  void Write(char c) {
    if (error_) return;
    *Room(1) = c;
    ++cursor_;
  }
  // A name between identifier quotes / a text between text quotes, inner quotes doubled.
  void WriteQuotedIdentifier(std::string_view name) { WriteQuoted(name, dialect_.identifier_quote); }
  void WriteQuotedText(std::string_view text) { WriteQuoted(text, dialect_.text_quote); }

  // For writers that format in place: room for `size` more characters at the end of the text.
  // Whatever they wrote there becomes text with Advance(end of what was written).
  char* Room(std::size_t size) {
    if (static_cast<std::size_t>(limit_ - cursor_) < size) [[unlikely]] Grow(size);
    return cursor_;
  }
  void Advance(char* written_end) { cursor_ = written_end; }

  bool failed() const { return static_cast<bool>(error_); }
  // Keeps the first failure only.
  void Fail(core::Error error) {
    if (!error_) error_ = std::move(error);
  }
  const core::Error& error() const { return error_; }

  // The text written so far; the context is spent afterwards.
  std::string TakeText() {
    buffer_.resize(static_cast<std::size_t>(cursor_ - buffer_.data()));
    cursor_ = limit_ = nullptr;
    return std::move(buffer_);
  }

 private:
  void WriteQuoted(std::string_view s, char quote);
  void Grow(std::size_t size);

  const DialectOptions& dialect_;
  // All of its size is usable; the text is [data, cursor_), the room [cursor_, limit_).
  std::string buffer_;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  core::Error error_;
};

// Storage for the nodes of one build. While a NodeArena::Scope is open on a thread, MakeNode
// (and so every node factory below) places new nodes in that arena instead of one heap block
// each; nothing is freed until the arena goes. Whoever opens a scope must keep the arena alive
// as long as any node made in it (SelectStatement::KeepArena).
class NodeArena {
 public:
  // Hands out the arena's memory. The usual request is served inline from the first block by
  // moving a pointer (the library's monotonic resource is reached only through a virtual call);
  // what does not fit goes to a monotonic resource that grows from the heap. Freeing is a no-op.
  class Resource final : public std::pmr::memory_resource {
   public:
    void* Allocate(std::size_t bytes, std::size_t alignment) {
      const std::size_t padding = -reinterpret_cast<std::uintptr_t>(free_) & (alignment - 1);
      if (padding + bytes <= static_cast<std::size_t>(end_ - free_)) [[likely]] {
        void* at = free_ + padding;
        free_ += padding + bytes;
        return at;
      }
      return overflow_.allocate(bytes, alignment);
    }

    // Places a T in the arena; the arena runs its destructor when it goes, newest first.
    // A node that reports holding nothing but memory of the arena (OwnsOnlyArenaMemory) has
    // nothing for its destructor to do, so the arena leaves it out: most nodes of a build.
    template <class T, class... Args>
    T* Construct(Args&&... args) {
      T* object = ::new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(args)...);
      if constexpr (requires { object->OwnsOnlyArenaMemory(); }) {
        if (object->OwnsOnlyArenaMemory()) return object;
      }
      auto* entry = static_cast<PendingDestructor*>(
          Allocate(sizeof(PendingDestructor), alignof(PendingDestructor)));
      *entry = {pending_, object, [](void* made) { static_cast<T*>(made)->~T(); }};
      pending_ = entry;
      return object;
    }

    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
    ~Resource() override {
      for (PendingDestructor* entry = pending_; entry != nullptr; entry = entry->next) {
        entry->destroy(entry->object);
      }
    }

   private:
    friend class NodeArena;
    Resource(std::byte* block, std::size_t size) : free_(block), end_(block + size) {}

    struct PendingDestructor {
      PendingDestructor* next;
      void* object;
      void (*destroy)(void*);
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
      return Allocate(bytes, alignment);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& other) const noexcept override {
      return this == &other;
    }

    std::byte* free_;
    std::byte* end_;
    PendingDestructor* pending_ = nullptr;
    std::pmr::monotonic_buffer_resource overflow_;
  };

  NodeArena() : first_block_(TakeSpareBlock()), resource_(first_block_.get(), kFirstBlockSize) {}
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  class Scope {
   public:
    explicit Scope(NodeArena& arena) : previous_(current_) { current_ = &arena.resource_; }
    ~Scope() { current_ = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Resource* previous_;
  };

  // The arena of the innermost open scope on this thread, or nullptr. Inline: every node and
  // list asks.
  static Resource* Current() { return current_; }

 private:
  static inline thread_local Resource* current_ = nullptr;

  // Room for the nodes of a usual aggregate build (three rules, a score of filters), so that
  // it needs no second block.
  static constexpr std::size_t kFirstBlockSize = 24576;

  // Each thread keeps the first block of its last arena for the next one: a block this size
  // is past the allocator's per-thread caches, and taking and returning it would cost more
  // than many nodes.
  struct GiveBackBlock {
    void operator()(std::byte* block) const noexcept;
  };
  using Block = std::unique_ptr<std::byte[], GiveBackBlock>;
  static Block TakeSpareBlock();

  // Declared before the resource, so that the nodes are destroyed before their block goes.
  Block first_block_;
  Resource resource_;
};

// The allocator of the lists inside nodes: the arena of the scope open where the list was made,
// else the heap. A list made in a build is freed with its arena, never one by one. A copy
// chooses again, so that a copy made after the build does not point into its arena.
template <class T>
class NodeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  NodeAllocator() noexcept : arena_(NodeArena::Current()) {}
  template <class U>
  NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena()) {}

  explicit NodeAllocator(NodeArena::Resource* arena) noexcept : arena_(arena) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    // Memory from the arena goes back with the arena.
    if (arena_ == nullptr) std::allocator<T>().deallocate(p, n);
  }
  NodeAllocator select_on_container_copy_construction() const { return NodeAllocator(); }

  NodeArena::Resource* arena() const { return arena_; }
  friend bool operator==(const NodeAllocator& a, const NodeAllocator& b) {
    return a.arena_ == b.arena_;
  }

 private:
  NodeArena::Resource* arena_;
};

// A node of type T, in the current arena when one is open. A node in an arena is owned by the
// arena alone: the pointer returned shares no ownership, so copying and dropping it count
// nothing (no atomic operations) and the arena destroys the node when it goes.
template <class T, class... Args>
std::shared_ptr<T> MakeNode(Args&&... args) {
  using Node = std::remove_const_t<T>;
  if (NodeArena::Resource* arena = NodeArena::Current()) {
    return std::shared_ptr<T>(std::shared_ptr<void>(),
                              arena->Construct<Node>(std::forward<Args>(args)...));
  }
  return std::make_shared<Node>(std::forward<Args>(args)...);
}

class Expr {
 public:
  virtual ~Expr() = default;
  virtual void Render(RenderContext& ctx) const = 0;
  // True for a condition list without members: such lists vanish from other lists and clauses.
  virtual bool IsEmptyCondition() const { return false; }
};
using ExprPtr = std::shared_ptr<const Expr>;
// The operands and members that a node holds.
using ExprList = std::vector<ExprPtr, NodeAllocator<ExprPtr>>;

// Whether destroying these would free nothing: a node pointer that shares no ownership (a node
// of an arena, or none), a list with its buffer in an arena (or none) holding only such.
inline bool OwnsOnlyArenaMemory(const ExprPtr& node) { return node.use_count() == 0; }
inline bool OwnsOnlyArenaMemory(const ExprList& list) {
  if (list.capacity() != 0 && list.get_allocator().arena() == nullptr) return false;
  for (const ExprPtr& node : list) {
    if (!OwnsOnlyArenaMemory(node)) return false;
  }
  return true;
}

// schema.table.column; empty parts are left out, the column may be the star.
class Identifier final : public Expr {
 public:
  Identifier(std::string_view schema, std::string_view table, std::string_view column,
             bool star = false);
  // The identifier that a dotted text parses to, given whole or as `first` + "." + `second`
  // (a qualifier and a name), read and copied in one pass. Dotted-name parsing: "t.c" -> table,
  // column; "s.t.c" -> schema, table, column; one piece, or four and more, -> one column named
  // by the whole text; a column "*" is the star.
  struct DottedText {
    std::string_view first, second;
    bool joined = false;
  };
  explicit Identifier(const DottedText& dotted);
  // A copy gets storage of its own, chosen as for a new identifier.
  Identifier(const Identifier& other)
      : Identifier(other.schema(), other.table(), other.column(), other.star_) {}
  Identifier(Identifier&&) noexcept = default;
  Identifier& operator=(const Identifier&) = delete;
  Identifier& operator=(Identifier&&) = delete;

  static Identifier Star(std::string_view schema, std::string_view table) {
    return Identifier(schema, table, {}, true);
  }
  static Identifier Parse(std::string_view dotted) { return Identifier(DottedText{dotted, {}}); }

  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const { return owned_ == nullptr; }

  std::string_view schema() const { return {text_ + schema_at_, schema_size_}; }
  std::string_view table() const { return {text_ + table_at_, table_size_}; }
  std::string_view column() const { return {text_ + column_at_, column_size_}; }
  bool star() const { return star_; }

 private:
  // Room for the text: in the arena of the build when a scope is open (freed with it), else in
  // a block the identifier owns.
  char* Storage(std::size_t size);

  std::unique_ptr<char[]> owned_;
  // The pieces lie in this text at their offsets.
  const char* text_ = nullptr;
  std::size_t schema_at_ = 0, schema_size_ = 0;
  std::size_t table_at_ = 0, table_size_ = 0;
  std::size_t column_at_ = 0, column_size_ = 0;
  bool star_ = false;
  // Whether the text holds a double quote, the usual identifier quote: without one, a piece is
  // written between quotes as it stands, with no character-by-character look.
  bool holds_double_quote_ = false;
};

ExprPtr Ident(std::string_view dotted);  // shared Identifier::Parse
// Ident(qualifier + "." + name), without putting the joined text together first.
ExprPtr QualifiedIdent(std::string_view qualifier, std::string_view name);
ExprPtr Ident(std::string_view schema, std::string_view table, std::string_view column);

// SQL text written as it stands; each "?" takes the rendering of the next argument while
// arguments remain, later ones stay "?".
class RawFragment final : public Expr {
 public:
  RawFragment(std::string text, ExprList args) : text_(std::move(text)), args_(std::move(args)) {}
  void Render(RenderContext& ctx) const override;

 private:
  std::string text_;
  ExprList args_;
};
ExprPtr Raw(std::string text, ExprList args = {});

// A value written inline: NULL, TRUE/FALSE, numbers, quoted texts, "(a, b)" lists.
class Literal final : public Expr {
 public:
  explicit Literal(const Value& value) : value_(value) {}
  explicit Literal(Value&& value) : value_(std::move(value)) {}
  void Render(RenderContext& ctx) const override;
  // Texts are left to their destructor: whether a text owns a heap block is the library's affair.
  bool OwnsOnlyArenaMemory() const {
    return value_.kind() != Value::Kind::kText && value_.kind() != Value::Kind::kList &&
           value_.kind() != Value::Kind::kObject;
  }
  const Value& value() const { return value_; }

 private:
  Value value_;
};
ExprPtr Lit(const Value& value);
ExprPtr Lit(Value&& value);
// Writes one value by the literal rules; fails the context on an object or a non-finite number.
void RenderValue(RenderContext& ctx, const Value& value);

// "(" a, b, ... ")" of expressions.
class ExprTuple final : public Expr {
 public:
  explicit ExprTuple(ExprList items) : items_(std::move(items)) {}
  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const { return sqlbuild::OwnsOnlyArenaMemory(items_); }

 private:
  ExprList items_;
};

enum class CompareOp {
  kEq,
  kNotEq,
  kGt,
  kGte,
  kLt,
  kLte,
  kIn,
  kNotIn,
  kIs,
  kIsNot,
  kLike,
  kNotLike,
  kILike,
  kNotILike,
};
std::string_view CompareOpText(CompareOp op);

// "(" left op right ")".
class Comparison final : public Expr {
 public:
  Comparison(ExprPtr left, CompareOp op, ExprPtr right)
      : left_(std::move(left)), op_(op), right_(std::move(right)) {}
  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const {
    return sqlbuild::OwnsOnlyArenaMemory(left_) && sqlbuild::OwnsOnlyArenaMemory(right_);
  }

 private:
  ExprPtr left_;
  CompareOp op_;
  ExprPtr right_;
};

ExprPtr Compare(ExprPtr left, CompareOp op, ExprPtr right);
// The value is copied into the node once (or moved, when handed over).
ExprPtr CompareValue(ExprPtr left, CompareOp op, const Value& right);
ExprPtr CompareValue(ExprPtr left, CompareOp op, Value&& right);
// null -> IS NULL, boolean -> IS TRUE/FALSE, list -> IN, anything else -> =.
ExprPtr Eq(ExprPtr left, const Value& right);
// null -> IS NOT NULL, boolean -> IS NOT TRUE/FALSE, list -> NOT IN, anything else -> !=.
ExprPtr NotEq(ExprPtr left, const Value& right);
// A list as it is, any other value as a one-item list.
ExprPtr In(ExprPtr left, const Value& right);
ExprPtr In(ExprPtr left, Value&& right);
ExprPtr NotIn(ExprPtr left, const Value& right);
ExprPtr NotIn(ExprPtr left, Value&& right);
ExprPtr IsNull(ExprPtr left);
ExprPtr IsNotNull(ExprPtr left);

// AND / OR list. Empty member lists are dropped when added; an empty list renders nothing,
// one member renders alone, several render as "(" a AND b ")".
class ConditionList final : public Expr {
 public:
  enum class Kind { kAnd, kOr };
  explicit ConditionList(Kind kind) : kind_(kind) {}
  ConditionList(Kind kind, ExprList members);

  void Append(ExprPtr member);
  bool IsEmptyCondition() const override { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const { return sqlbuild::OwnsOnlyArenaMemory(members_); }

 private:
  Kind kind_;
  ExprList members_;
};
std::shared_ptr<const ConditionList> And(ExprList members);
std::shared_ptr<const ConditionList> Or(ExprList members);

// name(arg, ...). A name that is not a plain word (letters, digits, "_") is written as a
// quoted identifier so that it cannot change the statement around it.
class FunctionCall final : public Expr {
 public:
  FunctionCall(std::string name, ExprList args) : name_(std::move(name)), args_(std::move(args)) {}
  void Render(RenderContext& ctx) const override;

 private:
  std::string name_;
  ExprList args_;
};
ExprPtr Func(std::string name, ExprList args);

// CAST(expr AS type); the type name comes from code, never from input, and is written as is.
class Cast final : public Expr {
 public:
  Cast(ExprPtr expr, std::string type) : expr_(std::move(expr)), type_(std::move(type)) {}
  void Render(RenderContext& ctx) const override;

 private:
  ExprPtr expr_;
  std::string type_;
};

// expr AS alias, the alias going through dotted-name parsing.
class Aliased final : public Expr {
 public:
  Aliased(ExprPtr expr, std::string_view alias)
      : expr_(std::move(expr)), alias_(Identifier::Parse(alias)) {}
  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const {
    return sqlbuild::OwnsOnlyArenaMemory(expr_) && alias_.OwnsOnlyArenaMemory();
  }

 private:
  ExprPtr expr_;
  Identifier alias_;
};
ExprPtr As(ExprPtr expr, std::string_view alias);

class Ordered final : public Expr {
 public:
  Ordered(ExprPtr expr, bool ascending) : expr_(std::move(expr)), ascending_(ascending) {}
  void Render(RenderContext& ctx) const override;
  bool OwnsOnlyArenaMemory() const { return sqlbuild::OwnsOnlyArenaMemory(expr_); }

 private:
  ExprPtr expr_;
  bool ascending_;
};

// The text of one expression, or the first failure met while rendering it.
core::Result<std::string> RenderToText(const Expr& expr, const DialectOptions& dialect = {});

// A plain SQL word: a letter or "_", then letters, digits or "_".
bool IsPlainName(std::string_view name);

}  // namespace sqlbuild
