#include "sqlbuild/wire_rule.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.h"
#include "sqlbuild/json_pull.h"

namespace sqlbuild::types {
namespace {

using json = nlohmann::json;

// The members of each object, in the order of the field indexes used by both decoders.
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

std::string_view KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a fraction";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "a number";
    default:
      return "an unreadable value";
  }
}

// Walks one JSON document and remembers where it is, so that a failure names its place.
class Decoder {
 public:
  core::Error Fail(std::string_view what) const {
    return core::Error::New(Path() + ": " + std::string(what));
  }
  core::Error Expected(std::string_view expected, const json& got) const {
    return Fail("expected " + std::string(expected) + ", got " + std::string(KindName(got)));
  }

  // Calls on_member(field index, value) for each member of `object` that names one of
  // `fields`. A key that matches a field exactly wins over keys that match only without regard
  // to letter case; unknown keys are skipped.
  template <std::size_t N, class OnMember>
  core::Error ForEachField(const json& object, const std::array<std::string_view, N>& fields,
                           OnMember&& on_member) {
    std::array<signed char, N> matched{};  // 0 none, 1 by case folding, 2 exact
    for (const auto& [key, value] : object.items()) {
      std::size_t field = N;
      bool exact = false;
      for (std::size_t i = 0; i < N; ++i) {
        if (key == fields[i]) {
          field = i;
          exact = true;
          break;
        }
      }
      if (field == N) {
        for (std::size_t i = 0; i < N; ++i) {
          if (core::EqualFoldAscii(key, fields[i])) {
            field = i;
            break;
          }
        }
      }
      if (field == N) continue;
      if (matched[field] == 2 || (matched[field] == 1 && !exact)) continue;
      matched[field] = exact ? 2 : 1;
      segments_.push_back(Segment{fields[field], 0});
      core::Error err = on_member(field, value);
      segments_.pop_back();
      if (err) return err;
    }
    return {};
  }

  core::Error Text(const json& j, std::string& out) {
    if (j.is_null()) return {};
    if (!j.is_string()) return Expected("a string", j);
    out = j.get_ref<const std::string&>();
    return {};
  }

