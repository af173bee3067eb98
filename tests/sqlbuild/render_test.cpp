// Rendering of expression nodes, values and select statements to SQL text.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "sqlbuild/expr.h"
#include "sqlbuild/select.h"
#include "sqlbuild/value.h"

namespace sqlbuild {
namespace {

// Returns the SQL text so that a case table can compare it directly. EXPECT_TRUE does not stop the
// test, and the error is read only when the check fails. The "<failed>" text then makes the
// caller's comparison fail too, with the case's name beside it.
std::string Render(const ExprPtr& expr) {
  auto text = RenderToText(*expr);
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  return text.value_or("<failed>");
}

// Takes the strings by value so that each can be moved into its text value. The result is a single
// list value, the form that makes Eq and NotEq choose IN and NOT IN.
Value Texts(std::vector<std::string> items) {
  ValueList list;
  for (auto& s : items) list.push_back(Value::Text(std::move(s)));
  return Value::List(std::move(list));
}

// Up to three pieces are quoted one by one. Four or more are not split at all and become one
// quoted name, dots included. Empty pieces are dropped, and a star stays unquoted only as the last
// piece of a name that is split.
TEST(DottedNameTest, ParsesPiecesIntoSchemaTableColumn) {
  struct Case {
    std::string dotted;
    std::string want;
  };
  // For example, "a..b" splits into a, an empty piece and b, and renders as "a"."b". "a.b.c.*" has
  // four pieces, so its star ends up inside the quotes as plain text.
  const std::vector<Case> cases = {
      {"amount", R"("amount")"},
      {"s.amount", R"("s"."amount")"},
      {"public.sales.amount", R"("public"."sales"."amount")"},
      {"a.b.c.d", R"("a.b.c.d")"},
      {".amount", R"("amount")"},
      {"sales.*", R"("sales".*)"},
      {"public.sales.*", R"("public"."sales".*)"},
      {"*", "*"},
      {"a.b.c.*", R"("a.b.c.*")"},
      {"a..b", R"("a"."b")"},
      {"sales.", R"("sales")"},
      {R"(we"ird)", R"("we""ird")"},
      {"Mixed Case", R"("Mixed Case")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(Ident(c.dotted)), c.want) << c.dotted;
  }
}

// The quote to double is the dialect's: a name holding the other kind writes it as it stands.
TEST(DottedNameTest, QuotesFollowTheDialect) {
  // Only the identifier quote differs from the default options, so any difference between the two
  // expected columns comes from that one character.
  DialectOptions backticks;
  backticks.identifier_quote = '`';
  struct Case {
    std::string dotted;
    std::string want_default, want_backticks;
  };
  // The fourth name holds a double quote in its outer pieces and a backtick in the middle one.
  // Each dialect therefore has to double in some pieces and copy the others unchanged within a
  // single name.
  const std::vector<Case> cases = {
      {"s.amount", R"("s"."amount")", "`s`.`amount`"},
      {R"(s.we"ird)", R"("s"."we""ird")", R"(`s`.`we"ird`)"},
      {"s.we`ird", R"("s"."we`ird")", "`s`.`we``ird`"},
      {R"(a"b.c`d.e"f)", R"("a""b"."c`d"."e""f")", R"(`a"b`.`c``d`.`e"f`)"},
      {"a_rather_long_schema_name.table.column_name_past_sixteen",
       R"("a_rather_long_schema_name"."table"."column_name_past_sixteen")",
       "`a_rather_long_schema_name`.`table`.`column_name_past_sixteen`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(Ident(c.dotted)), c.want_default) << c.dotted;
    // A failed rendering turns into "<failed>" and shows up as a mismatch, so no missing text is
    // ever read.
    EXPECT_EQ(RenderToText(*Ident(c.dotted), backticks).value_or("<failed>"), c.want_backticks)
        << c.dotted;
  }
}

// Dropping empty pieces is fine while one remains, as with ".amount". Here nothing is left to
// quote, so rendering has to return an error and not an empty string, which would leave a gap in
// the statement.
TEST(DottedNameTest, AllPartsEmptyFailsTheRendering) {
  for (std::string dotted : {"", "."}) {
    auto text = RenderToText(*Ident(dotted));
    ASSERT_FALSE(text.has_value()) << dotted;
    EXPECT_NE(text.error().Text().find("empty identifier"), std::string::npos);
  }
}

// QualifiedIdent takes qualifier and name apart but must follow the rules for the joined text,
// even when either part contains dots itself. Ident on the concatenated string serves as the
// reference.
TEST(DottedNameTest, QualifiedNamesParseAsTheJoinedText) {
  const std::string long_name(300, 'x');
  // The pair "a.b.c" and "d" joins to four pieces and so must become one quoted name, while "s"
  // and "a.b" join to three that are quoted separately. An empty qualifier must act like a leading
  // dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "amount"},  {"public.sales", "amount"},
      {"", "amount"},   {"s", ""},
      {"a.b.c", "d"},   {"s", "*"},
      {"s", "a.b"},     {long_name, "c"},
      {"s", long_name}, {"public." + long_name, "c"},
  };
  for (const auto& [qualifier, name] : cases) {
    auto joined = RenderToText(*Ident(qualifier + "." + name));
    auto qualified = RenderToText(*QualifiedIdent(qualifier, name));
    // Success is compared before the texts, since a failed result has no text to dereference. Two
    // failures count as agreement.
    ASSERT_EQ(joined.has_value(), qualified.has_value()) << qualifier << " " << name;
    if (joined) {
      EXPECT_EQ(*qualified, *joined) << qualifier << " " << name;
    }
  }
}

// Numbers are written without an exponent whatever their size, using the shortest digits that read
// back to the same double. Text doubles single quotes and leaves backslashes and double quotes
// alone.
TEST(ValueTest, RendersInlineLiterals) {
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  // Some expected digits differ from the number in the source. 9007199254740993 lies between two
  // doubles and is stored as 9007199254740992. The double nearest to 1e23 is slightly below it,
  // yet its shortest digits are a 1 followed by 23 zeros. The largest double has 17 significant
  // digits, padded with 292 zeros to 309 places.
  const std::vector<Case> cases = {
      {"null", Value::Null(), "NULL"},
      {"true", Value::Bool(true), "TRUE"},
      {"false", Value::Bool(false), "FALSE"},
      {"negative integer", Value::Int(-42), "-42"},
      {"largest integer", Value::Int(std::numeric_limits<std::int64_t>::max()),
       "9223372036854775807"},
      {"whole float", Value::Float(100), "100"},
      {"fraction", Value::Float(2.5), "2.5"},
      {"tenth", Value::Float(0.1), "0.1"},
      {"1e21 without exponent", Value::Float(1e21), "1000000000000000000000"},
      {"1e-7 without exponent", Value::Float(1e-7), "0.0000001"},
      {"1.5e6", Value::Float(1.5e6), "1500000"},
      {"negative fraction", Value::Float(-0.25), "-0.25"},
      // Around the quick path for whole numbers.
      {"zero", Value::Float(0), "0"},
      {"negative zero keeps its sign", Value::Float(-0.0), "-0"},
      {"negative whole float", Value::Float(-7), "-7"},
      {"largest quick whole float", Value::Float(999999999999999), "999999999999999"},
      {"1e15", Value::Float(1e15), "1000000000000000"},
      {"above the exact integers", Value::Float(9007199254740993.0), "9007199254740992"},
      {"whole part and fraction", Value::Float(123456789.5), "123456789.5"},
      {"shortest round trip", Value::Float(0.1 + 0.2), "0.30000000000000004"},
      {"largest double", Value::Float(std::numeric_limits<double>::max()),
       "17976931348623157" + std::string(292, '0')},
      {"1e23 as its shortest digits", Value::Float(1e23), "1" + std::string(23, '0')},
      {"negative beyond the exact integers", Value::Float(-1.5e300), "-15" + std::string(299, '0')},
      {"2^53 + 2", Value::Float(9007199254740994.0), "9007199254740994"},
      {"smallest subnormal", Value::Float(std::numeric_limits<double>::denorm_min()),
       "0." + std::string(323, '0') + "5"},
      {"text", Value::Text("north"), "'north'"},
      {"single quote doubled", Value::Text("O'Brien"), "'O''Brien'"},
      {"backslash unchanged", Value::Text(R"(a\b)"), R"('a\b')"},
      {"double quote unchanged", Value::Text(R"(say "hi")"), R"('say "hi"')"},
      {"empty text", Value::Text(""), "''"},
      {"list", Value::List({Value::Text("a"), Value::Float(1), Value::Null()}), "('a', 1, NULL)"},
      {"empty list", Value::List({}), "()"},
      {"nested list", Value::List({Texts({"a", "b"}), Value::Bool(true)}), "(('a', 'b'), TRUE)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(Lit(c.value)), c.want) << c.name;
  }
}

// Every piece length from empty to well past the short-copy sizes, with and without quotes to
// double, in a statement far longer than the first output buffer.
TEST(ValueTest, LongOutputKeepsEveryPiece) {
  // The expected text is built by hand next to the input, so a piece that is lost, repeated or cut
  // while the output grows shows up as a difference.
  ValueList items;
  std::string want = "(";
  // Sizes 0 to 70, each with and without quotes, give 142 items in one list.
  for (std::size_t size = 0; size <= 70; ++size) {
    for (bool quoted : {false, true}) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) {
        // Quotes fall at positions 2, 7, 12 and so on. Size 8 gives ab'defg', which must render as
        // 'ab''defg'''. That covers a quote in the middle and one right before the closing quote.
        // Sizes below 3 have no quote in either variant.
        text += quoted && i % 5 == 2 ? '\'' : static_cast<char>('a' + i % 26);
      }
      // The separator depends on the items added so far, so this must run before the push_back
      // below.
      if (!items.empty()) want += ", ";
      want += '\'';
      for (char c : text) want += c == '\'' ? "''" : std::string(1, c);
      want += '\'';
      // The text is moved away only here, after the loop above has read it for the expected
      // output.
      items.push_back(Value::Text(std::move(text)));
    }
  }
  want += ')';
  EXPECT_EQ(Render(Lit(Value::List(std::move(items)))), want);
}

// An object has no SQL literal form. The list case puts a valid element first, which shows that an
// error found partway through a list fails the whole rendering and leaves no partial text.
TEST(ValueTest, ObjectsFailTheRenderingAlsoInsideLists) {
  Value object = Value::Object({{"k", Value::Text("v")}});
  for (const Value& v : {object, Value::List({Value::Text("a"), object})}) {
    auto text = RenderToText(*Lit(v));
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().Text().find("object"), std::string::npos) << text.error().Text();
  }
}

// This form is separate from SQL literals: text has no quotes, list items are separated by spaces,
// and large or small numbers use an exponent.
TEST(ValueTest, DefaultTextForm) {
  struct Case {
    Value value;
    std::string want;
  };
  // The switch to an exponent lies between 123456 and 1500000 at the upper end, and between 0.0001
  // and 0.00001 at the lower end. The SQL literal for 1.5e6 is 1500000, so the two forms are not
  // interchangeable.
  const std::vector<Case> cases = {
      {Value::Text("O'Hara"), "O'Hara"},
      {Value::Float(100), "100"},
      {Value::Float(123456), "123456"},
      {Value::Float(1500000), "1.5e+06"},
      {Value::Float(-1500000), "-1.5e+06"},
      {Value::Float(0.0001), "0.0001"},
      {Value::Float(0.00001), "1e-05"},
      {Value::Float(1e21), "1e+21"},
      {Value::Float(1e100), "1e+100"},
      {Value::Float(2.5), "2.5"},
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::Null(), "<nil>"},
      {Texts({"a", "b"}), "[a b]"},
      {Value::List({Texts({"a", "b"}), Value::Float(3)}), "[[a b] 3]"},
      {Value::List({}), "[]"},
      {Value::Object({{"a", Value::Float(1)}, {"b", Value::Text("x")}}), "map[a:1 b:x]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultTextForm(c.value), c.want) << c.want;
  }
}

// Eq and NotEq choose the operator from the kind of value: IS for null and booleans, IN for lists,
// and = or != for the rest. In and NotIn keep their operator and put a single value in
// parentheses, so 3 becomes IN (3). Compare takes an expression on both sides, CompareValue a
// value on the right.
TEST(ComparisonTest, BuildersPickTheOperator) {
  ExprPtr c = Ident("t.c");
  struct Case {
    std::string name;
    ExprPtr expr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"eq null", Eq(c, Value::Null()), R"(("t"."c" IS NULL))"},
      {"eq true", Eq(c, Value::Bool(true)), R"(("t"."c" IS TRUE))"},
      {"eq false", Eq(c, Value::Bool(false)), R"(("t"."c" IS FALSE))"},
      {"eq list", Eq(c, Texts({"a", "b"})), R"(("t"."c" IN ('a', 'b')))"},
      {"eq number", Eq(c, Value::Float(5)), R"(("t"."c" = 5))"},
      {"neq null", NotEq(c, Value::Null()), R"(("t"."c" IS NOT NULL))"},
      {"neq true", NotEq(c, Value::Bool(true)), R"(("t"."c" IS NOT TRUE))"},
      {"neq list", NotEq(c, Texts({"a"})), R"(("t"."c" NOT IN ('a')))"},
      {"neq text", NotEq(c, Value::Text("x")), R"(("t"."c" != 'x'))"},
      {"in list", In(c, Texts({"a"})), R"(("t"."c" IN ('a')))"},
      {"in single", In(c, Value::Float(3)), R"(("t"."c" IN (3)))"},
      {"not in single", NotIn(c, Value::Text("a")), R"(("t"."c" NOT IN ('a')))"},
      {"is null", IsNull(c), R"(("t"."c" IS NULL))"},
      {"is not null", IsNotNull(c), R"(("t"."c" IS NOT NULL))"},
      {"gte", CompareValue(c, CompareOp::kGte, Value::Float(1)), R"(("t"."c" >= 1))"},
      {"not ilike", CompareValue(c, CompareOp::kNotILike, Value::Text("%a%")),
       R"(("t"."c" NOT ILIKE '%a%'))"},
      {"identifier operand", Compare(Ident("a.x"), CompareOp::kEq, Ident("b.y")),
       R"(("a"."x" = "b"."y"))"},
  };
  // Within this loop c is the case and hides the column expression of the same name, which the
  // table above has already used.
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.expr), c.want) << c.name;
  }
}

// Lists are reduced from the inside out: members that render to nothing are skipped, and the list
// adds its own parentheses only if at least two remain. Comparisons always bring their own pair.
TEST(ConditionListTest, EmptyMembersVanishAndSingleMembersLoseParentheses) {
  ExprPtr x = CompareValue(Ident("x"), CompareOp::kGt, Value::Float(1));
  ExprPtr y = CompareValue(Ident("y"), CompareOp::kLt, Value::Float(2));
  ExprPtr z = IsNull(Ident("z"));
  struct Case {
    std::string name;
    ExprPtr expr;
    std::string want;
  };
  // In "nested single members", And({Or({})}) reduces to nothing and And({x}) to x. The outer OR
  // is left with one member, so the result is ("x" > 1) with no OR.
  const std::vector<Case> cases = {
      {"empty", And({}), ""},
      {"one comparison and an empty OR list", And({x, Or({})}), R"(("x" > 1))"},
      {"two members", And({x, y}), R"((("x" > 1) AND ("y" < 2)))"},
      {"or of three", Or({x, y, z}), R"((("x" > 1) OR ("y" < 2) OR ("z" IS NULL)))"},
      {"nested", And({x, Or({y, z})}), R"((("x" > 1) AND (("y" < 2) OR ("z" IS NULL))))"},
      {"nested single members", Or({And({x}), And({Or({})})}), R"(("x" > 1))"},
      {"list of empty lists", And({Or({}), And({And({})})}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.expr), c.want) << c.name;
    // IsEmptyCondition must agree with the rendered text, because a caller may ask it before
    // deciding whether to write a keyword for the condition.
    EXPECT_EQ(c.expr->IsEmptyCondition(), c.want.empty()) << c.name;
  }
}

// Function names and cast types are written as given, without quoting or a change of case. An
// alias is parsed like any dotted name, so "a.b" becomes two quoted pieces.
TEST(ExpressionTest, FunctionsCastsAliasesRawFragments) {
  struct Case {
    std::string name;
    ExprPtr expr;
    std::string want;
  };
  // Raw replaces question marks from left to right and leaves those without an argument as they
  // are. Inserted text is not searched again. If it were, the '?' literal would take the second
  // argument, giving f('"b"', ?) in place of f('?', "b").
  const std::vector<Case> cases = {
      {"function", Func("SUM", {Ident("t.amount")}), R"(SUM("t"."amount"))"},
      {"lower-case name as given", Func("median", {Ident("s.x")}), R"(median("s"."x"))"},
      {"two arguments", Func("COALESCE", {Ident("a"), Lit(Value::Float(0))}),
       R"(COALESCE("a", 0))"},
      {"count star", Func("COUNT", {Raw("*")}), "COUNT(*)"},
      {"cast", std::make_shared<Cast>(Ident("t.d"), "DATE"), R"(CAST("t"."d" AS DATE))"},
      {"alias", As(Func("SUM", {Ident("t.amount")}), "total"), R"(SUM("t"."amount") AS "total")"},
      {"dotted alias", As(Ident("x"), "a.b"), R"("x" AS "a"."b")"},
      {"ascending", std::make_shared<Ordered>(Ident("a"), true), R"("a" ASC)"},
      {"descending", std::make_shared<Ordered>(Ident("a"), false), R"("a" DESC)"},
      {"raw with argument", Raw("DISTINCT ?", {Ident("t.c")}), R"(DISTINCT "t"."c")"},
      {"question marks beyond the arguments", Raw("? + ? + ?", {Ident("a")}), R"("a" + ? + ?)"},
      {"argument text is not rescanned", Raw("f(?, ?)", {Lit(Value::Text("?")), Ident("b")}),
       R"(f('?', "b"))"},
      {"raw without arguments", Raw("(SELECT 1 WHERE x = ?)"), "(SELECT 1 WHERE x = ?)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.expr), c.want) << c.name;
  }
}

// The SelectTest cases do not register this name themselves. FindDialect answers an unregistered
// name with default options, so they do not depend on DialectTest having run.
std::shared_ptr<const Dialect> TestDialect() { return FindDialect("vertica"); }

// Counterpart of Render for whole statements that must succeed. Tests that expect an error call
// the member function directly, since this helper would record the error as a test failure.
std::string ToSQL(const SelectStatement& s) {
  auto text = s.ToSQL();
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  return text.value_or("<failed>");
}

TEST(SelectTest, ClausesInOrder) {
  SelectStatement inner(TestDialect());
  inner.AddFrom(Ident("public.sales"));

  SelectStatement s(TestDialect());
  // A raw body is inserted without parentheses, so the expected text reads "recent AS SELECT 1".
  s.AddWith("recent", Raw("SELECT 1"));
  s.AddSelect(Ident("a"));
  s.AddSelect(As(Func("SUM", {Ident("b")}), "total"));
  s.AddFrom(As(Ident("public.sales"), "s"));
  s.AddJoin(JoinKind::kFullOuter, Ident("public.r"),
            And({Compare(Ident("public.r.k"), CompareOp::kEq, Ident("s.k"))}));
  s.AddWhere(CompareValue(Ident("a"), CompareOp::kGt, Value::Float(1)));
  // The empty condition leaves no trace. The conditions before and after it are joined by one AND
  // inside a shared pair of parentheses.
  s.AddWhere(Or({}));
  s.AddWhere(IsNotNull(Ident("b")));
  s.AddGroupBy(Ident("a"));
  s.AddOrderBy(Ident("total"), false);
  s.AddOrderBy(Ident("a"), true);
  s.SetLimit(10);
  s.SetOffset(20);
  // The adjacent raw strings form one literal. The space at the start of each later piece
  // separates the clauses.
  EXPECT_EQ(
      ToSQL(s),
      R"(WITH recent AS SELECT 1 SELECT "a", SUM("b") AS "total" FROM "public"."sales" AS "s")"
      R"( FULL OUTER JOIN "public"."r" ON ("public"."r"."k" = "s"."k"))"
      R"( WHERE (("a" > 1) AND ("b" IS NOT NULL)) GROUP BY "a" ORDER BY "total" DESC, "a" ASC)"
      R"( LIMIT 10 OFFSET 20)");
}

// Zero means no limit and no offset, so LIMIT 0 cannot be requested this way. An empty select list
// is written as a star.
TEST(SelectTest, EmptySelectListAndZeroPaging) {
  SelectStatement s(TestDialect());
  s.AddFrom(Ident("t"));
  s.SetLimit(0);
  s.SetOffset(0);
  EXPECT_EQ(ToSQL(s), R"(SELECT * FROM "t")");
  // The same statement is rendered again after each change, so rendering must not use it up, and a
  // later setter call replaces the earlier value.
  s.SetOffset(5);
  EXPECT_EQ(ToSQL(s), R"(SELECT * FROM "t" OFFSET 5)");
  // The largest unsigned 64-bit number would turn negative if it passed through a signed type on
  // its way to the text.
  s.SetLimit(18446744073709551615ULL);
  EXPECT_EQ(ToSQL(s), R"(SELECT * FROM "t" LIMIT 18446744073709551615 OFFSET 5)");
}

// The number counts only the derived tables that have no alias. The third source therefore becomes
// "t2", not "t3", because "named" uses no number.
TEST(SelectTest, DerivedTablesWithoutAliasAreNumberedInFromOrder) {
  auto sub = [] {
    auto s = std::make_shared<SelectStatement>(TestDialect());
    s->AddFrom(Ident("t"));
    return s;
  };
  auto named = sub();
  named->SetAlias("named");
  SelectStatement s(TestDialect());
  s.AddFrom(sub());
  s.AddFrom(named);
  s.AddFrom(sub());
  EXPECT_EQ(ToSQL(s), R"(SELECT * FROM (SELECT * FROM "t") AS "t1", )"
                      R"((SELECT * FROM "t") AS "named", (SELECT * FROM "t") AS "t2")");
}

// A statement used as a body gets parentheses, while a raw body has to bring its own. The name is
// quoted only when it is not a plain word, so recent and q stay bare.
TEST(SelectTest, CommonTableExpressions) {
  auto body = std::make_shared<SelectStatement>(TestDialect());
  body->AddFrom(Ident("public.sales_2024"));
  SelectStatement s(TestDialect());
  s.AddWith("recent", body);
  s.AddWith("q", Raw("SELECT 1 AS one"));
  s.AddWith("needs quoting", Raw("(SELECT 2)"));
  s.AddFrom(Ident("recent"));
  EXPECT_EQ(ToSQL(s),
            R"(WITH recent AS (SELECT * FROM "public"."sales_2024"), )"
            R"(q AS SELECT 1 AS one, "needs quoting" AS (SELECT 2) SELECT * FROM "recent")");
}

TEST(SelectTest, JoinWithEmptyConditionFails) {
  SelectStatement s(TestDialect());
  s.AddFrom(Ident("a"));
  // The tree has members but reduces to nothing, so testing for an empty outer list would not
  // catch it. An ON without a condition is not valid SQL, hence the error, which names the kind of
  // join.
  s.AddJoin(JoinKind::kLeft, Ident("b"), And({Or({})}));
  auto text = s.ToSQL();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "sqlbuild: join condition required for LEFT JOIN");
}

// Both the select list and the condition fail here. The select list is written first, so its error
// is the one returned.
TEST(SelectTest, FirstFailureIsReturned) {
  SelectStatement s(TestDialect());
  s.AddSelect(Ident(""));
  s.AddFrom(Ident("t"));
  s.AddWhere(Eq(Ident("c"), Value::Object({})));
  auto text = s.ToSQL();
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().Text().find("empty identifier"), std::string::npos);

  // Fail keeps the first error and ignores later ones. The error stays with the statement, so each
  // call to ToSQL reports it again, even with a valid source added afterwards.
  SelectStatement carried(TestDialect());
  carried.Fail(core::Error::New("first"));
  carried.Fail(core::Error::New("second"));
  carried.AddFrom(Ident("t"));
  ASSERT_FALSE(carried.ToSQL().has_value());
  EXPECT_EQ(carried.ToSQL().error().Text(), "first");
}

// The outer statement has no error of its own. It must pass on the inner one with its text
// unchanged.
TEST(SelectTest, FailureInsideDerivedTableSurfaces) {
  auto inner = std::make_shared<SelectStatement>(TestDialect());
  inner->Fail(core::Error::New("inner failure"));
  SelectStatement outer(TestDialect());
  outer.AddFrom(inner);
  ASSERT_FALSE(outer.ToSQL().has_value());
  EXPECT_EQ(outer.ToSQL().error().Text(), "inner failure");
}

// Looking up an unknown name does not return null. The result carries the requested name with
// default options, so IsDialectRegistered is the way to tell the two apart.
TEST(DialectTest, RegistryFallsBackToDefaults) {
  RegisterDialect("vertica");
  EXPECT_TRUE(IsDialectRegistered("vertica"));
  EXPECT_FALSE(IsDialectRegistered("never-registered"));
  EXPECT_EQ(FindDialect("never-registered")->name, "never-registered");
  EXPECT_EQ(FindDialect("never-registered")->options.identifier_quote, '"');
  EXPECT_EQ(FindDialect("vertica")->name, "vertica");
}

}  // namespace
}  // namespace sqlbuild
