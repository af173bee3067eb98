// Reading the aggregate requests: the rule group straight from the body text, and the
// document decoder for everything off the usual path, with the same results both ways.
#include "connector/aggregate_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.h"

namespace {

using connector::DecodeAggregateRequest;
using connector::FindAggregateBodyMembers;

// Decodes `body` both ways: through the aggregate request reader and through the document
// decoder alone. Both must agree on the record and on the failure text.
struct BothWays {
  // Two separate records, so neither decoder can see or profit from what the other has filled in.
  plugin::GetAggregateRequest fast, document;
  core::Error fastError, documentError;

  // Runs both decoders at once; a test that wants the comparison must still call `ExpectSame`.
  explicit BothWays(const std::string& body) {
    fastError = DecodeAggregateRequest(body, fast);
    documentError = json::Unmarshal(body, document);
  }
  // The records are compared after failures too, so both decoders must leave the same partly
  // filled state behind. On success both error texts have to match as well.
  void ExpectSame(const std::string& name) const {
    EXPECT_EQ(fastError.Text(), documentError.Text()) << name;
    EXPECT_EQ(fast.ConnectFields, document.ConnectFields) << name;
    EXPECT_EQ(fast.RuleGroup, document.RuleGroup) << name;
  }
};

// A raw string, so the two backslashes in the note are JSON's escape for a single one. The rules
// mix a null, an empty list and a value list of several types, which the tests below tell apart.
const std::string kRules = R"([{"table_name": ["agg", "sales"], "alias": "s",
  "column": [{"name": "amount", "as": "total", "fun": "SUM"}], "group": ["region"],
  "filter": [{"table_name": "s", "name": "note", "action": "EQ", "value": "O'Brien \\ ;--",
              "logical": "or"},
             {"child": [{"name": "qty", "action": "IN", "value": [1, null, "x", true]}]}],
  "join_column": [], "limit": 10, "offset": null}])";

// The unknown member "extra" with nested content must be skipped without leaving the text way.
TEST(AggregateRequestDecode, ReadsTheUsualBodyStraightFromTheText) {
  const std::string body =
      R"({"connect_fields": [{"name": "host", "value": "h"}], "extra": {"a": [1]},
    "rule_group": )" +
      kRules + "}";
  auto members = FindAggregateBodyMembers(body);
  ASSERT_TRUE(members.has_value()) << "the usual body must take the text way";
  ASSERT_TRUE(members->rule_group.has_value());
  // The member is the exact slice of the body, inner line breaks and spacing included.
  EXPECT_EQ(*members->rule_group, kRules);
  EXPECT_EQ(*members->connect_fields, R"([{"name": "host", "value": "h"}])");

  BothWays decoded(body);
  decoded.ExpectSame("usual body");
  // An error converts to true when decoding failed, so success is asserted with FALSE.
  ASSERT_FALSE(decoded.fastError) << decoded.fastError.Text();
  ASSERT_TRUE(decoded.fast.RuleGroup.has_value());
  const auto& rule = decoded.fast.RuleGroup->front();
  EXPECT_EQ(rule.filter[0].value, sqlbuild::Value::Text("O'Brien \\ ;--"));
  EXPECT_EQ(rule.limit, 10);
  // An explicit null reads the same as a missing member.
  EXPECT_FALSE(rule.offset.has_value());
  ASSERT_TRUE(rule.join_column.has_value()) << "an empty join list stays present";
  EXPECT_TRUE(rule.join_column->empty());
  // `join_type` never appears in the rules, in contrast to the empty but present `join_column`.
  EXPECT_FALSE(rule.join_type.has_value());
}

TEST(AggregateRequestDecode, BodiesOffTheUsualPathGiveTheDocumentDecodersAnswer) {
  struct Case {
    std::string name;
    std::string body;
    // Independent of `fails`: a string limit is found straight from the text and still fails,
    // while keys in another case leave the text way and succeed.
    bool takesTextWay;  // whether the members are found straight from the text
    bool fails;
  };
  // Text after the closing brace is ignored by both decoders, whereas a missing brace makes both
  // fail.
  const std::vector<Case> cases = {
      {"keys in another letter case", R"({"Connect_Fields": [{"NAME": "host", "Value": "h"}],
        "RULE_GROUP": )" + kRules + "}",
       false, false},
      {"exact key preferred over a case variant",
       R"({"rule_group": [{"limit": 1}], "Rule_Group": [{"limit": 2}]})", false, false},
      {"repeated key", R"({"rule_group": [{"limit": 1}], "rule_group": [{"limit": 2}]})", false,
       false},
      {"rule group null", R"({"connect_fields": null, "rule_group": null})", true, false},
      {"rule group empty", R"({"rule_group": []})", true, false},
      {"no members at all", "{}", true, false},
      {"string where an integer belongs", R"({"rule_group": [{"limit": "10"}]})", true, true},
      {"fraction where an integer belongs", R"({"rule_group": [{"offset": 1.5}]})", true, true},
      {"rule group not a list", R"({"rule_group": {"table_name": ["t"]}})", true, true},
      {"connect field value a number", R"({"connect_fields": [{"name": "port", "value": 5433}]})",
       true, true},
      {"object as filter value", R"({"rule_group": [{"filter": [{"name": "a", "action": "EQ",
        "value": {"z": 1, "a": [2]}}]}]})",
       true, false},
      {"escaped texts", R"({"rule_group": [{"table_name": ["\u0061gg", "s\"t"]}]})", false, false},
      {"body not an object", "[1, 2]", false, true},
      {"empty body", "", false, true},
      {"broken body", R"({"rule_group": [{"limit": 1})", false, true},
      {"text after the body", R"({"rule_group": []} trailing)", true, false},
  };
  for (const Case& c : cases) {
    // Checked apart from the results, since a body that wrongly left the text way would still
    // decode to the same record.
    EXPECT_EQ(FindAggregateBodyMembers(c.body).has_value(), c.takesTextWay) << c.name;
    BothWays decoded(c.body);
    decoded.ExpectSame(c.name);
    EXPECT_EQ(static_cast<bool>(decoded.fastError), c.fails)
        << c.name << ": " << decoded.fastError.Text();
  }
}

// The exact key comes second here, after its upper-case variant, so a decoder that simply kept the
// first match would give limit 2 and fail.
TEST(AggregateRequestDecode, KeysMatchWithoutLetterCaseAndTheExactOneWins) {
  plugin::GetAggregateRequest req;
  ASSERT_FALSE(DecodeAggregateRequest(
      R"({"RULE_GROUP": [{"limit": 2}], "rule_group": [{"limit": 1}], "CONNECT_FIELDS": [{"name": "a"}]})",
      req));
  ASSERT_TRUE(req.RuleGroup.has_value());
  EXPECT_EQ(req.RuleGroup->at(0).limit, 1);
  ASSERT_TRUE(req.ConnectFields.has_value());
  EXPECT_EQ(req.ConnectFields->at(0).Name, "a");

  // The count request is a type of its own that goes through the same function, so it gets a check
  // too.
  plugin::CountAggregateRequest count;
  ASSERT_FALSE(DecodeAggregateRequest(R"({"rule_group": [{"offset": 3}]})", count));
  EXPECT_EQ(count.RuleGroup->at(0).offset, 3);
}

}  // namespace
