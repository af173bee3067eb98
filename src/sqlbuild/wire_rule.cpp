#include "sqlbuild/wire_rule.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "json/codec.h"
#include "json/reader.h"

namespace sqlbuild::types {
namespace {

// The members of each object, in the order of the field indexes used below.
constexpr std::array<std::string_view, 15> kRuleFields = {
    "table_name",  "from_query", "alias",  "foreign_key", "join_table",
    "join_column", "join_type",  "with",   "group",       "column",
    "sort",        "filter",     "select", "limit",       "offset"};
constexpr std::array<std::string_view, 3> kColumnFields = {"name", "as", "fun"};
constexpr std::array<std::string_view, 7> kFilterFields = {
    "name", "action", "value", "logical", "group_uid", "table_name", "child"};
constexpr std::array<std::string_view, 2> kSortFields = {"name", "direction"};
constexpr std::array<std::string_view, 2> kWithColumnFields = {"name", "as"};
constexpr std::array<std::string_view, 4> kWithFields = {"alias", "table_name", "columns", "query"};

// A field's name with `":` after it as two words to compare under masks. A letter that starts
// no field, or several, or a name too long for sixteen bytes, keeps a run of 0: no match.
struct KeyRun {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint64_t head_mask = ~std::uint64_t{0};
  std::uint64_t tail_mask = ~std::uint64_t{0};
  std::size_t run = 0;
  std::size_t field = 0;
};
// Keeps the first `bytes` bytes of a word as loaded on this machine.
constexpr std::uint64_t KeyRunMask(std::size_t bytes) {
  std::uint64_t mask = 0;
  for (std::size_t b = 0; b < bytes; ++b) {
    std::size_t place = std::endian::native == std::endian::little ? b : 7 - b;
    mask |= std::uint64_t{0xFF} << (8 * place);
  }
  return mask;
}

// Finds a key among an object's field names. No two fields of one object share both length and
// first letter (the build fails otherwise), so those two pick the only candidate, which is then
// compared whole: one compare per key instead of one per field.
template <std::size_t N>
class FieldFinder {
 public:
  static constexpr std::size_t kMaxLength = 15;

