#include "json/codec.h"

#include <string>

namespace json {
namespace detail {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

}  // namespace detail

bool Decoder::TypeError(const Value& v, std::string_view typeName) {
  if (!error_) {
    std::string msg = "json: cannot unmarshal " + detail::KindText(v) + " into ";
    if (path.empty()) {
      msg += "value";
    } else {
      msg += "field ";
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

core::Result<Value> Parse(std::string_view body) {
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return core::Fail("EOF");
  Value result;
  try {
    nlohmann::detail::json_sax_dom_parser<Value> sax(result, true);
    // strict = false: the first value is read and whatever follows is left alone.
    Value::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) {
      return core::Fail("unexpected EOF");
    }
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return core::Fail("json: " + what);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string("json: ") + e.what());
  }
  return result;
}

namespace {

template <class J>
void WriteAny(Writer& w, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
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
      for (const auto& e : v) WriteAny(w, e);
      w.EndArray();
      break;
    case J::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteAny(w, it.value());
      }
      w.EndObject();
      break;
    case J::value_t::binary:
      w.Null();
      break;
  }
}

}  // namespace

void WriteValue(Writer& w, const Value& v) { WriteAny(w, v); }
void WriteValue(Writer& w, const nlohmann::json& v) { WriteAny(w, v); }

}  // namespace json
