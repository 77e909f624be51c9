/*
 * Exercises reading and writing rules and rule packs as JSON text. One canonical rule text is the
 * input, the expected output and the building block for packs, so a change to the written key
 * order shows up as a string mismatch. Accepted input must survive a read and a write unchanged,
 * while refused input is matched on the exact error message.
 */
#include "dadid_protocol/rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Compared byte for byte with the output of write_rule, so the keys must stand in the order the
// writer emits them, with no spaces.
const std::string kRuleText =
    R"({"id":"rule.ci.retry","category":"ci","title":"Retry","description":"d","when":"w","then":"t","version":3})";

TEST(Rule, RoundTripAndEmptyTexts) {
  auto r = read_rule(kRuleText);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(write_rule(*r), kRuleText);
  EXPECT_EQ(read_rule(write_rule(*r)), r);

  // Empty texts are not missing ones: each key is still written, and the result reads back as an
  // equal rule.
  const Rule empty{};
  EXPECT_EQ(write_rule(empty), R"({"id":"","category":"","title":"","description":"","when":"","then":"","version":0})");
  EXPECT_EQ(read_rule(write_rule(empty)), empty);

  Rule big = *r;
  big.title = std::string(10000, 't');
  EXPECT_EQ(read_rule(write_rule(big)), big);
  // Dropping the opening brace with substr(1) lets an unknown key go in front of the known ones.
  // Its nested value is skipped on reading and does not come back on writing.
  auto extra = read_rule(R"({"zz":[{"a":1}],)" + kRuleText.substr(1));
  ASSERT_TRUE(extra);
  EXPECT_EQ(write_rule(*extra), kRuleText);
}

TEST(Rule, Refusals) {
  const std::string head = R"({"id":"i","category":"c","title":"t","description":"d","when":"w","then":"t","version":)";
  struct Case {
    std::string text;
    std::string message;
  };
  // 4294967295 is the largest 32-bit unsigned value; one more is refused rather than wrapped to 0.
  // When several fields are absent, as in the text with just title and then, the message names id,
  // the first one missing.
  const std::vector<Case> cases = {
      {head + "4294967295}", "ok"},
      {head + "4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {head + "-1}", "invalid value: integer `-1`, expected u32"},
      {head + "1.5}", "invalid type: floating point `1.5`, expected u32"},
      {head + "\"1\"}", "invalid type: string \"1\", expected u32"},
      {R"({"title":"t","then":"t"})", "missing field `id`"},
      {R"({"id":"i","title":"t","description":"d","when":"w","then":"t","version":1})", "missing field `category`"},
      {R"({"id":"i","category":"c","title":"t","description":"d","when":"w","then":"t"})", "missing field `version`"},
  };
  for (const auto& c : cases) {
    auto r = read_rule(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.text;
  }
}

TEST(RulePack, ReadFromResponseBody) {
  // The space before and the newline after the object are accepted, and the same rule given twice
  // stays two entries. An absent workspaceId leaves the optional empty.
  auto pack = read_rule_pack(R"( {"id":"p","version":2,"rules":[)" + kRuleText + "," + kRuleText + "]}\n");
  ASSERT_TRUE(pack) << pack.error().text();
  EXPECT_EQ(pack->rules.size(), 2u);
  EXPECT_FALSE(pack->workspace_id);

  // A null workspaceId reads the same as an absent one, and an empty rules list is valid, though
  // the key itself must be present.
  auto empty = read_rule_pack(R"({"id":"p","workspaceId":null,"version":0,"rules":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_EQ(*empty, (RulePack{"p", std::nullopt, 0, {}}));
  auto ws = read_rule_pack(R"({"id":"p","workspaceId":"w","version":0,"rules":[],"etag":"x"})");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->workspace_id, "w");

  struct Case {
    std::string text;
    std::string message;
  };
  // Only whitespace may follow the pack, so both a stray x and a second object are refused. A bad
  // rule fails the whole pack with that rule's own message: here the second entry has an id but no
  // category.
  const std::vector<Case> cases = {
      {R"({"id":"p","version":1})", "missing field `rules`"},
      {R"({"rules":[]})", "missing field `id`"},
      {R"({"id":"p","rules":[]})", "missing field `version`"},
      {R"({"id":"p","version":1,"rules":[]} x)", "trailing characters"},
      {R"({"id":"p","version":1,"rules":[]}{"id":"q","version":1,"rules":[]})", "trailing characters"},
      {R"({"id":"p","version":1,"rules":[)" + kRuleText + R"(,{"id":"r"}]})", "missing field `category`"},
      {R"({"id":"p","version":-1,"rules":[]})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = read_rule_pack(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