  core::Error Integer(const json& j, std::int64_t& out) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
      return {};
    }
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail("number out of range for a signed 64-bit integer");
      }
      out = static_cast<std::int64_t>(u);
      return {};
    }
    // The integer -0, which the document holds as -0.0 to keep its sign for filter values.
    if (j.is_number_float() && j.get<double>() == 0 && std::signbit(j.get<double>())) {
      out = 0;
      return {};
    }
    return Expected("an integer", j);
  }

  core::Error OptionalInteger(const json& j, std::optional<std::int64_t>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::int64_t n = 0;
    if (core::Error err = Integer(j, n)) return err;
    out = n;
    return {};
  }

  core::Error OptionalText(const json& j, std::optional<std::string>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::string s;
    if (core::Error err = Text(j, s)) return err;
    out = std::move(s);
    return {};
  }

  template <class T, class DecodeItem>
  core::Error List(const json& j, std::vector<T>& out, DecodeItem&& decode_item) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return Expected("an array", j);
    out.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      segments_.push_back(Segment{{}, i});
      core::Error err = decode_item(j[i], out[i]);
      segments_.pop_back();
      if (err) return err;
    }
    return {};
  }

  core::Error TextList(const json& j, std::vector<std::string>& out) {
    return List(j, out, [this](const json& item, std::string& s) { return Text(item, s); });
  }

  core::Error OptionalTextList(const json& j, std::optional<std::vector<std::string>>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    std::vector<std::string> list;
    if (core::Error err = TextList(j, list)) return err;
    out = std::move(list);
    return {};
  }

  core::Error AnyValue(const json& j, Value& out) {
    switch (j.type()) {
      case json::value_t::null:
        out = Value::Null();
        return {};
      case json::value_t::boolean:
        out = Value::Bool(j.get<bool>());
        return {};
      case json::value_t::number_integer:
        out = Value::Float(static_cast<double>(j.get<std::int64_t>()));
        return {};
      case json::value_t::number_unsigned:
        out = Value::Float(static_cast<double>(j.get<std::uint64_t>()));
        return {};
      case json::value_t::number_float:
        if (!std::isfinite(j.get<double>())) return Fail("number out of range for a 64-bit float");
        out = Value::Float(j.get<double>());
        return {};
      case json::value_t::string:
        out = Value::Text(j.get<std::string>());
        return {};
      case json::value_t::array: {
        if (core::Error err = Enter()) return err;
        ValueList items(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
          segments_.push_back(Segment{{}, i});
          core::Error err = AnyValue(j[i], items[i]);
          segments_.pop_back();
          if (err) return err;
        }
        --depth_;
        out = Value::List(std::move(items));
        return {};
      }
      case json::value_t::object: {
        if (core::Error err = Enter()) return err;
        ValueObject members;
        members.reserve(j.size());
        for (const auto& [key, item] : j.items()) {  // keys come in byte order
          members.emplace_back(key, Value());
          segments_.push_back(Segment{key, 0});
          core::Error err = AnyValue(item, members.back().second);
          segments_.pop_back();
          if (err) return err;
        }
        --depth_;
        out = Value::Object(std::move(members));
        return {};
      }
      default:
        return Fail("unreadable value");
    }
  }

  core::Error Column(const json& j, RuleColumn& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    return ForEachField(j, kColumnFields, [&](std::size_t field, const json& v) {
      switch (field) {
        case 0:
          return Text(v, out.name);
        case 1:
          return Text(v, out.as);
        default:
          return Text(v, out.fun);
      }
    });
  }

  core::Error Filter(const json& j, RuleFilter& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    if (core::Error err = Enter()) return err;
    core::Error err = ForEachField(j, kFilterFields, [&](std::size_t field, const json& v) {
      switch (field) {
        case 0:
          return Text(v, out.name);
        case 1:
          return Text(v, out.action);
        case 2:
          return AnyValue(v, out.value);
        case 3:
          return Text(v, out.logical);
        case 4:
          return Text(v, out.group_uid);
        case 5:
          return Text(v, out.table_name);
        default:
          return List(v, out.child,
                      [this](const json& item, RuleFilter& f) { return Filter(item, f); });
      }
    });
    --depth_;
    return err;
  }

  core::Error Sort(const json& j, RuleSort& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    return ForEachField(j, kSortFields, [&](std::size_t field, const json& v) {
      if (field == 0) return Text(v, out.name);
      if (v.is_null()) return core::Error();
      return Integer(v, out.direction);
    });
  }

  core::Error WithColumn(const json& j, RuleWithColumn& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    return ForEachField(j, kWithColumnFields, [&](std::size_t field, const json& v) {
      return Text(v, field == 0 ? out.name : out.as);
    });
  }

  core::Error With(const json& j, RuleWith& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    return ForEachField(j, kWithFields, [&](std::size_t field, const json& v) {
      switch (field) {
        case 0:
          return Text(v, out.alias);
        case 1:
          return Text(v, out.table_name);
        case 2:
          return List(v, out.columns,
                      [this](const json& item, RuleWithColumn& c) { return WithColumn(item, c); });
        default:
          return Text(v, out.query);
      }
    });
  }

  core::Error Rule(const json& j, types::Rule& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return Expected("an object", j);
    return ForEachField(j, kRuleFields, [&](std::size_t field, const json& v) -> core::Error {
      switch (field) {
        case 0:
          return TextList(v, out.table_name);
        case 1:
          return Text(v, out.from_query);
        case 2:
          return Text(v, out.alias);
        case 3:
          return OptionalTextList(v, out.foreign_key);
        case 4:
          return OptionalTextList(v, out.join_table);
        case 5:
          return OptionalTextList(v, out.join_column);
        case 6:
          return OptionalText(v, out.join_type);
        case 7:
          return List(v, out.with, [this](const json& item, RuleWith& w) { return With(item, w); });
        case 8:
          return TextList(v, out.group);
        case 9:
          return List(v, out.column,
                      [this](const json& item, RuleColumn& c) { return Column(item, c); });
        case 10:
          return List(v, out.sort, [this](const json& item, RuleSort& s) { return Sort(item, s); });
        case 11:
          return List(v, out.filter,
                      [this](const json& item, RuleFilter& f) { return Filter(item, f); });
        case 12:
          return TextList(v, out.select);
        case 13:
          return OptionalInteger(v, out.limit);
        default:
          return OptionalInteger(v, out.offset);
      }
    });
  }

  core::Error Group(const json& j, std::vector<types::Rule>& out) {
    return List(j, out, [this](const json& item, types::Rule& r) { return Rule(item, r); });
  }

  void PushKey(std::string_view key) { segments_.push_back(Segment{key, 0}); }

 private:
  struct Segment {
    std::string_view key;  // empty for an array index
    std::size_t index;
  };

  core::Error Enter() {
    if (++depth_ > kMaxRuleNesting) {
      --depth_;
      return Fail("nested deeper than " + std::to_string(kMaxRuleNesting) + " levels");
    }
    return {};
  }

  std::string Path() const {
    std::string path;
    for (const Segment& s : segments_) {
      if (s.key.empty()) {
        path += '[' + std::to_string(s.index) + ']';
      } else {
        if (!path.empty()) path += '.';
        path += s.key;
      }
    }
    return path.empty() ? "rule" : path;
  }

  std::vector<Segment> segments_;
  int depth_ = 0;
};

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