  consteval explicit FieldFinder(const std::array<std::string_view, N>& fields) : fields_(fields) {
    static_assert(N < kNone);
    slots_.fill(kNone);
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].empty() || fields[i].size() > kMaxLength) throw "field name too long";
      std::uint8_t& slot = slots_[Slot(fields[i])];
      if (slot != kNone) throw "two fields share length and first letter";
      slot = static_cast<std::uint8_t>(i);
      ends_[i] = Ends::Of(fields[i]);
    }
    // The quick match: a key's first letter picks its field when no other field starts alike.
    std::array<bool, 128> shared{};
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view name = fields[i];
      auto letter = static_cast<unsigned char>(name[0]);
      if (letter >= by_letter_.size()) throw "field name not ASCII";
      KeyRun& quick = by_letter_[letter];
      std::size_t run = name.size() + 2;  // `name":`
      if (quick.run != 0 || shared[letter] || run > 16) {
        quick = KeyRun{};  // left to the full scan
        shared[letter] = true;
        continue;
      }
      char bytes[16] = {};
      for (std::size_t b = 0; b < name.size(); ++b) bytes[b] = name[b];
      bytes[name.size()] = '"';
      bytes[name.size() + 1] = ':';
      quick = {Ends::Word({bytes, 8}), Ends::Word({bytes + 8, 8}), KeyRunMask(run < 8 ? run : 8),
               KeyRunMask(run > 8 ? run - 8 : 0), run, i};
    }
  }

  const std::array<std::string_view, N>& fields() const { return fields_; }

  // For the sixteen readable bytes after a key's opening quote: when they start with a field's
  // name, its closing quote and the colon, sets `field` and returns the length of that run;
  // otherwise 0. Two masked words compare the whole run, without finding the key's end first.
  [[gnu::always_inline]] std::size_t MatchText(const char* text, std::size_t& field) const {
    const KeyRun& quick = by_letter_[static_cast<unsigned char>(text[0]) & 0x7F];
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + 8, 8);
    if (((head & quick.head_mask) ^ quick.head) | ((tail & quick.tail_mask) ^ quick.tail)) return 0;
    field = quick.field;
    return quick.run;
  }

  // The index of the field named exactly `key`, or N.
  [[gnu::always_inline]] std::size_t Find(std::string_view key) const {
    if (key.size() - 1 >= kMaxLength) return N;  // also an empty key
    std::size_t i = slots_[Slot(key)];
    // The slot holds a field of the key's length, so comparing the ends covers every byte.
    if (i == kNone || Ends::Of(key) != ends_[i]) return N;
    return i;
  }

 private:
  static constexpr std::uint8_t kNone = 0xFF;


  static constexpr std::size_t Slot(std::string_view name) {
    return name.size() * 32 + (static_cast<unsigned char>(name[0]) & 31);
  }

  // The first and the last eight bytes of a name (four, two or one for shorter names). For
  // names of one length they overlap alike, so equal ends mean equal names.
  struct Ends {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;

    static constexpr Ends Of(std::string_view s) {
      std::size_t width = s.size() >= 8 ? 8 : s.size() >= 4 ? 4 : s.size() >= 2 ? 2 : 1;
      if (std::is_constant_evaluated()) {
        return {Word(s.substr(0, width)), Word(s.substr(s.size() - width))};
      }
      // At run time the same words by unaligned loads, without a loop.
      auto load = [&](std::size_t at, auto word) {
        std::memcpy(&word, s.data() + at, sizeof(word));
        return static_cast<std::uint64_t>(word);
      };
      switch (width) {
        case 8:
          return {load(0, std::uint64_t{}), load(s.size() - 8, std::uint64_t{})};
        case 4:
          return {load(0, std::uint32_t{}), load(s.size() - 4, std::uint32_t{})};
        case 2:
          return {load(0, std::uint16_t{}), load(s.size() - 2, std::uint16_t{})};
        default:
          return {load(0, std::uint8_t{}), load(0, std::uint8_t{})};
      }
    }
    // The bytes as a load of them gives them on this machine.
    static constexpr std::uint64_t Word(std::string_view bytes) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::size_t place = std::endian::native == std::endian::little ? i : bytes.size() - 1 - i;
        word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * place);
      }
      return word;
    }
    friend constexpr bool operator==(const Ends&, const Ends&) = default;
  };

  std::array<std::string_view, N> fields_;
  std::array<std::uint8_t, (kMaxLength + 1) * 32> slots_{};
  std::array<Ends, N> ends_{};
  std::array<KeyRun, 128> by_letter_{};
};

constexpr FieldFinder kRuleFinder(kRuleFields);
constexpr FieldFinder kColumnFinder(kColumnFields);
constexpr FieldFinder kFilterFinder(kFilterFields);
constexpr FieldFinder kSortFinder(kSortFields);
constexpr FieldFinder kWithColumnFinder(kWithColumnFields);
constexpr FieldFinder kWithFinder(kWithFields);

// Decodes rules straight from the text as the reader gives it. Keys name a field exactly, or
// without regard to letter case; an exact key wins over the others, and among keys that match
// only without letter case the lowest in byte order wins; a field given twice by the same key
// takes the last value. Unknown members are checked and skipped. A value of the wrong type
// stops the decode; the place of the failure is gathered on the way out (nothing is spent on it
// while all goes well), for messages such as "rule_group[0].limit: expected an integer, got a
// string".
class RuleReader {
 public:
  RuleReader(json::Reader& in, json::Decoder& memory) : in_(in), memory_(memory) {}

  bool Group(std::vector<types::Rule>& out) {
    if (in_.Peek() == 'n') {
      out.clear();
      return in_.ReadPeekedNull();
    }
    return List(out, [this](types::Rule& r) { return Rule(r); });
  }

