// The nodes of a build live in an arena that the returned statement keeps alive: statements
// must stay usable after their rules are gone, through copies and moves, and the arena scope
// must not leak out of a build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlbuild/aggregate.h"
#include "sqlbuild/expr.h"
#include "sqlbuild/rule_model.h"
#include "sqlbuild/wire_rule.h"

namespace sqlbuild::builder {
namespace {

std::vector<common::Rule> Rules(std::string_view json) {
  auto wire = types::DecodeRuleGroup(json);
  EXPECT_TRUE(wire.has_value());
  return wire ? common::ReqRuleGroupToRuleGroup(std::move(*wire)) : std::vector<common::Rule>{};
}

constexpr std::string_view kRules = R"([
  {"table_name": ["public", "sales"], "alias": "s",
   "with": [{"alias": "recent", "table_name": "public.sales_2024"}],
   "column": [{"name": "region"}, {"name": "amount", "as": "total", "fun": "SUM"}],
   "group": ["region"],
   "filter": [{"table_name": "s", "name": "a_rather_long_column_name", "action": "IN",
               "value": ["a text longer than the short string buffer", null],
               "logical": "or"},
              {"table_name": "s", "name": "day", "action": "GTE", "value": "2024-01-01"}],
   "sort": [{"name": "total", "direction": 1}], "limit": 5},
  {"table_name": ["public", "regions"], "join_type": "LEFT", "foreign_key": ["code"],
   "join_table": ["s"], "join_column": ["region"], "column": [{"name": "manager"}]}
])";

TEST(NodeArenaTest, StatementsOutliveTheirRulesThroughCopiesAndMoves) {
  RegisterDialect("vertica");
  std::string aggregate_sql, count_sql;
  std::optional<SelectStatement> aggregate_copy, count_moved;
  {
    auto rules = Rules(kRules);
    SelectStatement aggregate = BuildAggregate("vertica", rules);
    SelectStatement count = BuildAggregateCount("vertica", rules);
    aggregate_sql = aggregate.ToSQL().value_or("<failed>");
    count_sql = count.ToSQL().value_or("<failed>");
    aggregate_copy.emplace(aggregate);
    count_moved.emplace(std::move(count));
  }  // the rules and the original statements go here
  EXPECT_NE(aggregate_sql.find("'a text longer than the short string buffer'"), std::string::npos);
  EXPECT_EQ(aggregate_copy->ToSQL().value_or("<failed>"), aggregate_sql);
  EXPECT_EQ(count_moved->ToSQL().value_or("<failed>"), count_sql);
}

TEST(NodeArenaTest, AssignedStatementsLetGoOfTheirOldNodesBeforeTheirOldArena) {
  RegisterDialect("vertica");
  auto rules = Rules(kRules);
  const std::string want = BuildAggregate("vertica", rules).ToSQL().value_or("<failed>");
  SelectStatement moved_into = BuildAggregateCount("vertica", rules);
  moved_into = BuildAggregate("vertica", rules);
  EXPECT_EQ(moved_into.ToSQL().value_or("<failed>"), want);
  SelectStatement copied_into = BuildAggregateCount("vertica", rules);
  const SelectStatement source = BuildAggregate("vertica", rules);
  copied_into = source;
  EXPECT_EQ(copied_into.ToSQL().value_or("<failed>"), want);
  copied_into = copied_into;  // assigning a statement to itself changes nothing
  EXPECT_EQ(copied_into.ToSQL().value_or("<failed>"), want);
}

TEST(NodeArenaTest, ScopesNestAndEndWithTheBuild) {
  EXPECT_EQ(NodeArena::Current(), nullptr);
  auto rules = Rules(kRules);
  SelectStatement built = BuildAggregate("vertica", rules);
  EXPECT_EQ(NodeArena::Current(), nullptr);  // not left open by the build
  NodeArena outer_arena, inner_arena;
  {
    NodeArena::Scope outer(outer_arena);
    std::pmr::memory_resource* outer_resource = NodeArena::Current();
    ASSERT_NE(outer_resource, nullptr);
    {
      NodeArena::Scope inner(inner_arena);
      EXPECT_NE(NodeArena::Current(), outer_resource);
      EXPECT_NE(NodeArena::Current(), nullptr);
    }
    EXPECT_EQ(NodeArena::Current(), outer_resource);
  }
  EXPECT_EQ(NodeArena::Current(), nullptr);
  // Nodes made outside any scope live on their own and need no arena.
  ExprPtr alone = Ident("t.c");
  EXPECT_EQ(RenderToText(*alone).value_or("<failed>"), R"("t"."c")");
}