// Decodes a rule group straight from its text. It takes the usual path only: every key an exact
// field name or unknown, no field twice, no value of the wrong type, valid JSON. On anything
// else it gives up (returns false) and the document decoder above runs instead, which settles
// letter-case matches and repeated keys by its rules and words every failure.
class TextDecoder {
 public:
  explicit TextDecoder(std::string_view text) : in_(text) {}

  bool Group(std::vector<types::Rule>& out) {
    if (!(in_.ReadNull() || List(out, [this](types::Rule& r) { return Rule(r); }))) return false;
    return in_.AtEnd();
  }

 private:
  // Reads an object's members by exact field name; unknown members are checked and skipped.
  template <std::size_t N, class OnField>
  bool Fields(const FieldFinder<N>& finder, OnField&& on_field) {
    std::uint32_t seen = 0;
    auto on_known = [&](std::size_t i) {
      if ((seen & (1u << i)) != 0) return false;
      seen |= 1u << i;
      return on_field(i);
    };
    return in_.ForEachMember(
        [&](const char* text, std::size_t& field) { return finder.MatchText(text, field); },
        on_known,
        [&](std::string_view key) {
          std::size_t i = finder.Find(key);
          if (i == N) return SkipUnknown(key, finder.fields());
          return on_known(i);
        });
  }

  // A member whose key names no field exactly: skipped, unless it names one without regard to
  // letter case, which the document decoder settles.
  template <std::size_t N>
  [[gnu::noinline]] bool SkipUnknown(std::string_view key,
                                     const std::array<std::string_view, N>& fields) {
    for (std::string_view field : fields) {
      if (core::EqualFoldAscii(key, field)) return false;
    }
    return in_.Skip();
  }

  // An object through `finder`, or null for the zero value.
  template <std::size_t N, class OnField>
  bool Object(const FieldFinder<N>& finder, OnField&& on_field) {
    return in_.ReadNull() || Fields(finder, std::forward<OnField>(on_field));
  }

  // null or an array; each item is read by read_item, which also takes null.
  template <class T, class ReadItem>
  bool List(std::vector<T>& out, ReadItem&& read_item,
            std::size_t first_capacity = kFirstCapacity) {
    out.clear();
    if (in_.ReadNull()) return true;
    return in_.ForEachItem([&] {
      if (out.empty()) out.reserve(first_capacity);
      return read_item(out.emplace_back());
    });
  }

  // One look at the next character picks the reading.
  [[gnu::always_inline]] bool Text(std::string& out) {
    char c = in_.Peek();
    if (c == '"') return in_.ReadPeekedString(out);
    return c == 'n' && in_.ReadPeekedNull();
  }

  // Name lists (a schema and a table, one or two key columns) are shorter still, and a block
  // for two texts is small enough to come from the allocator's quickest lists.
  bool TextList(std::vector<std::string>& out) {
    return List(out, [this](std::string& s) { return Text(s); }, kFirstNameCapacity);
  }

  template <class T, class ReadValue>
  bool Optional(std::optional<T>& out, ReadValue&& read_value) {
    if (in_.ReadNull()) {
      out.reset();
      return true;
    }
    return read_value(out.emplace());
  }