  bool OneRule(types::Rule& out) { return Rule(out); }
  bool OneValue(Value& out) {
    out = Value();
    return AnyValue(out);
  }

  // A failure of the rules themselves (not of the text, not of the memory budget).
  bool HasDecodeError() const { return !what_.empty(); }
  // That failure's message, its place starting at `root` ("rule_group"; empty for none).
  std::string Message(std::string_view root) const {
    std::string path(root);
    for (auto it = place_.rbegin(); it != place_.rend(); ++it) {
      if (it->front() == '[') {
        path += *it;
      } else {
        if (!path.empty()) path += '.';
        path += *it;
      }
    }
    if (path.empty()) path = "rule";
    return path + ": " + what_;
  }

 private:
  // ---- failures ----

  // The value that comes next is not what the field takes: reads past it and records what it
  // was. A syntax error in it is the reader's failure instead.
  [[gnu::noinline]] bool Expected(std::string_view expected) {
    char c = in_.Peek();
    std::string_view text;
    if (!in_.SkipTaking(text)) return false;
    std::string_view got = "an unreadable value";
    switch (c) {
      case '"':
        got = "a string";
        break;
      case 't':
      case 'f':
        got = "a boolean";
        break;
      case '[':
        got = "an array";
        break;
      case '{':
        got = "an object";
        break;
      case 'n':
        got = "null";
        break;
      default: {
        // An integer that fits 64 bits counts as a number; any other as a fraction.
        bool negative = false;
        std::uint64_t magnitude = 0;
        bool integral = text.find_first_of(".eE") == std::string_view::npos &&
                        json::detail::IntegerMagnitude(text, negative, magnitude) &&
                        (!negative || magnitude <= std::uint64_t{1} << 63);
        got = integral ? "a number" : "a fraction";
      }
    }
    return Fail("expected " + std::string(expected) + ", got " + std::string(got));
  }
  [[gnu::noinline]] bool Fail(std::string what) {
    if (what_.empty()) what_ = std::move(what);
    return false;
  }
  [[gnu::noinline]] void NoteKey(std::string_view key) {
    if (!what_.empty()) place_.emplace_back(key);
  }
  [[gnu::noinline]] void NoteIndex(std::size_t i) {
    if (!what_.empty()) place_.push_back('[' + std::to_string(i) + ']');
  }

  // ---- objects ----

  // Reads an object's members through `finder`; on_field(i) reads field i's value, and
  // reset(i) puts field i back to its zero value before a later key gives it again.
  template <std::size_t N, class OnField, class Reset>
  bool Fields(const FieldFinder<N>& finder, OnField&& on_field, Reset&& reset) {
    // Which fields have been read, and how. Kept out of reach of the calls below (none takes
    // their address), so that they stay in registers.
    std::uint32_t exact = 0;   // by their exact key
    std::uint32_t folded = 0;  // by a key that matches only without letter case
    // Where the keys of the folded fields start in folded_keys_ (objects nest, so the keys of
    // the objects being read form a stack), or kNoKeys before the first.
    std::size_t keys_from = kNoKeys;
    auto read = [&](std::size_t i) {
      if (!on_field(i)) [[unlikely]] {
        NoteKey(finder.fields()[i]);
        return false;
      }
      return true;
    };
    auto on_exact = [&](std::size_t i) {
      if (((exact | folded) >> i) & 1u) [[unlikely]] {
        reset(i);
      }
      exact |= 1u << i;
      return read(i);
    };
    auto on_other = [&](std::string_view key) {
      std::size_t i = finder.Find(key);
      if (i != N) return on_exact(i);
      Folded result = OtherKey(finder, key, exact, folded, keys_from, read, reset);
      folded = result.folded;
      return result.ok;
    };
    bool ok = in_.ForEachMember(
        [&](const char* text, std::size_t& field) { return finder.MatchText(text, field); },
        on_exact, on_other);
    if (keys_from != kNoKeys) [[unlikely]] {
      folded_keys_.resize(keys_from);
    }
    return ok;
  }

