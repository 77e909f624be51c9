/*
 * Checks guidance, an outer record that wraps one candidate with its evidence list. The sample
 * text is kept in the writer's order, so reading and writing it must give identical bytes, alone
 * or in a list. The refusal cases are made by damaging that sample in one place, so that each
 * message can be traced to a single change.
 */
#include "dadid_protocol/guidance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

const std::string kGuidanceCandidate =
    R"({"ruleId":"rule.ci.retry","category":"ci","confidence":"medium","title":"T","reason":"R","suggestion":"S",)"
    R"("action":"Run the tests again.","evidence":[{"kind":"file","path":"a.rs","lineStart":1,"lineEnd":2},{"kind":"url","url":"https://x"}]})";
// Must stay below kGuidanceCandidate: both strings are built at start-up in the order they are
// defined, and this one copies the other.
const std::string kGuidance =
    R"({"id":"g1","eventId":"e1","createdAt":"2026-01-01T00:00:00Z","dedupeKey":"rule.ci.retry:e1","candidate":)" +
    kGuidanceCandidate + "}";

TEST(Guidance, RoundTripAndList) {
  auto g = read_guidance(kGuidance);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->candidate.confidence, Confidence::kMedium);
  EXPECT_EQ(g->candidate.evidence.size(), 2u);
  EXPECT_EQ(write_guidance(*g), kGuidance);
  EXPECT_EQ(write_guidance_list({*g, *g}), "[" + kGuidance + "," + kGuidance + "]");
  EXPECT_EQ(write_guidance_list({}), "[]");

  Guidance bare = *g;
  // An empty evidence list is written as [] and not dropped, because the reader treats a missing
  // evidence member as an error.
  bare.candidate.evidence.clear();
  const std::string text = write_guidance(bare);
  EXPECT_NE(text.find(R"("action":"Run the tests again.","evidence":[]})"), std::string::npos);
  EXPECT_EQ(read_guidance(text), bare);

  // Unknown keys at either level are skipped and not written back.
  auto extra = read_guidance(R"({"x":{"deep":[1]},)" + kGuidance.substr(1, kGuidance.size() - 3) +
                             R"(,"more":null}})");
  // The substr above cuts the opening brace and both closing ones, so x lands at the outer level
  // and more inside the candidate.
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(write_guidance(*extra), kGuidance);
}

TEST(Guidance, Refusals) {
  // Removes one key from the outer object, or from the named inner object when path is given.
  // Parsing also sorts the keys, which does no harm since the reader takes members in any order.
  auto without = [](const std::string& path, const std::string& key) {
    auto v = nlohmann::json::parse(kGuidance);
    if (path.empty()) {
      v.erase(key);
    } else {
      v[path].erase(key);
    }
    return json::write_value(v);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // The numbers given to replace are the lengths of the searched text, so 8 covers "medium" with
  // its quotes; change both together. The repeated id is reported even though other members are
  // missing too.
  const std::vector<Case> cases = {
      {without("", "candidate"), "missing field `candidate`"},
      {without("", "dedupeKey"), "missing field `dedupeKey`"},
      {without("candidate", "evidence"), "missing field `evidence`"},
      {without("candidate", "ruleId"), "missing field `ruleId`"},
      {std::string(kGuidance).replace(kGuidance.find("\"medium\""), 8, "\"Medium\""),
       "unknown variant `Medium`, expected one of `low`, `medium`, `high`"},
      {std::string(kGuidance).replace(kGuidance.find(R"("kind":"url")"), 12, R"("kind":"URL")"),
       "unknown variant `URL`, expected one of `file`, `memory`, `audit`, `sessionEvent`, `sessionArtifact`, `url`, "
       "`ruleCandidateSource`"},
      {std::string(kGuidance).replace(kGuidance.find(R"("lineStart":1)"), 13, R"("lineStart":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"g","id":"g"})", "duplicate field `id`"},
      {kGuidance + "\n[]", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_guidance(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
