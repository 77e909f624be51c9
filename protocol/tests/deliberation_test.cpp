/*
 * Checks the arithmetic that turns decisions into a signal for each one and a reflection report
 * over many. Decisions are built directly as structs, without JSON, and passed to decision_signal
 * or reflect. The expected numbers come from integer steps in thousandths, so rounding is part of
 * the contract. A report gets factors, a score and session rows once it has three decisions across
 * two sessions; below that it carries a note instead.
 */
#include "dadid_protocol/deliberation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Sets just the fields the tests here vary. Reasoning, review fields and superseded_by stay unset,
// so a plain result does not count as engaged, and provenance gives the number of references.
Decision decision(std::optional<std::string> session, DecisionStatus status = DecisionStatus::kProposed,
                  std::size_t provenance = 0) {
  Decision d;
  d.id = "dec";
  d.claim = "c";
  d.created_at = "t";
  d.session_id = std::move(session);
  d.status = status;
  for (std::size_t i = 0; i < provenance; ++i) d.provenance.push_back("p" + std::to_string(i));
  return d;
}

std::string written(const nlohmann::json& v) { return json::write_value(v); }

// The rows fit one sum: 3000 for a decision that is not rejected, 3000 if engaged, 3000 for a
// review with a reason, and up to 1000 for references, full at three. The sum is divided by 10
// when the decision was reviewed and by 7 when it was not, then rounded to a percentage.
TEST(Deliberation, DecisionSignals) {
  struct Case {
    const char* name;
    Decision d;
    DecisionSignal expected;
  };
  // Standing and engaged give 6000, one reference adds 333, and 6333 / 7 = 904 rounds to 90.
  auto proposed_reasoned = decision("s", DecisionStatus::kProposed, 1);
  proposed_reasoned.reasoning = "because";
  // A review brings the divisor up to 10, but without a reason it earns nothing: 6000 / 10 = 600,
  // so 60. That is less than the same decision would get without a review.
  auto merged_reviewed = decision("s", DecisionStatus::kMerged);
  merged_reviewed.reasoning = "because";
  merged_reviewed.resolved_at = "t1";
  // A resolution reason alone makes the decision engaged, even with no reasoning.
  auto reason_no_review = decision("s");
  reason_no_review.resolution_reason = "checked";
  auto best = decision("s", DecisionStatus::kMerged, 7);
  best.resolved_at = "t1";
  best.resolution_reason = "checked";
  // Being superseded does not cost the standing part, and superseded_by counts as engagement.
  auto superseded = decision("s", DecisionStatus::kSuperseded, 2);
  superseded.superseded_by = "dec_2";
  const std::vector<Case> cases = {
      {"proposed, reasoning, one reference", proposed_reasoned, {true, false, false, 1, 90}},
      {"reviewed without reason", merged_reviewed, {true, true, false, 0, 60}},
      {"rejected, nothing optional", decision(std::nullopt, DecisionStatus::kRejected), {false, false, false, 0, 0}},
      // 6000 / 7 = 857 -> 86: the review part is not earned without resolvedAt.
      {"reason without review", reason_no_review, {true, false, true, 0, 86}},
      {"everything, depth capped", best, {true, true, true, 7, 100}},
      // 3000 + 3000 + 667 = 6667 / 7 = 952 -> 95.
      {"superseded, two references", superseded, {true, false, false, 2, 95}},
      // 3000 / 7 = 428 -> 43.
      {"bare proposed", decision("s"), {false, false, false, 0, 43}},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_signal(c.d), c.expected) << c.name;
  EXPECT_EQ(written(to_value(decision_signal(proposed_reasoned))),
            R"({"engaged":true,"provenanceDepth":1,"reasonedReview":false,"reviewed":false,"signal":90})");
}

TEST(Deliberation, ShortHistory) {
  auto none = reflect({});
  EXPECT_FALSE(none.enough_history);
  const std::string note =
      "not enough history yet to reflect \u2014 need at least 3 decisions across 2 sessions (have 0 across 0); keep "
      "capturing";
  EXPECT_EQ(none.note, note);
  EXPECT_EQ(written(to_value(none)),
            R"({"decisions":0,"enoughHistory":false,"factors":null,"note":")" + note +
                R"(","perSession":[],"reflections":["This is a private reflection on your own past sessions )"
                "\u2014" R"( not a ranking.",")" +
                note + R"("],"score":null,"sessions":0})");

  // Five decisions are plenty, but they share one session, so the session minimum alone blocks the
  // report. No row is produced for that session either.
  std::vector<Decision> one_session(5, decision("s1"));
  auto five = reflect(one_session);
  EXPECT_FALSE(five.enough_history);
  EXPECT_EQ(five.decisions, 5u);
  EXPECT_EQ(five.sessions, 1u);
  EXPECT_EQ(five.note->find("(have 5 across 1)") != std::string::npos, true);
  EXPECT_FALSE(five.score);
  EXPECT_TRUE(five.per_session.empty());

  // Two sessions but only two decisions.
  auto two = reflect({decision("a"), decision("b")});
  EXPECT_FALSE(two.enough_history);
}

