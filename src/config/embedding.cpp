/*
 * Loads settings in layers and renders them back as text. A file is parsed and flattened to
 * lower-case dotted keys, and for each setting Init picks the environment's value, else the
 * file's, else leaves the default. Init converts every picked value into a scratch member before
 * it writes any real one, so both passes must go through the same Assign. Rendering takes the
 * other direction: BuildTree copies the non-secret members into a JSON tree, which the env, YAML
 * and JSON printers walk. The YAML reader and the YAML printer share ResolveYamlScalar, so text is
 * quoted by the same rules that would read it.
 */
#include "config/embedding.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/convert.h"
#include "core/console_log.h"
#include "json/writer.h"

namespace config {
namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// intact and keys compare the same on every machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Flattened file content: lower-case "section.key" -> value.
using FlatValues = std::map<std::string, RawValue>;

// Recurses with the dotted path so far as `prefix`. {"Log": {"Lvl": 3}} gives "log" as Complex and
// "log.lvl" as 3. Keys that differ only in case fall on one entry, and the one visited last wins.
void FlattenJson(const nlohmann::json& node, const std::string& prefix, FlatValues& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key = prefix.empty() ? Lower(it.key()) : prefix + "." + Lower(it.key());
    const auto& v = it.value();
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        out[key] = Complex{v.dump()};  // a section where a value is expected stays unusable
        FlattenJson(v, key, out);
        break;
      case nlohmann::json::value_t::array:
        out[key] = Complex{v.dump()};
        break;
      case nlohmann::json::value_t::string:
        out[key] = v.get<std::string>();
        break;
      case nlohmann::json::value_t::boolean:
        out[key] = v.get<bool>();
        break;
      // The JSON parser uses this type for negative whole numbers; non-negative ones arrive as
      // number_unsigned, so both cases are needed to cover the full range of each.
      case nlohmann::json::value_t::number_integer:
        out[key] = v.get<std::int64_t>();
        break;
      case nlohmann::json::value_t::number_unsigned:
        out[key] = v.get<std::uint64_t>();
        break;
      case nlohmann::json::value_t::number_float:
        out[key] = v.get<double>();
        break;
      default:
        out[key] = std::monostate{};
    }
  }
}

// Resolves an untagged YAML scalar the way YAML 1.2's core schema does.
RawValue ResolveYamlScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") return s;  // quoted: always text
  // An unquoted empty value is null, which Init treats as not given; a quoted "" has already been
  // returned as text above.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::monostate{};
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // The signed range is tried first, so the unsigned attempt below matters only for values above
  // the int64 maximum, such as 18446744073709551615.
  if (auto i = ParseInt(s, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max())) {
    return *i;
  }
  if (auto u = ParseUint(s, std::numeric_limits<std::uint64_t>::max())) return *u;
  // strtod also accepts words such as "inf" and "nan"; requiring a digit keeps those as text.
  if (s.find_first_of("0123456789") != std::string::npos) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // The number must use up the whole scalar and stay in range: "1.5" becomes a double, while
    // "1.5s" stops early and "1e999" sets errno to ERANGE, so both stay text.
    if (end == s.c_str() + s.size() && errno == 0) return d;
  }
  return s;
}

// The YAML counterpart of FlattenJson, building the same key form, so Init can look settings up
// without knowing the file's format.
void FlattenYaml(const YAML::Node& node, const std::string& prefix, FlatValues& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node keyNode = it->first;
    // The fallback argument makes a key that is not a scalar read as an empty name instead of
    // throwing.
    std::string name = keyNode.as<std::string>("");
    std::string key = prefix.empty() ? Lower(name) : prefix + "." + Lower(name);
    const YAML::Node v = it->second;
    if (v.IsMap()) {
      out[key] = Complex{YAML::Dump(v)};
      FlattenYaml(v, key, out);
    } else if (v.IsSequence()) {
      out[key] = Complex{YAML::Dump(v)};
    } else if (v.IsScalar()) {
      out[key] = ResolveYamlScalar(v);
    } else {
      out[key] = std::monostate{};
    }
  }
}

// Reads and parses the file; the error text is the cause logged by Init.
core::Error ReadFile(std::string_view path, FlatValues& out) {
  std::string p(path);
  std::size_t slash = p.rfind('/');
  std::size_t dot = p.rfind('.');
  std::string ext;
  // A dot counts only after the last slash: "/etc/app.d/config" has no extension and ends in the
  // unsupported type error, although its directory name contains a dot.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    ext = Lower(p.substr(dot + 1));
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) return core::Error::New("open " + p + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return core::Error::New("read " + p + ": " + std::strerror(errno));
  const std::string text = buf.str();

  if (ext == "json") {
    // With exceptions turned off, a syntax error comes back as a discarded value, which must be
    // tested before the document is used.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
      return core::Error::New("While parsing config: invalid JSON in " + p);
    }
    if (!doc.is_object()) {
      return core::Error::New("While parsing config: the top level of " + p + " is not an object");
    }
    FlattenJson(doc, "", out);
    return {};
  }
  if (ext == "yaml" || ext == "yml") {
    try {
      YAML::Node doc = YAML::Load(text);
      // An empty document, or one holding only comments, loads as null. It counts as a file
      // without settings, not as an error.
      if (doc.IsNull()) return {};
      if (!doc.IsMap()) {
        return core::Error::New("While parsing config: the top level of " + p +
                                " is not a mapping");
      }
      FlattenYaml(doc, "", out);
    } catch (const YAML::Exception& e) {
      return core::Error::New(std::string("While parsing config: ") + e.what());
    }
    return {};
  }
  return core::Error::New("Unsupported Config Type \"" + ext + "\"");
}