  static constexpr std::size_t kNoKeys = ~std::size_t{0};
  struct Folded {
    bool ok;
    std::uint32_t folded;
  };

  // A key that names no field exactly: skipped, unless it names one without regard to letter
  // case and no better key has given that field (seldom taken: out of line).
  template <std::size_t N, class Read, class Reset>
  [[gnu::noinline]] Folded OtherKey(const FieldFinder<N>& finder, std::string_view key,
                                    std::uint32_t exact, std::uint32_t folded,
                                    std::size_t& keys_from, Read& read, Reset& reset) {
    std::size_t i = 0;
    while (i < N && !core::EqualFoldAscii(key, finder.fields()[i])) ++i;
    if (i == N || ((exact >> i) & 1u)) return {in_.Skip(), folded};
    if (keys_from == kNoKeys) {
      keys_from = folded_keys_.size();
      folded_keys_.resize(keys_from + N);
    }
    std::string& by = folded_keys_[keys_from + i];
    if ((folded >> i) & 1u) {
      if (key > std::string_view(by)) return {in_.Skip(), folded};
      reset(i);
    }
    folded |= 1u << i;
    by.assign(key);
    return {read(i), folded};
  }

  // An object through `finder`, or null for the zero value.
  template <std::size_t N, class OnField, class Reset>
  bool Object(const FieldFinder<N>& finder, OnField&& on_field, Reset&& reset) {
    char c = in_.Peek();
    if (c == '{') [[likely]] {
      return Fields(finder, std::forward<OnField>(on_field), std::forward<Reset>(reset));
    }
    if (c == 'n') return in_.ReadPeekedNull();
    return Expected("an object");
  }

  // null or an array; each item is read by read_item, which also takes null.
  template <class T, class ReadItem>
  bool List(std::vector<T>& out, ReadItem&& read_item,
            std::size_t first_capacity = kFirstCapacity) {
    out.clear();
    char c = in_.Peek();
    if (c == 'n') return in_.ReadPeekedNull();
    if (c != '[') [[unlikely]] {
      return Expected("an array");
    }
    return in_.ForEachItem([&] {
      if (out.size() == out.capacity()) [[unlikely]] {
        std::size_t next = out.empty() ? first_capacity : out.capacity() * 2;
        if (!memory_.Charge((next - out.capacity()) * sizeof(T))) return in_.Skip() && false;
        out.reserve(next);
      }
      if (!read_item(out.emplace_back())) [[unlikely]] {
        NoteIndex(out.size() - 1);
        return false;
      }
      return true;
    });
  }

  // ---- scalars ----

  // One look at the next character picks the reading.
  [[gnu::always_inline]] bool Text(std::string& out) {
    if (in_.Peek() == '"') [[likely]] {
      return in_.ReadPeekedString(out) && (out.size() < 16 || memory_.Charge(out.size()));
    }
    return NotText();
  }
  // Text's way for anything but a string: null, or the wrong type (out of line, which keeps
  // the many inlined copies of Text small).
  [[gnu::noinline]] bool NotText() {
    if (in_.Peek() == 'n') return in_.ReadPeekedNull();
    return Expected("a string");
  }

  // Name lists (a schema and a table, one or two key columns) are shorter still, and a block
  // for two texts is small enough to come from the allocator's quickest lists.
  bool TextList(std::vector<std::string>& out) {
    return List(out, [this](std::string& s) { return Text(s); }, kFirstNameCapacity);
  }

