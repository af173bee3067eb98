#pragma once
// Records declare their JSON fields once; writing (json::Marshal, json::Write) and reading
// (json::Unmarshal, json::Decode) both use that declaration.
//
//   struct FieldValue {
//     std::string name;
//     std::string value;
//     std::optional<std::vector<std::string>> multi_value;  // nullopt is written as null
//
//     static constexpr std::string_view kJsonName = "FieldValue";  // optional, for errors
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("name", &FieldValue::name),
//                           json::Field("value", &FieldValue::value),
//                           json::Field("multi_value", &FieldValue::multi_value));
//     }
//   };
//
// Writing: fields in declared order, none omitted unless declared {.omitEmpty = true}.
// Value mapping: std::string <-> string; bool; integers and enums <-> integer numbers;
// float/double <-> numbers; std::vector<T> <-> array (always written as an array);
// std::optional<T> <-> null or T (a list that may be null is std::optional<std::vector<T>>);
// std::map<std::string, T> <-> object with keys in byte order; json::Value / nlohmann::json
// <-> any JSON; json::Raw <-> any JSON kept as text, empty text when the key was absent.
//
// Reading binds straight from the text as the pull reader (json/reader.h) gives it, members in
// the order they come: keys match fields without regard to ASCII letter case, an exact match
// preferred; unknown keys are skipped; absent keys leave fields untouched; null leaves a scalar
// untouched and resets an optional, list or map. A value of the wrong JSON type, a fraction
// ("1.0", "-0.0") or an out-of-range number for an integer field fails the whole decode with a
// message such as
//   json: cannot unmarshal string into field GetRowsRequest.limit of type int64
// The body is one value and nothing after it. Nesting is bounded by the reader, and the memory
// the decode takes by a multiple of the body's size (MemoryBudget).
//
// Other types take part by specialising json::Codec<T> (TypeName, Write, Read).
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace json {

// A parsed JSON document; objects keep their members in document order.
using Value = nlohmann::ordered_json;

// Any JSON value kept as its compact text. Empty text: the key was absent; "null": it was null.
struct Raw {
  std::string text;
  bool Present() const { return !text.empty(); }
  bool IsNull() const { return text == "null"; }
  bool operator==(const Raw&) const = default;
};

struct FieldOptions {
  bool omitEmpty = false;      // leave the member out when the value is empty/zero
  std::string_view binding{};  // validation rules of the field ("required,gt=0"), for validators
};

template <class Rec, class T>
struct FieldDef {
  using RecordType = Rec;
  using ValueType = T;
  std::string_view key;
  T Rec::*member;
  FieldOptions options;
};

template <class Rec, class T>
constexpr FieldDef<Rec, T> Field(std::string_view key, T Rec::*member, FieldOptions options = {}) {
  return FieldDef<Rec, T>{key, member, options};
}

template <class... F>
constexpr auto Fields(F... fields) {
  return std::make_tuple(fields...);
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

// Collects where a decode failed, and what the decode has taken from memory so far.
class Decoder {
 public:
  Decoder(Reader& reader, std::size_t memoryBudget) : in(reader), budget_(memoryBudget) {}

  // A value of the wrong JSON type comes next: reads past it (a syntax error in it wins) and
  // records the type error. Always returns false, so codecs can `return d.TypeErrorHere(...)`.
  bool TypeErrorHere(std::string_view typeName);
  // The same for a value already read; `kind` is as KindOfNumber or "string", "object", ...
  bool TypeErrorFor(std::string_view kind, std::string_view typeName);
  // The same for a parsed value (codecs that read parsed values).
  bool TypeError(const Value& v, std::string_view typeName);
  // Records the first failure; always returns false.
  bool Fail(std::string message);
  // Counts `bytes` of memory taken for the record. Past the budget (a multiple of the body's
  // size) the decode fails: no body, whatever its shape, makes the binder hold much more than
  // the body itself.
  bool Charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) [[likely]] {
      return true;
    }
    return OverBudget();
  }

  const core::Error& Err() const { return error_; }

  Reader& in;
  // Path of field names for messages; maintained by the record codec.
  std::vector<std::string_view> path;
  std::string_view record;  // name of the innermost record being read

 private:
  [[gnu::noinline]] bool OverBudget();

  core::Error error_;
  std::size_t budget_;
  std::size_t used_ = 0;
};

// What binding a body of `bodySize` bytes may take from memory: kMemoryFactor times its size,
// and at least kMemoryFloor (small bodies of empty objects expand more, but stay small).
inline constexpr std::size_t kMemoryFactor = 8;
inline constexpr std::size_t kMemoryFloor = std::size_t{16} << 20;
constexpr std::size_t MemoryBudget(std::size_t bodySize) {
  return bodySize * kMemoryFactor + kMemoryFloor;
}

