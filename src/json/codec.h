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
// Reading: keys match fields without regard to ASCII letter case, an exact match preferred;
// unknown keys are ignored; absent keys leave fields untouched; null leaves a scalar untouched
// and resets an optional, list or map. A value of the wrong JSON type, a fraction or an
// out-of-range number for an integer field fails the whole decode with a message such as
//   json: cannot unmarshal string into field GetRowsRequest.limit of type int64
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
#include "json/writer.h"
#include "core/text.h"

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

// Collects where a decode failed.
class Decoder {
 public:
  // Records the first failure; always returns false so codecs can `return d.TypeError(...)`.
  bool TypeError(const Value& v, std::string_view typeName);
  bool Fail(std::string message);

  const core::Error& Err() const { return error_; }

  // Path of field names for messages; maintained by the record codec.
  std::vector<std::string_view> path;
  std::string_view record;  // name of the innermost record being read

 private:
  core::Error error_;
};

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

// Parses the first JSON value of `body`; anything after it is not examined. An empty (or
// blank) body fails with "EOF", a body that ends inside the value with "unexpected EOF".
// Bytes that are not valid UTF-8 read as U+FFFD.
core::Result<Value> Parse(std::string_view body);

// Fills `out` from an already parsed value.
template <class T>
core::Error Decode(const Value& value, T& out) {
  Decoder d;
  Codec<T>::Read(value, out, d);
  return d.Err();
}

// Parse + Decode: the body binder of the HTTP handlers.
template <class T>
core::Error Unmarshal(std::string_view body, T& out) {
  auto parsed = Parse(body);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out);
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

namespace detail {
std::string KindText(const Value& v);  // "string", "number 1.5", "object", ...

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

template <class Int>
bool ReadInt(const Value& v, Int& out, Decoder& d, std::string_view typeName) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return d.TypeError(v, typeName);
    out = static_cast<Int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<Int>::max())
        return d.TypeError(v, typeName);
    } else {
      if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
        return d.TypeError(v, typeName);
    }
    out = static_cast<Int>(s);
    return true;
  }
  return d.TypeError(v, typeName);
}
}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Read(const Value& v, std::string& out, Decoder& d) {
    if (v.is_null()) return true;
    if (!v.is_string()) return d.TypeError(v, TypeName());
    out = v.get_ref<const std::string&>();
    return true;
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Read(const Value& v, bool& out, Decoder& d) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return d.TypeError(v, TypeName());
    out = v.get<bool>();
    return true;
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
  static bool Read(const Value& v, Int& out, Decoder& d) {
    return detail::ReadInt(v, out, d, TypeName());
  }
  static bool IsEmpty(Int v) { return v == 0; }
};

// Enumerations travel as their underlying integer.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  using Under = std::underlying_type_t<E>;
  static std::string TypeName() { return detail::IntName<Under>(); }
  static void Write(Writer& w, E v) { Codec<Under>::Write(w, static_cast<Under>(v)); }
  static bool Read(const Value& v, E& out, Decoder& d) {
    Under u = static_cast<Under>(out);
    if (!detail::ReadInt(v, u, d, TypeName())) return false;
    out = static_cast<E>(u);
    return true;
  }
  static bool IsEmpty(E v) { return static_cast<Under>(v) == 0; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static std::string TypeName() { return sizeof(F) == 4 ? "float32" : "float64"; }
  static void Write(Writer& w, F v) { w.Double(static_cast<double>(v)); }
  static bool Read(const Value& v, F& out, Decoder& d) {
    if (v.is_null()) return true;
    if (!v.is_number()) return d.TypeError(v, TypeName());
    double x = v.get<double>();
    if (!std::isfinite(x) || (sizeof(F) == 4 && std::fabs(x) > std::numeric_limits<F>::max()))
      return d.TypeError(v, TypeName());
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
  static bool Read(const Value& v, std::vector<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_array()) return d.TypeError(v, TypeName());
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      if (!Codec<T>::Read(e, out.back(), d)) return false;
    }
    return true;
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
  static bool Read(const Value& v, std::optional<T>& out, Decoder& d) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out, d);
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
  static bool Read(const Value& v, std::map<std::string, T>& out, Decoder& d) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_object()) return d.TypeError(v, TypeName());
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!Codec<T>::Read(it.value(), out[it.key()], d)) return false;
    }
    return true;
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

// Writes any parsed JSON with this writer's escapes and number forms; nlohmann::json objects
// come out in byte order of their keys, json::Value objects in document order.
void WriteValue(Writer& w, const Value& v);
void WriteValue(Writer& w, const nlohmann::json& v);

template <>
struct Codec<Value> {
  static std::string TypeName() { return "interface {}"; }
  static void Write(Writer& w, const Value& v) { WriteValue(w, v); }
  static bool Read(const Value& v, Value& out, Decoder&) {
    out = v;
    return true;
  }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<nlohmann::json> {
  static std::string TypeName() { return "interface {}"; }
  static void Write(Writer& w, const nlohmann::json& v) { WriteValue(w, v); }
  static bool Read(const Value& v, nlohmann::json& out, Decoder&) {
    out = nlohmann::json::parse(v.dump());
    return true;
  }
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
  static bool Read(const Value& v, Raw& out, Decoder&) {
    out.text = v.dump();
    return true;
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

  static bool Read(const Value& v, T& rec, Decoder& d) {
    if (v.is_null()) return true;
    if (!v.is_object()) return d.TypeError(v, TypeName());
    static constexpr auto kFields = T::JsonFields();
    static constexpr std::size_t N = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
    static constexpr auto kKeys = std::apply(
        [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, kFields);
    std::string name = TypeName();
    const std::string_view savedRecord = d.record;
    d.record = name;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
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
      if (idx == N) continue;  // unknown member
      d.path.push_back(kKeys[idx]);
      bool ok = ReadAt(kFields, idx, it.value(), rec, d, std::make_index_sequence<N>{});
      d.path.pop_back();
      if (!ok) {
        d.record = savedRecord;
        return false;
      }
    }
    d.record = savedRecord;
    return true;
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
  static bool ReadAt(const Tuple& fields, std::size_t idx, const Value& v, T& rec, Decoder& d,
                     std::index_sequence<I...>) {
    bool ok = true;
    ((idx == I ? (ok = ReadOne(std::get<I>(fields), v, rec, d), true) : false) || ...);
    return ok;
  }

  template <class F>
  static bool ReadOne(const F& f, const Value& v, T& rec, Decoder& d) {
    using V = typename F::ValueType;
    return Codec<V>::Read(v, rec.*(f.member), d);
  }
};

}  // namespace json
