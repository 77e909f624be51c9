/*
 * Exercises the three process rules, which read event metadata instead of changed paths. For each
 * one the tests separate two questions: whether the event matches, and whether evaluate then
 * yields a candidate, since a matching event may well end without one. The type of a metadata
 * value matters as much as its content, so many cases give the right value in the wrong type. Two
 * of the rules accept manual events only; the priority rule takes other kinds too.
 */
#include <gtest/gtest.h>

#include "daemon/rules/pack.hpp"
#include "daemon/rules/process_priority_conflict.hpp"
#include "daemon/rules/process_self_health_check.hpp"
#include "daemon/rules/process_stage_gate.hpp"
#include "rule_fixtures.hpp"

namespace dadid::daemon::rules {
namespace {

using namespace testing;

// The explicit std::string matters: a bare literal is a pointer, and C++ converts pointers to bool
// more readily than to a string class.
MetadataValue text(const char* s) { return MetadataValue{std::string(s)}; }
// Fixes the type to a 64-bit integer, which the rules tell apart from a floating point number of
// the same value.
MetadataValue integer(std::int64_t v) { return MetadataValue{v}; }
MetadataValue flag(bool v) { return MetadataValue{v}; }

// The review flag has three states. True means no nudge, false gives the firm high form, and a
// missing flag gives the softer low form that asks whether a review took place elsewhere. A flag
// of the wrong type, such as the text "false", counts as missing.
TEST(ProcessStageGate, NudgesByStageAndReviewFlag) {
  struct Case {
    std::map<std::string, MetadataValue> metadata;
    bool matches;
    std::string confidence;
    std::string title;
    std::string action;
  };
  const std::string spec_low = "No recorded spec review — did one happen outside the integrated tools?";
  const std::string spec_high = "Spec review gate unmet — plan started without a recorded review";
  const std::string plan_low = "No recorded plan review — did one happen outside the integrated tools?";
  const std::string plan_high = "Plan review gate unmet — execution started without a recorded plan review";
  // Each stage looks at the review of the step before it: plan needs the spec review, execute
  // needs the plan review. Stage names are compared with case, so "Plan" does not match.
  const Case cases[] = {
      {{{"stage", text("plan")}}, true, "low", spec_low, "run_spec_review"},
      {{{"stage", text("plan")}, {"spec_review_observed", text("false")}}, true, "low", spec_low, "run_spec_review"},
      {{{"stage", text("plan")}, {"spec_review_observed", flag(false)}}, true, "high", spec_high, "run_spec_review"},
      {{{"stage", text("plan")}, {"spec_review_observed", flag(true)}}, true, "none", "", ""},
      // The plan review flag says nothing about the plan stage.
      {{{"stage", text("plan")}, {"plan_review_observed", flag(true)}}, true, "low", spec_low, "run_spec_review"},
      {{{"stage", text("execute")}}, true, "low", plan_low, "run_plan_review"},
      {{{"stage", text("execute")}, {"plan_review_observed", flag(false)}}, true, "high", plan_high,
       "run_plan_review"},
      {{{"stage", text("execute")}, {"plan_review_observed", flag(true)}}, true, "none", "", ""},
      {{{"stage", text("Plan")}}, false, "none", "", ""},
      {{{"stage", text("review")}}, false, "none", "", ""},
      {{{"stage", integer(1)}}, false, "none", "", ""},
      {{}, false, "none", "", ""},
  };
  const ProcessStageGateRule rule;
  for (const auto& c : cases) {
    const auto e = manual(c.metadata);
    // Prints the whole event on failure, because the cases have no names.
    SCOPED_TRACE(protocol::write_dadid_event(e));
    EXPECT_EQ(rule.matches_event(e), c.matches);
    // evaluate is called for events that do not match as well, and must then give nothing by
    // itself.
    const auto candidate = rule.evaluate(e, {});
    EXPECT_EQ(confidence_of(candidate), c.confidence);
    if (candidate) {
      EXPECT_EQ(candidate->title, c.title);
      EXPECT_EQ(candidate->action, c.action);
      EXPECT_EQ(candidate->rule_id, "process.stage_gate");
      EXPECT_EQ(candidate->category, "process_gate");
      // The nudge rests on metadata, so there is no file or memory to cite.
      EXPECT_TRUE(candidate->evidence.empty());
    }
  }
  // Only the kind changes here, so the refusal can't come from the metadata. The seeds are the
  // same fixed list even for an event the rule refuses.
  auto commit_event = manual({{"stage", text("plan")}});
  commit_event.kind = DadidEventKind::kGitCommit;
  EXPECT_FALSE(rule.matches_event(commit_event));
  EXPECT_EQ(rule.query_seeds(commit_event),
            (std::vector<std::string>{"rizadazaror process spec plan execute review gate",
                                      "spec review multi-LLM junior-dev brainstorm",
                                      "plan review workflow stage advance"}));
}

// A hit qualifies when it has a de-priority marker and shares at least two meaningful words with
// the intent. The scan stops at the first such hit in the given order, so the order of the hits
// decides which memory is cited.
TEST(ProcessPriorityConflict, FirstDePriorityHitWithTwoSharedWords) {
  const ProcessPriorityConflictRule rule;
  const auto intent = manual({{"intent", text("migrate the billing exporter")}});
  ASSERT_TRUE(rule.matches_event(intent));

  // With the intent "migrate the billing exporter", m1 shares "billing" and "exporter";
  // "migration" is a different word from "migrate" and adds nothing. m0 shares the same two words
  // but has no marker.
  const std::vector<MemoryHit> hits = {
      hit("Billing exporter migration is the focus", "m0"),             // not a de-priority hit
      hit("Billing exporter migration is on hold this sprint", "m1"),   // qualifies
      hit("billing exporter work is de-prioritized", "m2"),             // would qualify too
  };
  auto c = rule.evaluate(intent, hits);
  ASSERT_TRUE(c);
  EXPECT_EQ(confidence_of(c), "high");
  EXPECT_EQ(evidence_of(*c), (std::vector<std::string>{"memory:m1"}));
  EXPECT_EQ(c->title, "Current work conflicts with the recorded team priority");
  EXPECT_EQ(c->action, "confirm_priority_conflict");

  // A qualifying hit without a memory id gives a candidate without evidence.
  c = rule.evaluate(intent, std::vector<MemoryHit>{hit("BILLING exporter: NOT A PRIORITY")});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->evidence.empty());