using Tree = nlohmann::json;  // objects keep keys in byte order

// The settings as sections -> keys -> values, secrets left out.
Tree BuildTree(std::span<const Setting> settings) {
  Tree tree = Tree::object();
  for (const auto& s : settings) {
    if (s.secret) continue;
    // Copies the member's current value into the tree. The atomic member needs its own branch
    // because it is read through Load.
    Tree value = std::visit(
        [](auto* m) -> Tree {
          using M = std::remove_pointer_t<decltype(m)>;
          if constexpr (std::is_same_v<M, AtomicU64>) {
            return m->Load();
          } else {
            return *m;
          }
        },
        s.member);
    // Only the first dot splits the key: "log.lvl" becomes "lvl" inside "log", and a key with two
    // dots would keep the second in its inner name. Unlike in the loader, the key's letter case is
    // kept.
    std::size_t dot = s.key.find('.');
    if (dot == std::string_view::npos) {
      tree[std::string(s.key)] = std::move(value);
    } else {
      tree[std::string(s.key.substr(0, dot))][std::string(s.key.substr(dot + 1))] =
          std::move(value);
    }
  }
  return tree;
}

// Text is appended raw, without quotes or escapes, so a caller that needs quoting must handle
// strings itself, as IndentJson does.
void AppendScalarText(std::string& out, const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Tree::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Tree::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Tree::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Tree::value_t::number_float:
      json::Writer::AppendDouble(out, v.get<double>());
      break;
    default:
      out += "<nil>";
  }
}

// Walks the tree breadth first: section members join the back of the queue, so top-level values
// are printed before any section's. The queue holds pointers into `tree`, which must stay
// unchanged during the walk.
std::string MarshalEnv(const Tree& tree, std::string_view envPrefix) {
  std::deque<std::pair<std::string, const Tree*>> queue;
  for (auto it = tree.begin(); it != tree.end(); ++it) queue.emplace_back(it.key(), &it.value());
  std::string out;
  const std::string prefix = Upper(envPrefix);
  while (!queue.empty()) {
    // This copies the front entry, so `name` and `value` remain valid after pop_front destroys the
    // original.
    auto [name, value] = queue.front();
    queue.pop_front();
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        queue.emplace_back(name + "_" + it.key(), &it.value());
      }
      continue;
    }
    out += prefix;
    out += '_';
    out += Upper(name);
    out += '=';
    AppendScalarText(out, *value);
    out += '\n';
  }
  return out;
}

void EmitYaml(YAML::Emitter& e, const Tree& v) {
  switch (v.type()) {
    case Tree::value_t::object:
      e << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        e << YAML::Key << it.key() << YAML::Value;
        EmitYaml(e, it.value());
      }
      e << YAML::EndMap;
      break;
    case Tree::value_t::string: {
      // Quote text that a reader would otherwise take for a number, flag or null.
      const std::string& s = v.get_ref<const std::string&>();
      // A node built from text does not carry the "!" tag of a quoted scalar, so it resolves as
      // plain text in a file would. The string "5673" resolves to a number and is therefore
      // written in quotes, as is the empty string, which resolves to null.
      YAML::Node plain(s);
      if (!std::holds_alternative<std::string>(ResolveYamlScalar(plain))) {
        e << YAML::DoubleQuoted << s;
      } else {
        e << s;
      }
      break;
    }
    case Tree::value_t::boolean:
      e << v.get<bool>();
      break;
    case Tree::value_t::number_integer:
      e << v.get<std::int64_t>();
      break;
    case Tree::value_t::number_unsigned:
      e << v.get<std::uint64_t>();
      break;
    case Tree::value_t::number_float:
      e << v.get<double>();
      break;
    default:
      e << YAML::Null;
  }
}

// `depth` is the level of the line on which the value starts. At depth 0 the keys are indented by
// 4 blanks and the closing brace by none; the opening brace is never indented because it follows
// its key.
void IndentJson(std::string& out, const Tree& v, int depth) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(static_cast<std::size_t>(4 * (depth + 1)), ' ');
      json::Writer::AppendQuoted(out, it.key());
      out += ": ";
      IndentJson(out, it.value(), depth + 1);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(4 * depth), ' ');
    out += '}';
    return;
  }
  if (v.is_string()) {
    json::Writer::AppendQuoted(out, v.get_ref<const std::string&>());
    return;
  }
  if (v.is_null()) {
    out += "null";
    return;
  }
  AppendScalarText(out, v);
}