template <class T, class Enable = void>
struct Codec;  // specialised below; a missing specialisation is a compile error

// ---- entry points ----

template <class T>
void Write(Writer& w, const T& value) {
  Codec<T>::Write(w, value);
}

// The compact JSON text of `value`. Non-finite floats are written as null.
template <class T>
std::string Marshal(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::Write(w, value);
  return out;
}

// Like Marshal, but fails with "json: unsupported value: NaN" (+Inf, -Inf) instead of writing
// null for a non-finite float.
template <class T>
core::Result<std::string> MarshalChecked(const T& value) {
  std::string out;
  Writer w(out);
  Codec<T>::Write(w, value);
  if (w.Unsupported()) return core::Fail("json: unsupported value: " + w.UnsupportedWhat());
  return out;
}

namespace detail {
template <class T>
bool ReadInto(Decoder& d, T& out);
// Ends a decode: whole-body check (nothing but white space after the value; a decode that
// stopped early still checks the rest of the text, so that a syntax error wins over a type
// error) and the failure, if any.
core::Error Finish(Decoder& d, bool read);
}  // namespace detail

// Fills `out` from `body`, which must hold exactly one JSON value (white space around it
// allowed): the body binder of the HTTP handlers and of the platform clients' answers. The text
// is bound as it is read, without a document tree. An empty (or blank) body fails with "EOF", a
// body that ends inside the value with "unexpected EOF", text after the value with a parse
// error. Bytes that are not valid UTF-8 inside strings, and lone surrogate escapes, read as
// U+FFFD.
template <class T>
core::Error Unmarshal(std::string_view body, T& out) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return core::Error::New("EOF");
  Reader in(body);
  Decoder d(in, MemoryBudget(body.size()));
  bool read = detail::ReadInto(d, out);
  return detail::Finish(d, read);
}

// Fills `out` from a document built by the caller (path parameters, for instance).
template <class T>
core::Error Decode(const Value& value, T& out) {
  return Unmarshal(value.dump(-1, ' ', false, Value::error_handler_t::replace), out);
}

// Calls fn(const FieldDef&, member&) for each declared field of `rec`, in declared order.
template <Record T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::JsonFields());
}
template <Record T, class Fn>
void ForEachField(const T& rec, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f, rec.*(f.member)), ...); }, T::JsonFields());
}

// True for the values an omitEmpty field leaves out: "", 0, false, null, empty list or map.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

// ---- codecs ----
//
// Each codec reads with `static bool Read(Decoder& d, T& out)` from d.in, and returns false on
// a failure with the reader standing after the value it failed on (or failed itself). A codec
// may instead read a parsed value, `static bool Read(const Value& v, T& out, Decoder& d)`: the
// value is then built for it first (bounded like everything the reader gives).

namespace detail {

// "number 1.5" and the like, the way the decoder's messages name a number: integers as they
// are, other numbers in their shortest form with a decimal point ("100.0" for 1e2).
std::string KindOfNumber(std::string_view text);

template <class Int>
constexpr const char* IntName() {
  if constexpr (std::is_signed_v<Int>) {
    if constexpr (sizeof(Int) == 1) return "int8";
    if constexpr (sizeof(Int) == 2) return "int16";
    if constexpr (sizeof(Int) == 4) return "int32";
    if constexpr (sizeof(Int) == 8) return "int64";
  } else {
    if constexpr (sizeof(Int) == 1) return "uint8";
    if constexpr (sizeof(Int) == 2) return "uint16";
    if constexpr (sizeof(Int) == 4) return "uint32";
    if constexpr (sizeof(Int) == 8) return "uint64";
  }
}

// An integer text (no fraction, no exponent) as its sign and magnitude; false past 64 bits.
bool IntegerMagnitude(std::string_view text, bool& negative, std::uint64_t& magnitude);
// Any number text as a double; false when it is beyond the double range.
bool NumberAsDouble(std::string_view text, double& out);

template <class Int>
bool ReadInt(Decoder& d, Int& out, std::string_view typeName) {
  char c = d.in.Peek();
  if (c == 'n') return d.in.ReadPeekedNull();
  if (c != '-' && (c < '0' || c > '9')) return d.TypeErrorHere(typeName);
  std::string_view text;
  bool integral = false;
  if (!d.in.ReadNumberText(text, integral)) return false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!integral || !IntegerMagnitude(text, negative, magnitude)) {
    return d.TypeErrorFor(KindOfNumber(text), typeName);
  }
  if (negative) {
    if constexpr (std::is_unsigned_v<Int>) {
      if (magnitude != 0) return d.TypeErrorFor(KindOfNumber(text), typeName);
      out = 0;
    } else {
      constexpr auto kLowest =
          static_cast<std::uint64_t>(-(std::numeric_limits<Int>::min() + 1)) + 1;
      if (magnitude > kLowest) return d.TypeErrorFor(KindOfNumber(text), typeName);
      out = static_cast<Int>(static_cast<std::int64_t>(0 - magnitude));
    }
    return true;
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    return d.TypeErrorFor(KindOfNumber(text), typeName);
  }
  out = static_cast<Int>(magnitude);
  return true;
}

