#pragma once
// The validation service: checks records against the rules their fields declare.
//
// A record lists its fields once for JSON (json::Field) and puts its rules in the same place:
//
//   json::Field("id", &Rec::id, {.binding = "required,gt=0"})
//
// Rules, separated by commas: required, omitempty, gt/gte/lt/lte/min/max/len=N (numbers by
// value; texts by their count of characters; lists and maps by size), oneof=a b c, dive
// (the rules after it apply to each element of a list), and the custom rules
// "username-custom", "password-custom", "excluded_unless-custom=Sibling value",
// "not_only_spaces-custom", "json_not_nil-custom". Nested records and lists of records are
// checked too. A field's path is made of the JSON names, dots and list positions
// ("connect_fields.0.value"); only the first failing rule of a field is reported.
//
// An excluded_unless-custom parameter that is not two words, or that names an unknown
// sibling, is a fault of the record's declaration: it throws std::logic_error (the recovery
// stage turns it into a 500). An unknown rule name is reported as a validator error.
#include <any>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/service_error.h"
#include "json/codec.h"

namespace http {

struct FieldFailure {
  std::string path;   // "connect_fields.0.value"; "" for a single value
  std::string rule;   // "required"
  std::string param;  // "0" for gt=0, "" when the rule has none
};

// Collects failures reported by record-level rules (RegisterStructValidation).
class StructLevel {
 public:
  StructLevel(std::string prefix, std::vector<FieldFailure>& out)
      : prefix_(std::move(prefix)), out_(out) {}
  void ReportError(std::string_view field, std::string rule, std::string param = {}) {
    out_.push_back({prefix_.empty() ? std::string(field) : prefix_ + "." + std::string(field),
                    std::move(rule), std::move(param)});
  }