// The type of the member pointer selects the conversion and its range. Each branch returns on a
// conversion error before it writes, so a failed call leaves the member as it was.
core::Error Assign(const Setting& s, const RawValue& raw) {
  return std::visit(
      [&](auto* m) -> core::Error {
        using M = std::remove_pointer_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::string>) {
          auto v = ToText(raw);
          if (!v) return v.error();
          *m = std::move(*v);
        } else if constexpr (std::is_same_v<M, bool>) {
          auto v = ToBool(raw);
          if (!v) return v.error();
          *m = *v;
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
          auto v = ToInt(raw, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max());
          if (!v) return v.error();
          *m = *v;
        } else if constexpr (std::is_same_v<M, std::uint32_t>) {
          // The limit makes the narrowing cast below lossless: 4294967295 is accepted and
          // 4294967296 is an error.
          auto v = ToUint(raw, std::numeric_limits<std::uint32_t>::max());
          if (!v) return v.error();
          *m = static_cast<std::uint32_t>(*v);
        } else {
          auto v = ToUint(raw, std::numeric_limits<std::uint64_t>::max());
          if (!v) return v.error();
          m->Store(*v);
        }
        return {};
      },
      s.member);
}

// The case numbers follow the order of the alternatives in Setting::Member. Reordering or
// extending that variant means changing this switch and the one in Init as well.
const char* TypeName(const Setting& s) {
  switch (s.member.index()) {
    case 0:
      return "string";
    case 1:
      return "bool";
    case 2:
      return "int64";
    case 3:
      return "uint32";
    default:
      return "uint64";
  }
}

}  // namespace

LoadEnvironment LoadEnvironment::Process() {
  LoadEnvironment env;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset stays distinct from set but empty: nullopt lets the file's value through, while ""
    // overrides it.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // The system logger is not set up yet when the configuration loads.
  env.log = [](std::string_view level, std::string_view message) {
    core::ConsoleLog(level, message);
  };
  return env;
}

// Prefix "app" and key "log.lvl" give "APP_LOG_LVL". Underscores in the key are kept, so "a.b_c"
// and "a_b.c" would share one variable; keys in a table must not collide that way.
std::string EnvName(std::string_view envPrefix, std::string_view key) {
  std::string name = Upper(envPrefix) + "_" + Upper(key);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

core::Error Init(std::string_view path, std::span<const Setting> settings,
                 std::string_view envPrefix, const LoadEnvironment& env) {
  FlatValues file;
  if (core::Error err = ReadFile(path, file)) {
    // Discards whatever was flattened before an exception, so a file counts either whole or not at
    // all.
    file.clear();
    env.log("error", "tools ConfigEmbedding Init MergeInConfig failed: " + err.Text());
  }

  // Convert every layer's winner first, so a failure changes nothing.
  std::vector<std::pair<const Setting*, RawValue>> chosen;
  for (const auto& s : settings) {
    if (auto v = env.getenv(EnvName(envPrefix, s.key))) {
      chosen.emplace_back(&s, std::move(*v));
      continue;
    }
    auto it = file.find(Lower(s.key));
    // A null in the file leaves the default in place, just as a missing key does. A section or
    // list is still chosen and goes on to the conversion.
    if (it != file.end() && !std::holds_alternative<std::monostate>(it->second)) {
      chosen.emplace_back(&s, it->second);
    }
  }
  for (const auto& [s, raw] : chosen) {
    // Dry run on a scratch member of the same type.
    Setting probe = *s;
    std::string str;
    bool flag = false;
    std::int64_t i64 = 0;
    std::uint32_t u32 = 0;
    AtomicU64 u64;
    // The scratch pointer must have the same alternative as the real member, since Assign takes
    // both the conversion and the range from it.
    switch (s->member.index()) {
      case 0:
        probe.member = &str;
        break;
      case 1:
        probe.member = &flag;
        break;
      case 2:
        probe.member = &i64;
        break;
      case 3:
        probe.member = &u32;
        break;
      default:
        probe.member = &u64;
    }
    if (core::Error err = Assign(probe, raw)) {
      return core::Error::New("cannot parse '" + Lower(s->key) + "' as " + TypeName(*s) + ": " +
                              err.Text());
    }
  }
  // The results can be ignored because the same values have just passed the same conversions in
  // the dry run. The pointers in `chosen` refer to the caller's table, which must outlive this
  // loop.
  for (const auto& [s, raw] : chosen) Assign(*s, raw);

  env.log("info", "Using config file: " + std::string(path));
  return {};
}

std::string Marshal(std::span<const Setting> settings, std::string_view envPrefix,
                    std::string_view format) {
  const Tree tree = BuildTree(settings);
  if (format == "env") return MarshalEnv(tree, envPrefix);
  if (format == "yaml") {
    YAML::Emitter e;
    EmitYaml(e, tree);
    std::string out = e.c_str();
    out += '\n';
    return out;
  }
  // Any format name other than "env" and "yaml", the empty one included, ends here. This output
  // has no final newline, whereas the other two end each line with one.
  std::string out;
  IndentJson(out, tree, 0);
  return out;
}

}  // namespace config