  // A signed 64-bit integer written without fraction or exponent ("-0" is 0; "-0.0" and "1.0"
  // are fractions).
  bool Integer(std::int64_t& out) {
    char c = in_.Peek();
    if (c != '-' && (c < '0' || c > '9')) return Expected("an integer");
    std::string_view text;
    bool integral = false;
    if (!in_.ReadNumberText(text, integral)) return false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!integral || !json::detail::IntegerMagnitude(text, negative, magnitude)) {
      return Fail("expected an integer, got a fraction");
    }
    constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;  // magnitude of the lowest int64
    if (negative) {
      if (magnitude > kLowest) return Fail("expected an integer, got a fraction");
      out = static_cast<std::int64_t>(0 - magnitude);  // two's complement, also for the lowest
      return true;
    }
    if (magnitude >= kLowest) return Fail("number out of range for a signed 64-bit integer");
    out = static_cast<std::int64_t>(magnitude);
    return true;
  }

  template <class T, class ReadValue>
  bool Optional(std::optional<T>& out, ReadValue&& read_value) {
    if (in_.Peek() == 'n') {
      out.reset();
      return in_.ReadPeekedNull();
    }
    return read_value(out.emplace());
  }

  // A number as the double it is; "-0" keeps its sign, so that it is written back as -0.
  bool Number(double& out) {
    std::string_view text;
    bool integral = false;
    if (!in_.ReadNumberText(text, integral)) return false;
    bool negative = false;
    std::uint64_t magnitude = 0;
    // Integers that fit 64 bits go through the integer they are.
    if (integral && json::detail::IntegerMagnitude(text, negative, magnitude)) {
      if (!negative) {
        out = static_cast<double>(magnitude);
        return true;
      }
      if (magnitude == 0) {
        out = -0.0;
        return true;
      }
      if (magnitude <= std::uint64_t{1} << 63) {
        out = static_cast<double>(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }
    if (!json::detail::NumberAsDouble(text, out)) {
      return Fail("number out of range for a 64-bit float");
    }
    return true;
  }

  // A filter value into `out`, which is a fresh null: a new filter's value (a repeated "value"
  // key resets it first) or a new list item. So a null needs no store, and other values are
  // built in its place rather than assigned over it, which saves moving the variant once more.
  // Lists and objects recurse once per level of the text, which the reader bounds.
  bool AnyValue(Value& out) {
    switch (in_.Peek()) {
      case 'n':
        return in_.ReadPeekedNull();
      case 't':
      case 'f': {
        bool b = false;
        if (!in_.ReadBool(b)) return false;
        BuildInPlace(out, [b] { return Value::Bool(b); });
        return true;
      }
      case '"': {
        std::string text;
        if (!in_.ReadPeekedString(text)) return false;
        if (text.size() >= 16 && !memory_.Charge(text.size())) return false;
        BuildInPlace(out, [&text] { return Value::Text(std::move(text)); });
        return true;
      }
      case '[': {
        ValueList items;
        if (!List(items, [this](Value& item) { return AnyValue(item); })) return false;
        BuildInPlace(out, [&items] { return Value::List(std::move(items)); });
        return true;
      }
      case '{':
        return ObjectValue(out);
      default: {
        double d = 0;
        if (!Number(d)) return false;
        BuildInPlace(out, [d] { return Value::Float(d); });
        return true;
      }
    }
  }

  // Objects as values are kept with their keys in byte order, the last of a repeated key
  // winning (the build refuses them with a clear message).
  [[gnu::noinline]] bool ObjectValue(Value& out) {
    ValueObject members;
    bool read = in_.ForEachMember([&](std::string_view key) {
      if (members.size() == members.capacity()) {
        std::size_t next = members.empty() ? kFirstCapacity : members.capacity() * 2;
        if (!memory_.Charge((next - members.capacity()) * sizeof(members[0]))) {
          return in_.Skip() && false;
        }
        members.reserve(next);
      }
      members.emplace_back(std::string(key), Value());
      if (!AnyValue(members.back().second)) {
        NoteKey(key);
        return false;
      }
      return true;
    });
    if (!read) return false;
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ValueObject unique;
    unique.reserve(members.size());
    for (auto& m : members) {
      if (!unique.empty() && unique.back().first == m.first) {
        unique.back().second = std::move(m.second);
      } else {
        unique.push_back(std::move(m));
      }
    }
    BuildInPlace(out, [&unique] { return Value::Object(std::move(unique)); });
    return true;
  }

  // Replaces the null `null_value` with the value `make` returns, constructed right in its
  // place (a returned value is not moved). A null holds nothing, so its storage is reused
  // without running its destructor.
  template <class Make>
  static void BuildInPlace(Value& null_value, Make&& make) {
    ::new (static_cast<void*>(&null_value)) Value(make());
  }

  // ---- records ----

  bool Column(RuleColumn& out) {
    return Object(
        kColumnFinder,
        [&](std::size_t field) {
          return Text(field == 0 ? out.name : field == 1 ? out.as : out.fun);
        },
        [&](std::size_t field) { (field == 0 ? out.name : field == 1 ? out.as : out.fun).clear(); });
  }

  // Filters make up most of a rule group. Everything a filter's members call is inlined here
  // (the short string copies above all), which keeps their values in registers between them.
  [[gnu::flatten]] bool Filter(RuleFilter& out) {
    return Object(
        kFilterFinder,
        [&](std::size_t field) {
          switch (field) {
            case 0:
              return Text(out.name);
            case 1:
              return Text(out.action);
            case 2:
              return AnyValue(out.value);
            case 3:
              return Text(out.logical);
            case 4:
              return Text(out.group_uid);
            case 5:
              return Text(out.table_name);
            default:
              return List(out.child, [this](RuleFilter& f) { return Filter(f); });
          }
        },
        [&](std::size_t field) { ResetFilterField(out, field); });
  }
  [[gnu::noinline]] static void ResetFilterField(RuleFilter& out, std::size_t field) {
    switch (field) {
      case 0:
        return out.name.clear();
      case 1:
        return out.action.clear();
      case 2:
        out.value = Value();
        return;
      case 3:
        return out.logical.clear();
      case 4:
        return out.group_uid.clear();
      case 5:
        return out.table_name.clear();
      default:
        return out.child.clear();
    }
  }

  bool Sort(RuleSort& out) {
    return Object(
        kSortFinder,
        [&](std::size_t field) {
          if (field == 0) return Text(out.name);
          return in_.ReadNull() || Integer(out.direction);
        },
        [&](std::size_t field) {
          if (field == 0) {
            out.name.clear();
          } else {
            out.direction = 0;
          }
        });
  }

  bool WithColumn(RuleWithColumn& out) {
    return Object(
        kWithColumnFinder, [&](std::size_t field) { return Text(field == 0 ? out.name : out.as); },
        [&](std::size_t field) { (field == 0 ? out.name : out.as).clear(); });
  }

  bool With(RuleWith& out) {
    return Object(
        kWithFinder,
        [&](std::size_t field) {
          switch (field) {
            case 0:
              return Text(out.alias);
            case 1:
              return Text(out.table_name);
            case 2:
              return List(out.columns, [this](RuleWithColumn& c) { return WithColumn(c); });
            default:
              return Text(out.query);
          }
        },
        [&](std::size_t field) {
          switch (field) {
            case 0:
              return out.alias.clear();
            case 1:
              return out.table_name.clear();
            case 2:
              return out.columns.clear();
            default:
              return out.query.clear();
          }
        });
  }

  bool Rule(types::Rule& out) {
    auto text_list = [this](std::vector<std::string>& list) { return TextList(list); };
    auto integer = [this](std::int64_t& n) { return Integer(n); };
    return Object(
        kRuleFinder,
        [&](std::size_t field) {
          switch (field) {
            case 0:
              return TextList(out.table_name);
            case 1:
              return Text(out.from_query);
            case 2:
              return Text(out.alias);
            case 3:
              return Optional(out.foreign_key, text_list);
            case 4:
              return Optional(out.join_table, text_list);
            case 5:
              return Optional(out.join_column, text_list);
            case 6:
              return Optional(out.join_type, [this](std::string& s) {
                return in_.Peek() == '"' ? Text(s) : Expected("a string");
              });
            case 7:
              return List(out.with, [this](RuleWith& w) { return With(w); });
            case 8:
              return TextList(out.group);
            case 9:
              return List(out.column, [this](RuleColumn& c) { return Column(c); });
            case 10:
              return List(out.sort, [this](RuleSort& s) { return Sort(s); });
            case 11:
              return List(out.filter, [this](RuleFilter& f) { return Filter(f); });
            case 12:
              return TextList(out.select);
            case 13:
              return Optional(out.limit, integer);
            default:
              return Optional(out.offset, integer);
          }
        },
        [&](std::size_t field) { ResetRuleField(out, field); });
  }
  [[gnu::noinline]] static void ResetRuleField(types::Rule& out, std::size_t field) {
    switch (field) {
      case 0:
        return out.table_name.clear();
      case 1:
        return out.from_query.clear();
      case 2:
        return out.alias.clear();
      case 3:
        return out.foreign_key.reset();
      case 4:
        return out.join_table.reset();
      case 5:
        return out.join_column.reset();
      case 6:
        return out.join_type.reset();
      case 7:
        return out.with.clear();
      case 8:
        return out.group.clear();
      case 9:
        return out.column.clear();
      case 10:
        return out.sort.clear();
      case 11:
        return out.filter.clear();
      case 12:
        return out.select.clear();
      case 13:
        return out.limit.reset();
      default:
        return out.offset.reset();
    }
  }

  // Lists in rule groups are short: one allocation instead of growing 1, 2, 4.
  static constexpr std::size_t kFirstCapacity = 4;
  static constexpr std::size_t kFirstNameCapacity = 2;

  json::Reader& in_;
  json::Decoder& memory_;
  std::string what_;                // what failed, for the message
  std::vector<std::string> place_;  // where, innermost first
  std::vector<std::string> folded_keys_;  // see Matched
};

// Runs `read` over the whole of `text` and words its failure with the place from `root`.
template <class Read>
core::Error DecodeText(std::string_view text, std::string_view root, Read&& read) {
  json::Reader in(text);
  json::Decoder memory(in, json::MemoryBudget(text.size()));
  RuleReader rules(in, memory);
  bool ok = read(rules);
  if (ok) {
    in.ExpectEnd();
  } else if (!in.Failed()) {
    in.SkipRest();
  }
  std::string prefix = root.empty() ? std::string("rule") : std::string(root);
  if (in.Failed()) return core::Error::New(prefix + ": invalid JSON: " + in.Error());
  if (rules.HasDecodeError()) return core::Error::New(rules.Message(root));
  if (memory.Err()) return core::Error::New(prefix + ": " + memory.Err().Text());
  return {};
}

}  // namespace

