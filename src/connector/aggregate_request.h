#pragma once
// Reading the aggregate requests from the body text. The rule group is by far the largest part
// of the body, so it is decoded straight from the text (sqlbuild's text decoder) rather than
// through a parsed document. Bodies off the usual path (a key that matches only without letter
// case, a repeated key, a form the text reader leaves to a full parser, a value of the wrong
// type) are read through the document decoder instead, so that the result, and the failure
// text of a body that cannot be read, are the same both ways.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "json/codec.h"
#include "plugin/model.h"
#include "sqlbuild/json_pull.h"
#include "sqlbuild/wire_rule.h"

namespace connector {

// The texts of the two members of an aggregate request's body, each as it stands in the body;
// nullopt for a member that is absent. The whole result is nullopt when the body leaves the
// usual path (not an object, a key repeated or matched only without letter case, broken text).
struct AggregateBodyMembers {
  std::optional<std::string_view> connect_fields;
  std::optional<std::string_view> rule_group;
};
inline constexpr std::string_view kAggregateConnectFields = "connect_fields";
inline constexpr std::string_view kAggregateRuleGroup = "rule_group";

// Header-only, so that the request handlers read these bodies without linking the use case.
inline std::optional<AggregateBodyMembers> FindAggregateBodyMembers(std::string_view body) {
  sqlbuild::json_pull::Reader in(body);
  AggregateBodyMembers found;
  bool usual = true;
  // The value that comes next, as text: its first character to the end of its last.
  auto take = [&](std::optional<std::string_view>& member) {
    if (member) return usual = false;  // a repeated key: the document decides which one counts
    in.Peek();
    const char* start = in.Position();
    if (!in.Skip()) return false;
    member = std::string_view(start, static_cast<std::size_t>(in.Position() - start));
    return true;
  };
  // Every key is read in full (no quick match from the text): a body has two or three.
  auto no_quick_match = [](const char*, std::size_t&) -> std::size_t { return 0; };
  auto never = [](std::size_t) { return false; };
  auto on_member = [&](std::string_view key) {
    if (key == kAggregateConnectFields) return take(found.connect_fields);
    if (key == kAggregateRuleGroup) return take(found.rule_group);
    // A key that names a member only without regard to letter case is for the document, which
    // prefers an exact match.
    if (core::EqualFoldAscii(key, kAggregateConnectFields) ||
        core::EqualFoldAscii(key, kAggregateRuleGroup)) {
      return usual = false;
    }
    return in.Skip();
  };
  bool read = in.ForEachMember(no_quick_match, never, on_member);
  if (!read || !usual) return std::nullopt;
  return found;
}

// Decodes a GetAggregateRequest or a CountAggregateRequest (same members) from `body`, with
// the binding rules of every request: keys without regard to letter case, unknown keys
// ignored, a value of the wrong type anywhere fails the whole body. Suits
// http::RestService::Bind as its body decoder.
template <class Request>
core::Error DecodeAggregateRequest(std::string_view body, Request& out) {
  if (auto members = FindAggregateBodyMembers(body)) {
    Request fast;
    bool usual = true;
    if (members->connect_fields) {
      usual = !json::Unmarshal(*members->connect_fields, fast.ConnectFields);
    }
    if (usual && members->rule_group) {
      if (members->rule_group == "null") {
        fast.RuleGroup.reset();
      } else if (auto rules = sqlbuild::types::DecodeRuleGroup(*members->rule_group)) {
        fast.RuleGroup = std::move(*rules);
      } else {
        usual = false;  // worded by the document decoder below
      }
    }
    if (usual) {
      out = std::move(fast);
      return {};
    }
  }
  return json::Unmarshal(body, out);
}

}  // namespace connector
