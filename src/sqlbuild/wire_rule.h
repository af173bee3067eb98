#pragma once
// The rule group as the platform sends it (JSON). Every member is optional and unknown members
// are ignored; keys match without regard to letter case, an exact match preferred. A null
// member counts as missing. Where absence matters (join lists and kind, limit, offset) the
// field is optional; elsewhere missing gives the empty value.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sqlbuild/value.h"

namespace sqlbuild::types {

struct RuleColumn {
  std::string name;
  std::string as;
  std::string fun;

  friend bool operator==(const RuleColumn&, const RuleColumn&) = default;
};

struct RuleFilter {
  std::string name;
  std::string action;
  Value value;  // numbers are decoded as 64-bit floats
  std::string logical;
  std::string group_uid;
  std::string table_name;
  std::vector<RuleFilter> child;

  friend bool operator==(const RuleFilter&, const RuleFilter&) = default;
};

struct RuleSort {
  std::string name;
  std::int64_t direction = 0;  // 1 ascending, anything else descending

  friend bool operator==(const RuleSort&, const RuleSort&) = default;
};

struct RuleWithColumn {
  std::string name;
  std::string as;

  friend bool operator==(const RuleWithColumn&, const RuleWithColumn&) = default;
};

struct RuleWith {
  std::string alias;
  std::string table_name;
  std::vector<RuleWithColumn> columns;
  std::string query;

  friend bool operator==(const RuleWith&, const RuleWith&) = default;
};

struct Rule {
  std::vector<std::string> table_name;
  std::string from_query;
  std::string alias;
  std::optional<std::vector<std::string>> foreign_key;
  std::optional<std::vector<std::string>> join_table;
  std::optional<std::vector<std::string>> join_column;
  std::optional<std::string> join_type;
  std::vector<RuleWith> with;
  std::vector<std::string> group;
  std::vector<RuleColumn> column;
  std::vector<RuleSort> sort;
  std::vector<RuleFilter> filter;
  std::vector<std::string> select;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// Nesting of filter children and filter values deeper than this is refused rather than walked.
inline constexpr int kMaxRuleNesting = 1000;

// Decodes a rule group: a JSON array of rule objects, or null for none. A value of the wrong
// type anywhere fails the whole group with a message naming its place, for example
// "rule_group[0].limit: expected an integer, got a string".
core::Result<std::vector<Rule>> DecodeRuleGroup(const nlohmann::json& json);
// The same from JSON text; text that is not JSON fails too. The text is decoded as it is read;
// forms off the usual path (keys matched only without letter case, repeated keys, wrong types,
// "\u" escapes, objects as values, deep nesting, broken JSON) go through a parsed document and
// the decoder above, so both ways give the same rules and the same failure texts.
core::Result<std::vector<Rule>> DecodeRuleGroup(std::string_view json_text);
// The parsed document of a rule group text as DecodeRuleGroup(text) reads it: the integer -0
// keeps its sign (as the float -0.0), which a plain parse loses. Throws
// nlohmann::json::exception for text that is not JSON.
nlohmann::json ParseRuleGroupText(std::string_view json_text);
core::Result<Rule> DecodeRule(const nlohmann::json& json);
// A JSON value as a filter value: numbers as floats, objects kept as objects.
core::Result<Value> DecodeValue(const nlohmann::json& json);

}  // namespace sqlbuild::types