bool ReadRuleGroup(json::Decoder& d, std::vector<Rule>& out) {
  RuleReader rules(d.in, d);
  if (rules.Group(out)) return true;
  if (rules.HasDecodeError()) d.Fail(rules.Message("rule_group"));
  return false;
}

core::Result<std::vector<Rule>> DecodeRuleGroup(std::string_view json_text) {
  std::vector<Rule> rules;
  core::Error err = DecodeText(json_text, "rule_group",
                               [&](RuleReader& reader) { return reader.Group(rules); });
  if (err) return core::Fail(std::move(err));
  return rules;
}

namespace {

std::string DocumentText(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

core::Result<std::vector<Rule>> DecodeRuleGroup(const nlohmann::json& json) {
  return DecodeRuleGroup(std::string_view(DocumentText(json)));
}

core::Result<Rule> DecodeRule(const nlohmann::json& json) {
  Rule rule;
  core::Error err = DecodeText(DocumentText(json), "",
                               [&](RuleReader& reader) { return reader.OneRule(rule); });
  if (err) return core::Fail(std::move(err));
  return rule;
}

core::Result<Value> DecodeValue(const nlohmann::json& json) {
  Value value;
  core::Error err = DecodeText(DocumentText(json), "",
                               [&](RuleReader& reader) { return reader.OneValue(value); });
  if (err) return core::Fail(std::move(err));
  return value;
}

}  // namespace sqlbuild::types
