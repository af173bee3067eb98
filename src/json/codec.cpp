/*
 * Carries the parts of decoding and encoding that need no field declarations: number conversion,
 * building document trees, error messages, and writing trees. Codecs pull values from the reader
 * held by a Decoder, and that Decoder also keeps the first failure and the running memory count. A
 * false return only says that reading stopped; the reason lies in the reader for a syntax error or
 * in the Decoder for the rest, and Finish, called last, turns both into one result. Reading a tree
 * recurses with the text, while writing one keeps its own stack.
 */
#include "json/codec.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace json {
namespace detail {
namespace {

std::string KindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::null:
      return "null";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

// What a value is, from its first character (a number needs its text: see KindOfNumber).
std::string_view KindOfStart(char c) {
  switch (c) {
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case '[':
      return "array";
    case '{':
      return "object";
    // The caller sends numbers elsewhere and has already read past a valid value, so only null is
    // left to arrive here.
    default:
      return "null";
  }
}

}  // namespace

bool IntegerMagnitude(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // The unsigned parse takes no sign, hence the '-' removed above. It must also consume the whole
  // text: "12.5" stops at the dot and gives false, as do an empty text and 18446744073709551616.
  auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

bool NumberAsDouble(std::string_view text, double& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc()) return std::isfinite(out);
  if (res.ec != std::errc::result_out_of_range) return false;
  // Out of range: beyond the largest double (refused), or below the smallest, which reads as
  // zero or a subnormal the way the C library rounds it.
  std::string copy(text);
  // strtod needs a terminated string, which a view does not promise. 1e400 comes back infinite and
  // is refused; 1e-400 comes back as zero and is accepted.
  out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

std::string KindOfNumber(std::string_view text) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (text.find_first_of(".eE") == std::string_view::npos &&
      IntegerMagnitude(text, negative, magnitude)) {
    if (!negative) return "number " + std::to_string(magnitude);
    if (magnitude <= std::uint64_t{1} << 63) {
      // Negated while unsigned, where wrapping is defined: for a magnitude of 2^63 the signed form
      // has no positive counterpart to negate.
      return "number " + std::to_string(static_cast<std::int64_t>(0 - magnitude));
    }
  }
  double d = 0;
  if (NumberAsDouble(text, d)) return "number " + Value(d).dump();
  // Beyond the double range: the text itself, cut short, as a message need not echo a body.
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return "number " + std::string(text);
  return "number " + std::string(text.substr(0, kShown)) + "...";
}

namespace {

template <class J>
bool ReadNumber(Decoder& d, J& out) {
  std::string_view text;
  bool integral = false;
  if (!d.in.ReadNumberText(text, integral)) return false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (integral && IntegerMagnitude(text, negative, magnitude)) {
    if (!negative) {
      // Whatever fits int64 is stored signed, so 5 and -5 have the same value type; only
      // 9223372036854775808 and up are stored unsigned.
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(magnitude);
      } else {
        out = magnitude;
      }
      return true;
    }
    if (magnitude == 0) {
      // "-0" keeps its sign as a float zero, so that it is written "-0" again.
      out = -0.0;
      return true;
    }
    // A lower integer, such as -9223372036854775809, falls through and is kept as the nearest
    // double, as is a positive one past 64 bits.
    if (magnitude <= std::uint64_t{1} << 63) {
      out = static_cast<std::int64_t>(0 - magnitude);
      return true;
    }
  }
  double x = 0;
  if (!NumberAsDouble(text, x)) return d.Fail("json: number " + std::string(text) + " out of range");
  out = x;
  return true;
}

// Every node of a document: the value itself and, in an object, its key.
constexpr std::size_t kDocumentNodeCost = 48;

template <class J>
bool ReadDocumentOf(Decoder& d, J& out) {
  Reader& in = d.in;
  // Charged before anything is built. Skip moves the reader past the refused value, as codecs must
  // on failure, and "&& false" reports the failure even when the skip succeeds.
  if (!d.Charge(kDocumentNodeCost)) return in.Skip() && false;
  switch (in.Peek()) {
    case '{':
      out = J::object();
      return in.ForEachMember([&](std::string_view key) {
        // This pays for the key, and the recursive call pays again for the value: a member "a":1
        // costs 48 + 1 + 48 = 97.
        if (!d.Charge(kDocumentNodeCost + key.size())) return in.Skip() && false;
        // A repeated key finds its earlier slot and overwrites it. Objects and arrays start afresh
        // on each read, so the last value replaces the earlier one and is not merged with it.
        return ReadDocumentOf(d, out[std::string(key)]);
      });
    case '[':
      out = J::array();
      return in.ForEachItem([&] {
        // The null is a slot that the recursive call fills in place, which spares moving a
        // finished subtree into the array.
        out.push_back(nullptr);
        return ReadDocumentOf(d, out.back());
      });
    case '"': {
      std::string s;
      if (!in.ReadPeekedString(s) || !ChargeString(d, s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!in.ReadBool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return in.ReadPeekedNull();
    default: {
      char c = in.Peek();
      if (c != '-' && (c < '0' || c > '9')) return in.Skip();  // fails as a syntax error
      return ReadNumber(d, out);
    }
  }
}

}  // namespace

bool ReadDocument(Decoder& d, Value& out) { return ReadDocumentOf(d, out); }
bool ReadDocument(Decoder& d, nlohmann::json& out) { return ReadDocumentOf(d, out); }

// Settles which failure is reported: the reader's first, then the one recorded in the Decoder,
// then a general message for a codec that returned false without recording why.
core::Error Finish(Decoder& d, bool read) {
  if (read) {
    d.in.ExpectEnd();
  } else if (!d.in.Failed()) {
    d.in.SkipRest();
  }
  if (d.in.Failed()) return core::Error::New(d.in.Error());
  if (d.Err()) return d.Err();
  if (!read) return core::Error::New("json: the value cannot be read");
  return {};
}

}  // namespace detail

bool Decoder::TypeErrorHere(std::string_view typeName) {
  // Taken before the skip, since afterwards the reader no longer stands at the value.
  char c = in.Peek();
  std::string_view text;
  if (!in.SkipTaking(text)) return false;  // not JSON: the syntax error is the failure
  if (c == '-' || (c >= '0' && c <= '9')) return TypeErrorFor(detail::KindOfNumber(text), typeName);
  return TypeErrorFor(detail::KindOfStart(c), typeName);
}

bool Decoder::TypeError(const Value& v, std::string_view typeName) {
  return TypeErrorFor(detail::KindText(v), typeName);
}

bool Decoder::TypeErrorFor(std::string_view kind, std::string_view typeName) {
  // Later failures leave the first message alone, so callers may keep returning false up the stack
  // without checking.
  if (!error_) {
    std::string msg = "json: cannot unmarshal ";
    msg += kind;
    msg += " into ";
    if (path.empty()) {
      msg += "value";
    } else {
      msg += "field ";
      // The innermost record's name is followed by the whole path from the root: record "Row" with
      // path "rows", "limit" gives "field Row.rows.limit".
      if (!record.empty()) {
        msg += record;
        msg += '.';
      }
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) msg += '.';
        msg += path[i];
      }
    }
    msg += " of type ";
    msg += typeName;
    error_ = core::Error::New(std::move(msg));
  }
  return false;
}