// Only d1 is engaged; the reference on d2 does not make it so. The factors in thousandths are 1000
// standing, 333 engaged, 333 for 3 references out of 9, and 0 for reviews. The score is (3 * 1333
// + 333) / 10 = 433, then (433 + 5) / 10 = 43. Unlike a single signal, the report keeps the
// divisor 10 when nothing was reviewed.
TEST(Deliberation, WorkedFullReport) {
  auto d1 = decision("s1", DecisionStatus::kProposed, 2);
  d1.reasoning = "why";
  auto d2 = decision("s1", DecisionStatus::kMerged, 1);
  auto d3 = decision("s2");
  auto r = reflect({d1, d2, d3});
  ASSERT_TRUE(r.enough_history);
  EXPECT_EQ(r.score, 43u);
  EXPECT_EQ(r.factors, (DeliberationFactors{1.0, 0.333, 0.333, 0.0}));
  EXPECT_EQ(written(to_value(r)),
            R"({"decisions":3,"enoughHistory":true,)"
            R"("factors":{"agentProposalEngagement":0.0,"contextLoading":0.333,"contradictionEngagement":0.333,)"
            R"("ruleAdherence":1.0},)"
            R"("perSession":[{"decisions":2,"engaged":1,"sessionId":"s1","survived":2},)"
            R"({"decisions":1,"engaged":0,"sessionId":"s2","survived":1}],)"
            R"("reflections":["This is a private reflection on your own past sessions )"
            "\u2014"
            R"( not a ranking or a comparison to anyone else.",)"
            R"("Across 2 sessions (3 decisions), 3 of 3 of your decisions are still standing (not rejected).",)"
            R"("You engaged prior reasoning on 1 of 3 decisions.",)"
            R"("Your decisions carried 3 prior-context references in total.",)"
            R"("Deliberation reflection score: 43/100. Keep capturing as you go."],)"
            R"("score":43,"sessions":2})");
}

TEST(Deliberation, FactorsAndScore) {
  // Every decision survived, engaged, reviewed with a reason, deep enough.
  std::vector<Decision> best;
  for (const char* s : {"a", "b", "b", "c"}) {
    // The reference count grows from 3 to 6, so each decision reaches the full depth and the
    // excess must not push the factor above 1.0.
    auto d = decision(s, DecisionStatus::kMerged, 3 + best.size());
    d.reasoning = "r";
    d.resolved_at = "t";
    d.resolution_reason = "ok";
    best.push_back(d);
  }
  auto top = reflect(best);
  EXPECT_EQ(top.score, 100u);
  EXPECT_EQ(top.factors, (DeliberationFactors{1.0, 1.0, 1.0, 1.0}));

  // One rejected of three, two engaged, one of two reviewed decisions reasoned, one reference.
  auto a = decision("x", DecisionStatus::kRejected, 1);
  // This makes a rejected decision count as engaged: in its session row it has survived 0 and
  // engaged 1.
  a.superseded_by = "dec_y";
  auto b = decision("y", DecisionStatus::kMerged);
  b.resolved_at = "t";
  b.resolution_reason = "ok";
  // Reviewed but without a reason, so it enters the divisor of the review factor and nothing else;
  // resolved_at alone is not engagement.
  auto c = decision("y", DecisionStatus::kMerged);
  c.resolved_at = "t";
  auto mixed = reflect({a, b, c});
  // I = (2000+1)/3 = 667, H = 667, D = (1000+1)/2 = 500, G = (1000+4)/9 = 111.
  EXPECT_EQ(mixed.factors, (DeliberationFactors{0.667, 0.667, 0.111, 0.5}));
  // ((3 * 1834 + 111) / 10 + 5) / 10 = (561 + 5) / 10 = 56.
  EXPECT_EQ(mixed.score, 56u);
  EXPECT_EQ(mixed.reflections[1],
            "Across 2 sessions (3 decisions), 2 of 3 of your decisions are still standing (not rejected).");
  EXPECT_EQ(mixed.per_session[0], (SessionReflection{"x", 1, 0, 1}));
  EXPECT_EQ(mixed.per_session[1], (SessionReflection{"y", 2, 2, 1}));
}

TEST(Deliberation, SessionsAndRows) {
  // Three sessions plus ten decisions without one: only three rows.
  std::vector<Decision> ds = {decision("S9"), decision("S10"), decision("")};
  for (int i = 0; i < 10; ++i) ds.push_back(decision(std::nullopt));
  auto r = reflect(ds);
  ASSERT_TRUE(r.enough_history);
  EXPECT_EQ(r.decisions, 13u);
  EXPECT_EQ(r.sessions, 3u);
  // The size must hold before the rows are indexed, so a wrong count ends the test here.
  ASSERT_EQ(r.per_session.size(), 3u);
  // Byte order: the empty id first, then S10 before S9.
  EXPECT_EQ(r.per_session[0].session_id, "");
  EXPECT_EQ(r.per_session[1].session_id, "S10");
  EXPECT_EQ(r.per_session[2].session_id, "S9");

  // The empty session id counts towards the two sessions needed.
  EXPECT_TRUE(reflect({decision(""), decision("a"), decision("a")}).enough_history);
}

}  // namespace
