/*
 * Turns JSON text into a Value tree, writes such trees back through a Writer, and words the errors
 * of a failed decode. Parse repairs bad UTF-8 before the library's parser sees the text and
 * converts parser exceptions into core errors. The record codecs then walk the tree with one
 * shared Decoder, which keeps the first failure and returns false so that each caller stops in
 * turn. Its path and record must still describe the failing field when TypeError runs, because the
 * message is built on the spot.
 */
#include "json/codec.h"

#include <string>

namespace json {
namespace detail {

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
    // A number shows its value because size or a fraction alone can be the fault: 300 read into an
    // int8 reports "number 300".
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
        // The record is the innermost one but the path starts at the outermost, so key b of a
        // record Inner held under key a reads "Inner.a.b". The text is copied here because record
        // views a string local to the codec's Read.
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

namespace {

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    // The bounds test comes first, so a sequence cut off by the end of the text yields 0 without
    // reading past it.
    return i + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // The narrowed second byte rejects overlong forms after 0xe0 and surrogates after 0xed; below,
    // 0xf0 and 0xf4 likewise exclude overlong forms and values above U+10FFFF.
    return cont(1, b0 == 0xe0 ? 0xa0 : 0x80, b0 == 0xed ? 0x9f : 0xbf) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    return cont(1, b0 == 0xf0 ? 0x90 : 0x80, b0 == 0xf4 ? 0x8f : 0xbf) && cont(2) && cont(3) ? 4
                                                                                             : 0;
  }
  return 0;
}

// Text strings of a body may hold invalid UTF-8; like the platform's own decoders, read each
// bad byte as U+FFFD instead of refusing the body. Returns false when nothing needed fixing.
bool ReplaceInvalidUtf8(std::string_view body, std::string& fixed) {
  std::size_t i = 0;
  bool changed = false;
  // Start of the bytes not yet appended to fixed; valid runs are copied whole when a bad byte or
  // the end is reached.
  std::size_t copied = 0;
  while (i < body.size()) {
    if (static_cast<unsigned char>(body[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = Utf8SequenceLength(body, i);
    if (len != 0) {
      i += len;
      continue;
    }
    if (!changed) fixed.reserve(body.size() + 16);
    changed = true;
    fixed.append(body.substr(copied, i - copied));
    fixed.append("\xef\xbf\xbd");
    // Only one byte is skipped, so a truncated E2 82 becomes two replacement characters.
    ++i;
    copied = i;
  }
  if (changed) fixed.append(body.substr(copied));
  return changed;
}

}  // namespace

core::Result<Value> Parse(std::string_view body) {
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return core::Fail("EOF");
  std::string fixed;
  // body may now view fixed, which must therefore outlive the parse.
  if (ReplaceInvalidUtf8(body, fixed)) body = fixed;
  Value result;
  try {
    // The true makes the parser throw on errors, which is why the result of sax_parse can be
    // ignored.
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