 private:
  std::string prefix_;
  std::vector<FieldFailure>& out_;
};

namespace validation_detail {

// What the rules need to know about one value.
struct Facts {
  bool zero = true;                   // the zero value, or absent
  std::optional<double> number;       // numbers
  std::optional<std::size_t> length;  // texts (characters), lists, maps, raw JSON (bytes)
  std::string text;                   // text form, for the custom rules and oneof
  bool isRaw = false;
  bool rawPresentNotNull = false;
};

std::size_t RuneCount(std::string_view s);
std::string NumberText(double v);

template <class T>
Facts FactsOf(const T& v) {
  Facts f;
  if constexpr (std::is_same_v<T, std::string>) {
    f.zero = v.empty();
    f.length = RuneCount(v);
    f.text = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    f.zero = !v;
    f.text = v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    long double x;
    if constexpr (std::is_enum_v<T>) {
      x = static_cast<long double>(static_cast<std::underlying_type_t<T>>(v));
    } else {
      x = static_cast<long double>(v);
    }
    f.zero = x == 0;
    f.number = static_cast<double>(x);
    if constexpr (std::is_enum_v<T>) {
      f.text = std::to_string(static_cast<std::underlying_type_t<T>>(v));
    } else {
      f.text = std::to_string(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    f.zero = v == 0;
    f.number = static_cast<double>(v);
    f.text = NumberText(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    f.isRaw = true;
    f.zero = !v.Present();
    f.length = v.text.size();
    f.text = v.text;
    f.rawPresentNotNull = v.Present() && !v.IsNull();
  } else if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, nlohmann::json>) {
    f.zero = v.is_null();
    // The binder bounds a document's depth, so the library's recursive dump stays shallow;
    // text that is not UTF-8 (documents built in code) is written with U+FFFD, not thrown on.
    f.text = v.is_string() ? v.template get<std::string>()
                           : v.dump(-1, ' ', false, T::error_handler_t::replace);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {  // optional
    if (v.has_value()) {
      f = FactsOf(*v);
      f.zero = false;  // present counts as a value, like a non-nil reference
    }
  } else if constexpr (requires {
                         v.size();
                         v.begin();
                       }) {  // lists and maps
    f.zero = v.size() == 0;
    f.length = v.size();
  } else {
    f.zero = false;  // records
  }
  return f;
}

struct Rule {
  std::string name;
  std::string param;
};

std::vector<Rule> ParseRules(std::string_view text);

// Runs one rule on a value. Returns nullopt when it passes, "" when it fails, or a message
// when the rule cannot be run (unknown rule, unusable parameter).
// `sibling` gives the facts of a sibling field by JSON name (for excluded_unless-custom).
using SiblingLookup = std::function<std::optional<Facts>(std::string_view)>;
std::optional<std::string> CheckRule(const Rule& rule, const Facts& facts,
                                     std::string_view fieldName, const SiblingLookup& sibling);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace validation_detail

class ValidationService {
 public:
  ValidationService() = default;

  // Adds a record-level rule for records of type T (run after T's field rules).
  template <class T>
  void RegisterStructValidation(std::function<void(const T&, StructLevel&)> rule) {
    structRules_[std::type_index(typeid(T))].push_back(
        [rule = std::move(rule)](const void* rec, StructLevel& sl) {
          rule(*static_cast<const T*>(rec), sl);
        });
  }

  // No error, or a ServiceError: "validation error" with the field map for failed fields,
  // "bad request" for rules that could not be run.
  template <class T>
  core::Error Validate(const core::Context&, const T& record) const {
    if constexpr (!json::Record<T>) {
      return {};  // not a record: nothing to check
    } else {
      std::vector<FieldFailure> failures;
      std::string broken;
      CheckRecord(record, "", failures, broken);
      return Outcome(failures, broken);
    }
  }

  template <class T>
  core::Error ValidateVar(const core::Context&, const T& value, std::string_view rules) const {
    std::vector<FieldFailure> failures;
    std::string broken;
    CheckValue(value, validation_detail::ParseRules(rules), "", "", nullptr, failures, broken);
    return Outcome(failures, broken);
  }

 private:
  static core::Error Outcome(const std::vector<FieldFailure>& failures, const std::string& broken);

  template <class T>
  void CheckRecord(const T& rec, const std::string& prefix, std::vector<FieldFailure>& failures,
                   std::string& broken) const {
    validation_detail::SiblingLookup sibling =
        [&rec](std::string_view name) -> std::optional<validation_detail::Facts> {
      std::optional<validation_detail::Facts> found;
      json::ForEachField(rec, [&](const auto& def, const auto& value) {
        if (!found && def.key == name) found = validation_detail::FactsOf(value);
      });
      if (!found) {
        json::ForEachField(rec, [&](const auto& def, const auto& value) {
          if (!found && core::EqualFoldAscii(def.key, name)) {
            found = validation_detail::FactsOf(value);
          }
        });
      }
      return found;
    };
    json::ForEachField(rec, [&](const auto& def, const auto& value) {
      std::string path =
          prefix.empty() ? std::string(def.key) : prefix + "." + std::string(def.key);
      CheckValue(value, validation_detail::ParseRules(def.options.binding), path, def.key, &sibling,
                 failures, broken);
    });
    auto it = structRules_.find(std::type_index(typeid(T)));
    if (it != structRules_.end()) {
      StructLevel sl(prefix, failures);
      for (const auto& rule : it->second) rule(&rec, sl);
    }
  }

  template <class V>
  void CheckValue(const V& value, const std::vector<validation_detail::Rule>& rules,
                  const std::string& path, std::string_view name,
                  const validation_detail::SiblingLookup* sibling,
                  std::vector<FieldFailure>& failures, std::string& broken) const {
    using namespace validation_detail;
    Facts facts = FactsOf(value);
    std::size_t i = 0;
    for (; i < rules.size(); ++i) {
      const Rule& rule = rules[i];
      if (rule.name == "dive") break;
      if (rule.name == "omitempty") {
        if (facts.zero) return;
        continue;
      }
      static const SiblingLookup kNoSibling = [](std::string_view) {
        return std::optional<Facts>();
      };
      auto result = CheckRule(rule, facts, name, sibling ? *sibling : kNoSibling);
      if (!result) continue;
      if (!result->empty()) {
        if (broken.empty()) broken = *result;
        return;
      }
      failures.push_back({path, rule.name, rule.param});
      return;  // one failure per field
    }
    std::vector<Rule> elementRules;
    if (i < rules.size())
      elementRules.assign(rules.begin() + static_cast<long>(i) + 1, rules.end());
    Descend(value, elementRules, path, failures, broken);
  }

  template <class V>
  void Descend(const V& value, const std::vector<validation_detail::Rule>& elementRules,
               const std::string& path, std::vector<FieldFailure>& failures,
               std::string& broken) const {
    if constexpr (json::Record<V>) {
      CheckRecord(value, path, failures, broken);
    } else if constexpr (validation_detail::IsVector<V>::value) {
      using E = typename V::value_type;
      for (std::size_t k = 0; k < value.size(); ++k) {
        std::string elementPath = path.empty() ? std::to_string(k) : path + "." + std::to_string(k);
        if (!elementRules.empty()) {
          CheckValue(value[k], elementRules, elementPath, std::to_string(k), nullptr, failures,
                     broken);
        } else if constexpr (json::Record<E>) {
          CheckRecord(value[k], elementPath, failures, broken);
        }
      }
    } else if constexpr (requires {
                           value.has_value();
                           *value;
                         }) {
      if (value.has_value()) Descend(*value, elementRules, path, failures, broken);
    }
  }

  std::map<std::type_index, std::vector<std::function<void(const void*, StructLevel&)>>>
      structRules_;
};

}  // namespace http