// Builds a document of the value that comes next (for json::Value members and the codecs that
// read parsed values). Recursion follows the text's nesting, which the reader bounds.
bool ReadDocument(Decoder& d, Value& out);
bool ReadDocument(Decoder& d, nlohmann::json& out);

// Makes room for one more item in a list that the decoder fills, charging the memory.
template <class T>
bool Grow(Decoder& d, std::vector<T>& list) {
  if (list.size() == list.capacity()) {
    std::size_t next = list.empty() ? 4 : list.capacity() * 2;
    if (!d.Charge((next - list.capacity()) * sizeof(T))) return false;
    list.reserve(next);
  }
  return true;
}

// Strings longer than the in-place buffer take memory of their own.
inline bool ChargeString(Decoder& d, const std::string& s) {
  return s.size() < 16 || d.Charge(s.size());
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Read(Decoder& d, std::string& out) {
    char c = d.in.Peek();
    if (c == '"') return d.in.ReadPeekedString(out) && detail::ChargeString(d, out);
    if (c == 'n') return d.in.ReadPeekedNull();
    return d.TypeErrorHere(TypeName());
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Read(Decoder& d, bool& out) {
    char c = d.in.Peek();
    if (c == 't' || c == 'f') return d.in.ReadBool(out);
    if (c == 'n') return d.in.ReadPeekedNull();
    return d.TypeErrorHere(TypeName());
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class Int>
struct Codec<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
                                   !std::is_same_v<Int, char>>> {
  static std::string TypeName() { return detail::IntName<Int>(); }
  static void Write(Writer& w, Int v) {
    if constexpr (std::is_signed_v<Int>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static bool Read(Decoder& d, Int& out) { return detail::ReadInt(d, out, TypeName()); }
  static bool IsEmpty(Int v) { return v == 0; }
};

// Enumerations travel as their underlying integer.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using Under = std::underlying_type_t<E>;
  static std::string TypeName() { return detail::IntName<Under>(); }
  static void Write(Writer& w, E v) { Codec<Under>::Write(w, static_cast<Under>(v)); }
  static bool Read(Decoder& d, E& out) {
    Under u = static_cast<Under>(out);
    if (!detail::ReadInt(d, u, TypeName())) return false;
    out = static_cast<E>(u);
    return true;
  }
  static bool IsEmpty(E v) { return static_cast<Under>(v) == 0; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static std::string TypeName() { return sizeof(F) == 4 ? "float32" : "float64"; }
  static void Write(Writer& w, F v) { w.Double(static_cast<double>(v)); }
  static bool Read(Decoder& d, F& out) {
    char c = d.in.Peek();
    if (c == 'n') return d.in.ReadPeekedNull();
    if (c != '-' && (c < '0' || c > '9')) return d.TypeErrorHere(TypeName());
    std::string_view text;
    bool integral = false;
    if (!d.in.ReadNumberText(text, integral)) return false;
    double x = 0;
    if (!detail::NumberAsDouble(text, x) ||
        (sizeof(F) == 4 && std::fabs(x) > std::numeric_limits<F>::max())) {
      return d.TypeErrorFor(detail::KindOfNumber(text), TypeName());
    }
    out = static_cast<F>(x);
    return true;
  }
  static bool IsEmpty(F v) { return v == 0; }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool Read(Decoder& d, std::vector<T>& out) {
    char c = d.in.Peek();
    if (c == 'n') {
      out.clear();
      return d.in.ReadPeekedNull();
    }
    if (c != '[') return d.TypeErrorHere(TypeName());
    out.clear();
    return d.in.ForEachItem([&] {
      if (!detail::Grow(d, out)) return d.in.Skip() && false;
      return detail::ReadInto(d, out.emplace_back());
    });
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string TypeName() { return Codec<T>::TypeName(); }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static bool Read(Decoder& d, std::optional<T>& out) {
    if (d.in.Peek() == 'n') {
      out.reset();
      return d.in.ReadPeekedNull();
    }
    if (!out) out.emplace();
    return detail::ReadInto(d, *out);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { Codec<T>::IsEmpty(*v); }) {
      // An empty list is "empty" whether or not it is null, as omitempty treats it.
      if constexpr (requires { v->empty(); }) return v->empty();
    }
    return false;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  static void Write(Writer& w, const std::map<std::string, T>& m) {
    w.BeginObject();  // std::map orders std::string keys by unsigned bytes
    for (const auto& [k, v] : m) {
      w.Key(k);
      Codec<T>::Write(w, v);
    }
    w.EndObject();
  }
  static bool Read(Decoder& d, std::map<std::string, T>& out) {
    char c = d.in.Peek();
    if (c == 'n') {
      out.clear();
      return d.in.ReadPeekedNull();
    }
    if (c != '{') return d.TypeErrorHere(TypeName());
    return d.in.ForEachMember([&](std::string_view key) {
      // A map node: the key, the value and the tree's links.
      if (!d.Charge(sizeof(std::pair<const std::string, T>) + 32 + key.size())) {
        return d.in.Skip() && false;
      }
      return detail::ReadInto(d, out[std::string(key)]);
    });
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

// Writes any parsed JSON with this writer's escapes and number forms; nlohmann::json objects
// come out in byte order of their keys, json::Value objects in document order. Written without
// recursion, so that a document of any depth is safe to write.
void WriteValue(Writer& w, const Value& v);
void WriteValue(Writer& w, const nlohmann::json& v);

template <>
struct Codec<Value> {
  static std::string TypeName() { return "interface {}"; }
  static void Write(Writer& w, const Value& v) { WriteValue(w, v); }
  static bool Read(Decoder& d, Value& out) { return detail::ReadDocument(d, out); }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<nlohmann::json> {
  static std::string TypeName() { return "interface {}"; }
  static void Write(Writer& w, const nlohmann::json& v) { WriteValue(w, v); }
  static bool Read(Decoder& d, nlohmann::json& out) { return detail::ReadDocument(d, out); }
  static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
};

template <>
struct Codec<Raw> {
  static std::string TypeName() { return "json.RawMessage"; }
  static void Write(Writer& w, const Raw& v) {
    if (v.Present()) {
      w.Raw(v.text);
    } else {
      w.Null();
    }
  }
  static bool Read(Decoder& d, Raw& out) {
    std::string_view text;
    if (!d.in.SkipTaking(text)) return false;
    out.text = CompactText(text);
    return detail::ChargeString(d, out.text);
  }
  static bool IsEmpty(const Raw& v) { return !v.Present(); }
};

template <Record T>
struct Codec<T> {
  static std::string TypeName() {
    if constexpr (requires { T::kJsonName; }) {
      return std::string(T::kJsonName);
    } else {
      return "object";
    }
  }

  static void Write(Writer& w, const T& rec) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, rec, f), ...); }, T::JsonFields());
    w.EndObject();
  }

  // Members are applied in the order they come; a key names the field it matches exactly, else
  // the first field it matches without regard to ASCII letter case; unknown keys are skipped.
  static bool Read(Decoder& d, T& rec) {
    char c = d.in.Peek();
    if (c == 'n') return d.in.ReadPeekedNull();
    if (c != '{') return d.TypeErrorHere(TypeName());
    static constexpr auto kFields = T::JsonFields();
    static constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
    static constexpr auto kKeys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, kFields);
    static const std::string name = TypeName();
    const std::string_view savedRecord = d.record;
    d.record = name;
    bool ok = d.in.ForEachMember([&](std::string_view key) {
      std::size_t idx = N;
      for (std::size_t i = 0; i < N; ++i) {
        if (kKeys[i] == key) {
          idx = i;
          break;
        }
      }
      if (idx == N) {
        for (std::size_t i = 0; i < N; ++i) {
          if (core::EqualFoldAscii(kKeys[i], key)) {
            idx = i;
            break;
          }
        }
      }
      if (idx == N) return d.in.Skip();  // unknown member
      d.path.push_back(kKeys[idx]);
      bool read = ReadAt(kFields, idx, rec, d, std::make_index_sequence<N>{});
      d.path.pop_back();
      d.record = name;
      return read;
    });
    d.record = savedRecord;
    return ok;
  }

 private:
  template <class F>
  static void WriteField(Writer& w, const T& rec, const F& f) {
    using V = typename F::ValueType;
    const V& value = rec.*(f.member);
    if (f.options.omitEmpty && IsEmptyValue(value)) return;
    w.Key(f.key);
    Codec<V>::Write(w, value);
  }

  template <class Tuple, std::size_t... I>
  static bool ReadAt(const Tuple& fields, std::size_t idx, T& rec, Decoder& d,
                     std::index_sequence<I...>) {
    bool ok = true;
    ((idx == I ? (ok = detail::ReadInto(d, rec.*(std::get<I>(fields).member)), true) : false) ||
     ...);
    return ok;
  }
};

namespace detail {

template <class T>
bool ReadInto(Decoder& d, T& out) {
  if constexpr (requires { Codec<T>::Read(d, out); }) {
    return Codec<T>::Read(d, out);
  } else {
    Value parsed;
    if (!ReadDocument(d, parsed)) return false;
    return Codec<T>::Read(parsed, out, d);
  }
}

}  // namespace detail

}  // namespace json
