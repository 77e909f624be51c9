/*
 * Exercises workflow stage profiles as JSON and the recap envelopes derived from them. One
 * canonical profile text is read, written back, and edited in place to produce the refused inputs.
 * The same profile, with its two gates varied, then feeds the recap tests, which check the list of
 * open gates and both JSON forms of the recap.
 */
#include "dadid_protocol/workflow_stage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// The refusal cases find quoted words in this text and replace the first match, so its contents
// matter. The word plan in full quotes occurs once, as the stage, because planReviewGate has no
// quote after plan.
const std::string kProfile =
    R"({"id":"profile_dev1_api","developerId":"dev1","project":"api","stage":"plan","specReviewGate":"met",)"
    R"("planReviewGate":"unknown","lastActivitySummary":"wrote the plan","visibility":"team","updatedAt":"t"})";

TEST(WorkflowStageProfile, RoundTrip) {
  auto p = WorkflowStageProfile::deserialize(kProfile);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->stage, WorkflowStage::kPlan);
  EXPECT_EQ(p->visibility, ProfileVisibility::kTeam);
  EXPECT_EQ(p->serialize(), kProfile);
  // Cuts off the closing brace so that an unknown member can be added at the end; it is ignored on
  // reading and absent from the rewritten text.
  auto extra = WorkflowStageProfile::deserialize(kProfile.substr(0, kProfile.size() - 1) + R"(,"later":{"x":[]}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->serialize(), kProfile);
  // The array form needs all nine fields in declaration order; the table of refusals shows that
  // eight are rejected by length.
  auto positional = WorkflowStageProfile::deserialize(R"(["i","d","p","execute","met","met","s","local","u"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->stage, WorkflowStage::kExecute);
}

TEST(WorkflowStageProfile, Refusals) {
  // Erases a member from its opening quote through the next comma. This works for a key that is
  // not last and whose value holds no comma; without("visibility") removes the key, its value and
  // the comma before updatedAt.
  auto without = [](const std::string& key) {
    const auto at = kProfile.find("\"" + key + "\"");
    const auto end = kProfile.find(',', at);
    std::string s = kProfile;
    return s.erase(at, end - at + 1);
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // Each replace works on a fresh copy, and its length counts the quotes: 6 for plan or team, 5
  // for met. Enum words are case-sensitive, so Plan and MET are unknown variants.
  const std::vector<Case> cases = {
      {without("visibility"), "missing field `visibility`"},
      {without("developerId"), "missing field `developerId`"},
      {std::string(kProfile).replace(kProfile.find("\"plan\""), 6, "\"Plan\""),
       "unknown variant `Plan`, expected one of `brainstorm`, `plan`, `execute`"},
      {std::string(kProfile).replace(kProfile.find("\"met\""), 5, "\"MET\""),
       "unknown variant `MET`, expected one of `met`, `unmet`, `unknown`"},
      {std::string(kProfile).replace(kProfile.find("\"team\""), 6, "\"shared\""),
       "unknown variant `shared`, expected one of `local`, `team`"},
      {R"(["i","d","p","execute","met","met","s","local"])",
       "invalid length 8, expected struct WorkflowStageProfile with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = WorkflowStageProfile::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(WorkflowStageProfile, ProfileIdIsAPlainConcatenation) {
  EXPECT_EQ(WorkflowStageProfile::profile_id("dev1", "api"), "profile_dev1_api");
  EXPECT_EQ(WorkflowStageProfile::profile_id("", ""), "profile__");
  // Underscores inside the parts are not escaped, so this pair and the next give the same id, and
  // an id cannot be split back into its parts.
  EXPECT_EQ(WorkflowStageProfile::profile_id("a_b", "c"), "profile_a_b_c");
  EXPECT_EQ(WorkflowStageProfile::profile_id("a", "b_c"), "profile_a_b_c");
  EXPECT_EQ(WorkflowStageProfile::profile_id(" A\"/", "{}"), "profile_ A\"/_{}");
}

TEST(RecapEnvelope, OpenGatesAndSortedValue) {
  struct Case {
    GateStatus spec;
    GateStatus plan;
    std::vector<std::string> open;
  };
  // A gate is open unless it is met, so unknown counts the same as unmet. The spec review name
  // always comes before the plan review name.
  const std::vector<Case> cases = {
      {GateStatus::kMet, GateStatus::kMet, {}},
      {GateStatus::kUnknown, GateStatus::kUnmet, {"spec_review", "plan_review"}},
      {GateStatus::kMet, GateStatus::kUnknown, {"plan_review"}},
      {GateStatus::kUnmet, GateStatus::kMet, {"spec_review"}},
  };
  auto base = WorkflowStageProfile::deserialize(kProfile);
  ASSERT_TRUE(base);
  for (const auto& c : cases) {
    WorkflowStageProfile p = *base;
    p.spec_review_gate = c.spec;
    p.plan_review_gate = c.plan;
    EXPECT_EQ(WorkflowStageProfile::open_gate_names(p), c.open);
    const auto r = RecapEnvelope::from_profile(p);
    EXPECT_EQ(r.open_gates, c.open);
    // Rebuilds the expected profile from the base to show that neither listing the gates nor
    // making the recap changed p.
    EXPECT_EQ(p, [&] {
      WorkflowStageProfile q = *base;
      q.spec_review_gate = c.spec;
      q.plan_review_gate = c.plan;
      return q;
    }());
  }
  // The base profile has its spec gate met and its plan gate unknown, so only plan_review is open.
  // The subject is taken from the project.
  const auto recap = RecapEnvelope::from_profile(*base);
  EXPECT_EQ(recap.subject, "api");
  EXPECT_EQ(json::write_value(to_value(std::vector<RecapEnvelope>{recap})),
            R"([{"lastActivitySummary":"wrote the plan","openGates":["plan_review"],"stage":"plan","subject":"api","updatedAt":"t"}])");
  // The direct writer keeps field order, starting with subject, while the generic value above
  // sorts its keys.
  EXPECT_EQ(json::write(recap),
            R"({"subject":"api","stage":"plan","openGates":["plan_review"],"lastActivitySummary":"wrote the plan","updatedAt":"t"})");
}

}  // namespace