bool Decoder::Fail(std::string message) {
  if (!error_) error_ = core::Error::New(std::move(message));
  return false;
}

bool Decoder::OverBudget() {
  // The count is not taken back after a refusal, so later charges fail too.
  return Fail("json: binding the body needs more than " + std::to_string(kMemoryFactor) +
              " times its size in memory");
}

namespace {

// Iterative, so that no document, however deep, is written by recursion: a stack of the
// containers being written, each with its place.
template <class J>
void WriteAny(Writer& w, const J& root) {
  // Points into the caller's tree without copying, so the tree must stay unchanged while it is
  // written.
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto scalar_or_open = [&](const J& v) {
    switch (v.type()) {
      case J::value_t::null:
      // Discarded and binary values have no JSON form; null keeps the output well formed.
      case J::value_t::discarded:
      case J::value_t::binary:
        w.Null();
        break;
      case J::value_t::boolean:
        w.Bool(v.template get<bool>());
        break;
      case J::value_t::number_integer:
        w.Int(v.template get<std::int64_t>());
        break;
      case J::value_t::number_unsigned:
        w.Uint(v.template get<std::uint64_t>());
        break;
      case J::value_t::number_float:
        w.Double(v.template get<double>());
        break;
      case J::value_t::string:
        w.String(v.template get_ref<const std::string&>());
        break;
      case J::value_t::array:
        w.BeginArray();
        open.push_back({&v, v.cbegin()});
        break;
      case J::value_t::object:
        w.BeginObject();
        open.push_back({&v, v.cbegin()});
        break;
    }
  };
  scalar_or_open(root);
  // A scalar root leaves the stack empty and ends here. For {"a":[1]} the turns are: key "a" and
  // open the array, write 1, close the array, close the object.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      open.pop_back();
      continue;
    }
    // Advanced before the child is written, so that when the child's container is popped this one
    // resumes at its next element.
    auto it = top.next++;
    if (top.container->is_object()) w.Key(it.key());
    scalar_or_open(*it);  // may push, which can move `top`: not used after this
  }
}

}  // namespace

void WriteValue(Writer& w, const Value& v) { WriteAny(w, v); }
void WriteValue(Writer& w, const nlohmann::json& v) { WriteAny(w, v); }

}  // namespace json