  // One shared word is not enough; each de-priority marker counts.
  EXPECT_FALSE(rule.evaluate(intent, std::vector<MemoryHit>{hit("billing is on hold", "m")}));
  for (const char* marker : {"de-prioritised", "deprioritized", "not a priority", "on hold"}) {
    EXPECT_TRUE(rule.evaluate(intent, std::vector<MemoryHit>{hit(std::string("billing exporter ") + marker)}))
        << marker;
  }
  EXPECT_FALSE(rule.evaluate(intent, {}));

  // Stop words never count, so an intent made of them never conflicts.
  const auto stop_words = manual({{"intent", text("team priority work")}});
  EXPECT_FALSE(rule.evaluate(stop_words, std::vector<MemoryHit>{hit("team priority work is on hold", "m")}));
  // The result is a set, so words are unique and sorted. "is", "on" and "this" drop out, while
  // "hold" stays although it is part of a marker.
  EXPECT_EQ(ProcessPriorityConflictRule::meaningful_tokens("Billing exporter migration is on hold this sprint"),
            (std::set<std::string>{"billing", "exporter", "hold", "migration", "sprint"}));

  // Any kind of event with a text intent matches; a non-text intent does not.
  auto commit_event = commit("app", {});
  commit_event.metadata = {{"intent", text("x")}};
  EXPECT_TRUE(rule.matches_event(commit_event));
  EXPECT_FALSE(rule.matches_event(manual({{"intent", integer(3)}})));
}

// The enabling flag decides the match and the count decides the candidate, so an enabled check
// with 2 advances matches and yields nothing.
TEST(ProcessSelfHealthCheck, ThreeOrMoreUnreviewedAdvances) {
  const ProcessSelfHealthCheckRule rule;
  struct Case {
    std::map<std::string, MetadataValue> metadata;
    bool matches;
    std::string confidence;
  };
  // The count must be an integer: 3.0 is not taken as 3. The flag must be a real boolean, and
  // without it even 9 advances give nothing.
  const Case cases[] = {
      {{{"health_check_enabled", flag(true)}, {"unreviewed_advances", integer(2)}}, true, "none"},
      {{{"health_check_enabled", flag(true)}, {"unreviewed_advances", integer(3)}}, true, "low"},
      {{{"health_check_enabled", flag(true)}, {"unreviewed_advances", MetadataValue{3.0}}}, true, "none"},
      {{{"health_check_enabled", flag(true)}, {"unreviewed_advances", integer(-5)}}, true, "none"},
      {{{"health_check_enabled", flag(false)}, {"unreviewed_advances", integer(9)}}, false, "none"},
      {{{"health_check_enabled", text("true")}, {"unreviewed_advances", integer(9)}}, false, "none"},
  };
  for (const auto& c : cases) {
    const auto e = manual(c.metadata);
    SCOPED_TRACE(protocol::write_dadid_event(e));
    EXPECT_EQ(rule.matches_event(e), c.matches);
    EXPECT_EQ(confidence_of(rule.evaluate(e, {})), c.confidence);
  }
  // These values would give a candidate on a manual event, so the refusal is due to the kind.
  auto commit_event = manual({{"health_check_enabled", flag(true)}, {"unreviewed_advances", integer(3)}});
  commit_event.kind = DadidEventKind::kGitCommit;
  EXPECT_FALSE(rule.matches_event(commit_event));
  // The rule judges the event alone and asks memory for nothing.
  EXPECT_TRUE(rule.query_seeds(commit_event).empty());
}

}  // namespace
}  // namespace dadid::daemon::rules