  // A filter value into `out`, which is a fresh null: a new filter's value or a new list item
  // (a repeated "value" key goes to the document decoder). So a null needs no store, and other
  // values are built in its place rather than assigned over it, which saves moving the variant
  // once more.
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
        BuildInPlace(out, [&text] { return Value::Text(std::move(text)); });
        return true;
      }
      case '[': {
        ValueList items;
        bool read = in_.ForEachItem([&] {
          if (items.empty()) items.reserve(kFirstCapacity);
          return AnyValue(items.emplace_back());
        });
        if (!read) return false;
        BuildInPlace(out, [&items] { return Value::List(std::move(items)); });
        return true;
      }
      case '{':  // objects keep their keys in byte order: left to the document decoder
        return false;
      default: {
        double d = 0;
        if (!in_.ReadDouble(d)) return false;
        BuildInPlace(out, [d] { return Value::Float(d); });
        return true;
      }
    }
  }

  // Replaces the null `null_value` with the value `make` returns, constructed right in its
  // place (a returned value is not moved). A null holds nothing, so its storage is reused
  // without running its destructor.
  template <class Make>
  static void BuildInPlace(Value& null_value, Make&& make) {
    ::new (static_cast<void*>(&null_value)) Value(make());
  }

  bool Column(RuleColumn& out) {
    return Object(kColumnFinder, [&](std::size_t field) {
      return Text(field == 0 ? out.name : field == 1 ? out.as : out.fun);
    });
  }

  // Filters make up most of a rule group. Everything a filter's members call is inlined here
  // (the short string copies above all), which keeps their values in registers between them.
  [[gnu::flatten]] bool Filter(RuleFilter& out) {
    return Object(kFilterFinder, [&](std::size_t field) {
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
    });
  }

  bool Sort(RuleSort& out) {
    return Object(kSortFinder, [&](std::size_t field) {
      if (field == 0) return Text(out.name);
      return in_.ReadNull() || in_.ReadInt64(out.direction);
    });
  }

  bool WithColumn(RuleWithColumn& out) {
    return Object(kWithColumnFinder,
                  [&](std::size_t field) { return Text(field == 0 ? out.name : out.as); });
  }

  bool With(RuleWith& out) {
    return Object(kWithFinder, [&](std::size_t field) {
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
    });
  }

  bool Rule(types::Rule& out) {
    auto text_list = [this](std::vector<std::string>& list) { return TextList(list); };
    auto integer = [this](std::int64_t& n) { return in_.ReadInt64(n); };
    return Object(kRuleFinder, [&](std::size_t field) {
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
          return Optional(out.join_type, [this](std::string& s) { return in_.ReadString(s); });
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
    });
  }

  // Lists in rule groups are short: one allocation instead of growing 1, 2, 4.
  static constexpr std::size_t kFirstCapacity = 4;
  static constexpr std::size_t kFirstNameCapacity = 2;

  json_pull::Reader in_;
};

}  // namespace

core::Result<std::vector<Rule>> DecodeRuleGroup(const nlohmann::json& json) {
  Decoder decoder;
  decoder.PushKey("rule_group");
  std::vector<Rule> rules;
  if (core::Error err = decoder.Group(json, rules)) return core::Fail(std::move(err));
  return rules;
}

namespace {

// The document parser reads the integer "-0" as 0 and loses the sign a value such as
// START_LIKE -0 needs; spelled "-0.0" it is read as the float it is. Outside strings a '-'
// in JSON can only begin a number.
std::string SignedZerosAsFloats(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0') {
      const char after = i + 2 < text.size() ? text[i + 2] : ' ';
      if (after != '.' && after != 'e' && after != 'E' && (after < '0' || after > '9')) {
        out.append("0.0");
        ++i;
      }
    }
  }
  return out;
}

}  // namespace

nlohmann::json ParseRuleGroupText(std::string_view json_text) {
  return nlohmann::json::parse(SignedZerosAsFloats(json_text));
}

core::Result<std::vector<Rule>> DecodeRuleGroup(std::string_view json_text) {
  std::vector<Rule> rules;
  if (TextDecoder(json_text).Group(rules)) return rules;
  nlohmann::json parsed;
  try {
    parsed = ParseRuleGroupText(json_text);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail("rule_group: invalid JSON: " + std::string(e.what()));
  }
  return DecodeRuleGroup(parsed);
}

core::Result<Rule> DecodeRule(const nlohmann::json& json) {
  Decoder decoder;
  Rule rule;
  if (core::Error err = decoder.Rule(json, rule)) return core::Fail(std::move(err));
  return rule;
}

core::Result<Value> DecodeValue(const nlohmann::json& json) {
  Decoder decoder;
  Value value;
  if (core::Error err = decoder.AnyValue(json, value)) return core::Fail(std::move(err));
  return value;
}

}  // namespace sqlbuild::types
