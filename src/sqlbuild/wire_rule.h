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

namespace json {
class Decoder;
}  // namespace json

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

// Decodes a rule group from JSON text: the whole text is one JSON array of rule objects, or
// null for none. It is bound as it is read (no document tree), with the same rules as every
// request body: keys match without regard to letter case, an exact match preferred; unknown
// members are skipped; nesting is bounded (json::Reader::kMaxDepth). A value of the wrong type
// anywhere fails the whole group with a message naming its place, for example
// "rule_group[0].limit: expected an integer, got a string"; text that is not JSON fails with
// "rule_group: invalid JSON: " and the reader's message.
core::Result<std::vector<Rule>> DecodeRuleGroup(std::string_view json_text);
// The same for the rule group that comes next in a larger body; the failure is recorded in `d`
// (the memory taken is counted against its budget). The aggregate requests' binder.
bool ReadRuleGroup(json::Decoder& d, std::vector<Rule>& out);
// The same from documents built in code (tools, tests): their text is decoded as above.
core::Result<std::vector<Rule>> DecodeRuleGroup(const nlohmann::json& json);
core::Result<Rule> DecodeRule(const nlohmann::json& json);
// A JSON value as a filter value: numbers as floats, objects kept as objects.
core::Result<Value> DecodeValue(const nlohmann::json& json);

}  // namespace sqlbuild::types
