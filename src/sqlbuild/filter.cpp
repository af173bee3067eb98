/*
 * Turns a list of rule filters, which may nest, into one SQL condition built from expression
 * nodes. makeFiltersDeep walks the list, recurses into children and hands each leaf to
 * makeFilterExpr, which looks the action code up in a table and picks the builder for it. A null
 * pointer is the common signal for "no condition", and the walk leaves such a filter out. Much of
 * the branching deals with SQL NULL, which ordinary comparisons do not match, so IS NULL tests are
 * added or chosen explicitly. Nothing is remembered between calls.
 */
#include "sqlbuild/filter.h"

#include <algorithm>
#include <string_view>

namespace sqlbuild::builder {
namespace {

enum class Action {
  kNone,
  kEq,
  kNeq,
  kGt,
  kGte,
  kLt,
  kLte,
  kIn,
  kNin,
  kPattern,
  kRange,
  kNotRange,
};

// Decides where PatternExpr puts the "%" wildcards around the value.
enum class PatternPlace { kContains, kStarts, kEnds };

// One row of the action table. op and place are read for pattern actions only, so the other rows
// leave them at their defaults.
struct ActionSpec {
  std::string_view code;
  Action action;
  CompareOp op = CompareOp::kLike;
  PatternPlace place = PatternPlace::kContains;
};

// Several codes may share one action: the twelve LIKE codes differ only in op and place, and the
// DATE_ forms act exactly like the plain ranges. A new code for an existing action needs just a
// row here.
constexpr ActionSpec kActions[] = {
    {"EQ", Action::kEq},
    {"NEQ", Action::kNeq},
    {"GT", Action::kGt},
    {"GTE", Action::kGte},
    {"LT", Action::kLt},
    {"LTE", Action::kLte},
    {"IN", Action::kIn},
    {"NIN", Action::kNin},
    {"LIKE", Action::kPattern, CompareOp::kLike, PatternPlace::kContains},
    {"NLIKE", Action::kPattern, CompareOp::kNotLike, PatternPlace::kContains},
    {"LIKE_I", Action::kPattern, CompareOp::kILike, PatternPlace::kContains},
    {"NLIKE_I", Action::kPattern, CompareOp::kNotILike, PatternPlace::kContains},
    {"START_LIKE", Action::kPattern, CompareOp::kLike, PatternPlace::kStarts},
    {"NSTART_LIKE", Action::kPattern, CompareOp::kNotLike, PatternPlace::kStarts},
    {"START_LIKE_I", Action::kPattern, CompareOp::kILike, PatternPlace::kStarts},
    {"NSTART_LIKE_I", Action::kPattern, CompareOp::kNotILike, PatternPlace::kStarts},
    {"END_LIKE", Action::kPattern, CompareOp::kLike, PatternPlace::kEnds},
    {"NEND_LIKE", Action::kPattern, CompareOp::kNotLike, PatternPlace::kEnds},
    {"END_LIKE_I", Action::kPattern, CompareOp::kILike, PatternPlace::kEnds},
    {"NEND_LIKE_I", Action::kPattern, CompareOp::kNotILike, PatternPlace::kEnds},
    {"RANGE", Action::kRange},
    {"DATE_RANGE", Action::kRange},
    {"NRANGE", Action::kNotRange},
    {"NDATE_RANGE", Action::kNotRange},
};

// The match is exact and case-sensitive, so "eq" finds nothing and makeFilterExpr then yields no
// condition.
const ActionSpec* FindAction(std::string_view code) {
  if (code.empty()) return nullptr;
  // Length and first letter rule out nearly every entry before a full compare.
  for (const ActionSpec& spec : kActions) {
    if (spec.code.size() == code.size() && spec.code[0] == code[0] && spec.code == code) {
      return &spec;
    }
  }
  return nullptr;
}

// Accepts "or" in any letter case; any other text, an empty one included, counts as AND.
bool IsOr(std::string_view logical) {
  return logical.size() == 2 && (logical[0] == 'o' || logical[0] == 'O') &&
         (logical[1] == 'r' || logical[1] == 'R');
}

// Digits at text[pos, pos+count) as a number, or -1.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  // No bounds are tested here, so callers check the text's length first. A real result cannot be
  // negative, which keeps -1 free to mean "not a number".
  int n = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// Looks at the first ten characters only, so it serves both plain dates and the front part of a
// datetime; callers that want nothing after the date check the length themselves.
bool IsCalendarDate(std::string_view t) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return false;
  int year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  // A month of 1 to 12 must be assured before it indexes kDays below; a -1 from Digits is turned
  // away here too.
  if (year < 0 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // For 2024-02-29 this gives 28 + 1 = 29 and the date passes; 1900 is divisible by 100 but not by
  // 400, so its February stays at 28.
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days;
}

// Reads up to t[pos + 4], or t[pos + 7] with seconds; the exact lengths tested in IsDatetimeText
// keep that inside the text.
bool IsClock(std::string_view t, std::size_t pos, bool with_seconds) {
  int hour = Digits(t, pos, 2), minute = Digits(t, pos + 3, 2);
  if (t[pos + 2] != ':' || hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
  if (!with_seconds) return true;
  int second = Digits(t, pos + 6, 2);
  return t[pos + 5] == ':' && second >= 0 && second <= 59;
}

// Only two exact shapes count. A text of another length, such as 2024-01-15T10:20:30 with 19
// characters, is not a datetime.
bool IsDatetimeText(std::string_view t) {
  // 2024-01-15T10:20:30.000Z
  if (t.size() == 24) {
    return IsCalendarDate(t) && t[10] == 'T' && IsClock(t, 11, true) && t[19] == '.' &&
           Digits(t, 20, 3) >= 0 && t[23] == 'Z';
  }
  // 2024-01-15T10:20
  if (t.size() == 16) return IsCalendarDate(t) && t[10] == 'T' && IsClock(t, 11, false);
  return false;
}

ExprPtr PatternExpr(ExprPtr column, const ActionSpec& spec, const Value& value,
                    const BuildOptions& options) {
  std::string pattern;
  // kStarts gives text%, kEnds gives %text and kContains, which passes both tests, gives %text%.
  if (spec.place != PatternPlace::kStarts) pattern += '%';
  AppendDefaultTextForm(pattern, value);
  if (spec.place != PatternPlace::kEnds) pattern += '%';
  return CompareValue(MakeNode<const Cast>(std::move(column), options.text_type), spec.op,
                      Value::Text(std::move(pattern)));
}

// Range bounds are inclusive, and the negated form is the strict opposite: [1, 5] gives >= 1 AND
// <= 5, or < 1 OR > 5. Anything but a two-item list yields no condition. The column is copied, not
// moved, because both comparisons hold it.
ExprPtr RangeExpr(const ExprPtr& column, Action action, const Value& value) {
  if (!value.IsList() || value.AsList().size() != 2) return nullptr;
  const Value& low = value.AsList()[0];
  const Value& high = value.AsList()[1];
  if (action == Action::kRange) {
    return And(
        {CompareValue(column, CompareOp::kGte, low), CompareValue(column, CompareOp::kLte, high)});
  }
  return Or(
      {CompareValue(column, CompareOp::kLt, low), CompareValue(column, CompareOp::kGt, high)});
}

// Wraps each datetime in the configured parse expression, whose first "?" takes the quoted text.
// One datetime is compared with =, a list with IN. A null result means the value is not made of
// datetimes alone, and the caller goes on to the ordinary IN.
ExprPtr DatetimeInExpr(const ExprPtr& column, const Value& value, const BuildOptions& options) {
  auto parse = [&](const std::string& text) {
    return Raw(options.parse_date_expr, {Lit(Value::Text(text))});
  };
  if (IsValueDatetime(value)) return Compare(column, CompareOp::kEq, parse(value.AsText()));
  auto [all_datetimes, texts] = isValueDateTimeArray(value);
  if (!all_datetimes) return nullptr;
  ExprList items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.push_back(parse(text));
  return Compare(column, CompareOp::kIn, MakeNode<const ExprTuple>(std::move(items)));
}

bool HasNull(const ValueList& items) {
  return std::any_of(items.begin(), items.end(), [](const Value& v) { return v.IsNull(); });
}

}  // namespace

// Null is invalid, and so is a list that is empty or holds an invalid item at any depth: [1, []]
// and [1, [null]] both fail.
bool IsValidValue(const Value& value) {
  if (value.IsNull()) return false;
  if (!value.IsList()) return true;
  const ValueList& items = value.AsList();
  if (items.empty()) return false;
  for (const Value& item : items) {
    if (!IsValidValue(item)) return false;
  }
  return true;
}

namespace {
// What filterNull reports as `valid` for a list without nulls.
bool AllValid(const ValueList& items) {
  return std::all_of(items.begin(), items.end(), [](const Value& v) { return IsValidValue(v); });
}
}  // namespace

FilterNullResult filterNull(ValueList values) {
  FilterNullResult result;
  std::size_t i = 0;
  while (i < values.size()) {
    if (values[i].IsNull()) {
      // The last entry fills the gap, which avoids shifting the rest but does not keep the order:
      // [null, 1, 2] becomes [2, 1]. The test avoids moving the last entry onto itself.
      if (i + 1 != values.size()) values[i] = std::move(values.back());
      values.pop_back();
      result.removed = true;
      continue;  // the moved entry is examined at the same position
    }
    // Top-level nulls are gone by now, so this catches nested trouble, such as an inner list that
    // is empty or holds a null.
    if (!IsValidValue(values[i])) result.valid = false;
    ++i;
  }
  result.values = std::move(values);
  return result;
}

bool IsValueDate(const Value& value) {
  // The length must be tested here, since IsCalendarDate would also accept a longer text that
  // starts with a date.
  return value.IsText() && value.AsText().size() == 10 && IsCalendarDate(value.AsText());
}

bool IsValueDatetime(const Value& value) {
  return value.IsText() && IsDatetimeText(value.AsText());
}

std::pair<bool, std::vector<std::string>> isValueDateTimeArray(const Value& value) {
  if (!value.IsList()) return {false, {}};
  std::vector<std::string> texts;
  texts.reserve(value.AsList().size());
  for (const Value& item : value.AsList()) {
    // One item of another kind, a null included, rejects the whole list, so callers never get a
    // partial one.
    if (!IsValueDatetime(item)) return {false, {}};
    texts.push_back(item.AsText());
  }
  return {true, std::move(texts)};
}

// In SQL, a NULL inside an IN list does not match NULL rows, so nulls are taken out and tested
// apart: [1, null] gives IN (1) OR IS NULL, and [null] gives just IS NULL. A list with an invalid
// nested item yields no condition.
ExprPtr makeInExpr(ExprPtr column, const Value& value) {
  if (value.IsNull()) return IsNull(std::move(column));
  if (value.IsList() && !HasNull(value.AsList())) {
    // Nothing to remove: the list is written as it is, its items shared rather than copied.
    if (!AllValid(value.AsList())) return nullptr;
    return In(std::move(column), value);
  }
  if (value.IsList()) {
    FilterNullResult r = filterNull(value.AsList());
    if (!r.valid) return nullptr;
    if (!r.removed) return In(std::move(column), Value::List(std::move(r.values)));
    if (r.values.empty()) return IsNull(std::move(column));
    return Or({In(column, Value::List(std::move(r.values))), IsNull(column)});
  }
  if (!IsValidValue(value)) return nullptr;
  return In(std::move(column), value);
}

// Mirrors makeInExpr. NOT IN is not true for a NULL column, so [1] gives NOT IN (1) OR IS NULL to
// keep those rows. With a null in the list those rows are to be left out, and NOT IN (1) alone
// does that; [null] gives IS NOT NULL.
ExprPtr makeNinExpr(ExprPtr column, const Value& value) {
  if (value.IsNull()) return IsNotNull(std::move(column));
  if (value.IsList() && !HasNull(value.AsList())) {
    if (!AllValid(value.AsList())) return nullptr;
    return Or({NotIn(column, value), IsNull(column)});
  }
  if (value.IsList()) {
    FilterNullResult r = filterNull(value.AsList());
    if (!r.valid) return nullptr;
    if (!r.removed) return Or({NotIn(column, Value::List(std::move(r.values))), IsNull(column)});
    if (r.values.empty()) return IsNotNull(std::move(column));
    return NotIn(std::move(column), Value::List(std::move(r.values)));
  }
  if (!IsValidValue(value)) return nullptr;
  return Or({NotIn(column, value), IsNull(column)});
}

ExprPtr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& options) {
  const ActionSpec* spec = FindAction(filter.action);
  if (spec == nullptr) return nullptr;
  ExprPtr plain_column = QualifiedIdent(filter.table_name, filter.name);
  const Value& value = filter.value;
  // Pattern actions search the column's text, so they always cast the plain column.
  if (spec->action == Action::kPattern) {
    return PatternExpr(std::move(plain_column), *spec, value, options);
  }
  // Only a single date text casts the column; a list is not a text, so ranges and IN lists use it
  // uncast. Either branch may use up plain_column, so only column is valid from here on.
  ExprPtr column = IsValueDate(value)
                       ? MakeNode<const Cast>(std::move(plain_column), options.date_type)
                       : std::move(plain_column);

  switch (spec->action) {
    case Action::kEq:
      return value.IsNull() ? IsNull(std::move(column)) : Eq(std::move(column), value);
    case Action::kNeq:
      if (value.IsNull()) return IsNotNull(std::move(column));
      // The IS NULL arm keeps rows without a value, for which != alone is not true.
      return Or({NotEq(column, value), IsNull(column)});
    case Action::kGt:
      return CompareValue(std::move(column), CompareOp::kGt, value);
    case Action::kGte:
      return CompareValue(std::move(column), CompareOp::kGte, value);
    case Action::kLt:
      return CompareValue(std::move(column), CompareOp::kLt, value);
    case Action::kLte:
      return CompareValue(std::move(column), CompareOp::kLte, value);
    case Action::kIn:
      if (!options.parse_date_expr.empty()) {
        // The column goes in by reference and is still intact for makeInExpr when this attempt
        // returns null. An empty parse expression switches the attempt off.
        if (ExprPtr datetime = DatetimeInExpr(column, value, options)) return datetime;
      }
      return makeInExpr(std::move(column), value);
    case Action::kNin:
      return makeNinExpr(std::move(column), value);
    case Action::kRange:
    case Action::kNotRange:
      return RangeExpr(column, spec->action, value);
    case Action::kPattern:
    case Action::kNone:
      break;
  }
  return nullptr;
}

// AND binds tighter than OR: members gather in all_of until an OR closes the group. For a AND b OR
// c, the group [a, b] is closed when c is reached, c starts a new one, and the result is (a AND b)
// OR c.
std::shared_ptr<const ConditionList> makeFiltersDeep(const std::vector<common::RuleFilter>& filters,
                                                     const BuildOptions& options) {
  // Room for the most members either list can get, so that neither grows.
  ExprList any_of;
  any_of.reserve(filters.size());
  ExprList all_of;
  all_of.reserve(filters.size());
  // One AND member renders as itself, so it needs no list of its own.
  auto close_group = [&any_of, &all_of] {
    if (all_of.size() == 1) {
      any_of.push_back(std::move(all_of.front()));
    } else {
      any_of.push_back(And(std::move(all_of)));
    }
    // The list was moved from, or still holds the emptied pointer of its single member, so it must
    // be cleared before the next group.
    all_of.clear();
  };
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const common::RuleFilter& filter = filters[i];
    ExprPtr condition;
    // Children take precedence: a filter that has any is treated as a bracketed group, and its own
    // action is not looked at.
    if (!filter.child.empty()) {
      condition = makeFiltersDeep(filter.child, options);
    } else if (!filter.action.empty()) {
      condition = makeFilterExpr(filter, options);
    }
    // Reached for an unknown action, a value its builder turned down, or a filter with neither
    // children nor action.
    if (condition == nullptr) continue;
    // The connector of the previous filter decides, even when that filter added nothing.
    if (i > 0 && IsOr(filters[i - 1].logical)) close_group();
    all_of.push_back(std::move(condition));
  }
  // The last group has no OR after it to close it. With no conditions gathered this adds an empty
  // AND list, which relies on condition lists dropping empty members.
  close_group();
  return Or(std::move(any_of));
}

}  // namespace sqlbuild::builder