TEST(NodeArenaTest, ListsTakeTheArenaOfTheirScopeAndCopiesChooseAgain) {
  // The nodes live on their own, so only the list's buffer can point into the arena.
  ExprPtr a = Ident("t.a");
  ExprPtr b = Ident("t.b");
  auto arena = std::make_unique<NodeArena>();
  std::optional<ExprList> made;
  {
    NodeArena::Scope scope(*arena);
    made.emplace(ExprList{a, b});
    EXPECT_EQ(made->get_allocator().arena(), NodeArena::Current());
  }
  ExprList copy(*made);
  EXPECT_EQ(copy.get_allocator().arena(), nullptr);
  made.reset();
  arena.reset();  // a copy still in the arena would now be read after it is freed
  EXPECT_EQ(RenderToText(*Func("f", std::move(copy))).value_or("<failed>"),
            R"(f("t"."a", "t"."b"))");
}

TEST(NodeArenaTest, TheArenaOwnsItsNodesAndTheyLetGoOfWhatTheyHoldWhenItGoes) {
  // Each kind of node that can hold another, given one made on its own (so it is counted) next
  // to one made in the arena: the arena must still let go of the counted one when it goes.
  struct Case {
    std::string name;
    std::function<ExprPtr(ExprPtr outside)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"function", [](ExprPtr o) { return Func("f", ExprList{o, Ident("t.b")}); },
       R"(f("t"."a", "t"."b"))"},
      {"comparison left", [](ExprPtr o) { return Compare(o, CompareOp::kEq, Ident("t.b")); },
       R"(("t"."a" = "t"."b"))"},
      {"comparison right", [](ExprPtr o) { return Compare(Ident("t.b"), CompareOp::kLt, o); },
       R"(("t"."b" < "t"."a"))"},
      {"condition list",
       [](ExprPtr o) { return And({CompareValue(Ident("t.b"), CompareOp::kGt, Value::Int(1)), o}); },
       R"((("t"."b" > 1) AND "t"."a"))"},
      {"alias", [](ExprPtr o) { return As(o, "x"); }, R"("t"."a" AS "x")"},
      {"ordering", [](ExprPtr o) { return MakeNode<const Ordered>(o, false); }, R"("t"."a" DESC)"},
      {"tuple", [](ExprPtr o) { return MakeNode<const ExprTuple>(ExprList{Ident("t.b"), o}); },
       R"(("t"."b", "t"."a"))"},
      {"cast", [](ExprPtr o) { return MakeNode<const Cast>(o, "TEXT"); },
       R"(CAST("t"."a" AS TEXT))"},
      {"raw fragment", [](ExprPtr o) { return Raw("MAX(?)", {o}); }, R"(MAX("t"."a"))"},
  };
  for (const Case& c : cases) {
    ExprPtr outside = Ident("t.a");
    auto arena = std::make_unique<NodeArena>();
    ExprPtr node;
    {
      NodeArena::Scope scope(*arena);
      node = c.make(outside);
    }
    EXPECT_EQ(outside.use_count(), 2) << c.name;
    EXPECT_EQ(RenderToText(*node).value_or("<failed>"), c.want) << c.name;
    node.reset();
    EXPECT_EQ(outside.use_count(), 2) << c.name;  // dropping a pointer to an arena node frees nothing
    arena.reset();
    EXPECT_EQ(outside.use_count(), 1) << c.name;  // the holder was destroyed with its arena
  }
}

TEST(NodeArenaTest, BlocksAreAlignedApartAndStillServedPastTheFirstBlock) {
  // Odd sizes between aligned ones, until well past the first block: each block must start at
  // its alignment and keep what was written into it while the others are filled.
  struct Request {
    std::size_t bytes, alignment;
  };
  constexpr Request kRequests[] = {{1, 1}, {24, 8},  {3, 1}, {16, 16}, {5, 2}, {40, 8},
                                   {7, 4}, {64, 16}, {1, 8}, {300, 8}, {2, 2}, {9, 16}};
  auto arena = std::make_unique<NodeArena>();
  NodeArena::Scope scope(*arena);
  NodeArena::Resource* resource = NodeArena::Current();
  ASSERT_NE(resource, nullptr);
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  std::size_t total = 0;
  for (int round = 0; total < 3 * 24576; ++round) {
    for (const Request& request : kRequests) {
      auto* block =
          static_cast<unsigned char*>(resource->Allocate(request.bytes, request.alignment));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % request.alignment, 0u)
          << request.bytes << " bytes aligned to " << request.alignment;
      std::memset(block, static_cast<int>(blocks.size() % 251), request.bytes);
      blocks.emplace_back(block, request.bytes);
      total += request.bytes;
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, bytes] = blocks[i];
    for (std::size_t at = 0; at < bytes; ++at) {
      ASSERT_EQ(block[at], static_cast<unsigned char>(i % 251)) << "block " << i << " overwritten";
    }
  }
}

}  // namespace
}  // namespace sqlbuild::builder
