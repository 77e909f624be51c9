// The five-factor helm analysis: the walk's counters, the factor scores and
// their evidence, the task reading, the day score and the shared direction.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/steering/helm_factors.hpp"
#include "event_fixtures.hpp"

namespace dadid::daemon::helm_factors {
namespace {

using steering::testing::EventList;
using protocol::AgentDecision;
using protocol::Authorship;

// If the walk fails, the check reports it and zeroed signals let the test finish.
FactorSignals walk(EventList& list) {
  auto got = signals::signals_from_events(list.events());
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
  return got.value_or(FactorSignals{});
}

// The enum value is the index, so this needs the factors in enum order with none left out,
// unobserved ones included; at() throws on a short list.
const FactorScore& factor(const std::vector<FactorScore>& all, Factor f) { return all.at(static_cast<std::size_t>(f)); }

TEST(HelmFactors, PromptsAndPassingCommands) {
  EventList list;
  for (const auto* text : {"add a login form to src/app.ts", "don't touch the router", "fix it", "proceed"}) {
    list.prompt(text);
    for (int i = 0; i < 3; ++i) list.command(0);
  }
  const auto s = walk(list);
  EXPECT_EQ(s.prompts, 4u);
  EXPECT_EQ(s.steering_prompts, 4u);
  EXPECT_EQ(s.handoff_prompts, 1u);
  EXPECT_EQ(s.check_ins, 4u);
  // Each prompt is a check-in and ends the run, so twelve commands in four groups give a longest
  // run of 3.
  EXPECT_EQ(s.agent_actions, 12u);
  EXPECT_EQ(s.longest_unchecked_run, 3u);
  EXPECT_EQ(s.specific_prompts, 1u);
  EXPECT_EQ(s.early_constraints, 1u);
  EXPECT_EQ(s.ambiguous_prompts, 2u);  // "fix it" and the one-word "proceed"
  EXPECT_EQ(s.passes, 12u);

  const auto day = five_factor_day(s, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Scored>(day));
  const auto& scored = std::get<Scored>(day);
  EXPECT_TRUE(factor(scored.factors, Factor::kDirection).observed);
  EXPECT_TRUE(factor(scored.factors, Factor::kDelegation).observed);
  EXPECT_TRUE(factor(scored.factors, Factor::kCommunication).observed);
  EXPECT_FALSE(factor(scored.factors, Factor::kVigilance).observed);
  EXPECT_FALSE(factor(scored.factors, Factor::kRecovery).observed);
  EXPECT_EQ(scored.task.task_type, TaskType::kUnclear);
  EXPECT_FALSE(scored.task.observed);
  EXPECT_EQ(scored.uncertainty_pts, 170);
  EXPECT_TRUE(scored.deterministic_only);
  // direction 75, delegation 100, communication round(0.5 * 0.5 * 100) = 25:
  // mean 66.67, halved toward 50 for an unclear task, 58.33 -> 599.4.
  EXPECT_EQ(factor(scored.factors, Factor::kDirection).score, 75);
  EXPECT_EQ(factor(scored.factors, Factor::kDelegation).score, 100);
  EXPECT_EQ(factor(scored.factors, Factor::kCommunication).score, 25);
  // The mean maps onto the score as 250 + 5.99 * mean: 250 + 5.99 * 58.33 = 599.4, rounded to 599.
  EXPECT_EQ(scored.score, 599);
  EXPECT_EQ(scored.band, helm_day::Band::kYellow);
}

TEST(HelmFactors, AgentActionsAloneAreNotEnough) {
  EventList list;
  // Six events give only four actions here, while cadence_of counts messages and stops too, so the
  // two counts are not interchangeable.
  list.assistant().tool("Bash: ls").tool("Grep: foo").command(std::nullopt).test(std::nullopt).stop();
  const auto s = walk(list);
  EXPECT_EQ(s.agent_actions, 4u);
  // A judge mean of 90 does not stand in for observed factors, and without a check-in even
  // delegation stays unobserved.
  const auto day = five_factor_day(s, 90.0);
  ASSERT_TRUE(std::holds_alternative<NotEnoughEvidence>(day));
  EXPECT_EQ(std::get<NotEnoughEvidence>(day).observed, 0u);
  EXPECT_EQ(std::get<NotEnoughEvidence>(day).needed, 2u);
  // An unobserved factor is written with a null score, not 0, and keeps its place in the list.
  EXPECT_EQ(json::write(std::get<NotEnoughEvidence>(day)),
            R"({"factors":[{"factor":"direction","score":null,"observed":false,"evidence":[]},)"
            R"({"factor":"delegation","score":null,"observed":false,"evidence":[]},)"
            R"({"factor":"communication","score":null,"observed":false,"evidence":[]},)"
            R"({"factor":"vigilance","score":null,"observed":false,"evidence":[]},)"
            R"({"factor":"recovery","score":null,"observed":false,"evidence":[]}],"observed":0,"needed":2})");
}

TEST(HelmFactors, RepeatsAndAuthorship) {
  EventList twice;
  // The same text directly after itself counts once; a tool call between the two makes the second
  // a prompt of its own.
  twice.prompt("fix src/a.rs").prompt("fix src/a.rs");
  EXPECT_EQ(walk(twice).prompts, 1u);
  EventList apart;
  apart.prompt("fix src/a.rs").tool("Read: src/a.rs").prompt("fix src/a.rs");
  EXPECT_EQ(walk(apart).prompts, 2u);
  // A loop prompt still becomes the previous prompt: the human copy after it
  // is a repeat.
  EventList after_loop;
  after_loop.prompt("fix src/a.rs", Authorship::kLoop).prompt("fix src/a.rs");
  EXPECT_EQ(walk(after_loop).prompts, 0u);
  EventList machine;
  // Neither a loop author nor a missing one counts, whatever the text says: even the correction
  // "no, revert that" leaves every counter at its default.
  machine.prompt("no, revert that", Authorship::kLoop).prompt("you choose", std::nullopt);
  EXPECT_EQ(walk(machine), FactorSignals{});
}

TEST(HelmFactors, FailuresThenAPass) {
  EventList list;
  // The passing test at the end settles all three open failures at once, as well as the correction
  // before it. The second prompt arrives while failures are open, which makes it a reacting
  // prompt.
  list.prompt("make the parser tests pass").test(false).test(false).test(false).prompt("no, the other case").test(true);
  const auto s = walk(list);
  EXPECT_EQ(s.failures, 3u);
  EXPECT_EQ(s.passes, 1u);
  EXPECT_EQ(s.resolved_failures, 3u);
  EXPECT_EQ(s.abandoned_failures, 0u);
  EXPECT_EQ(s.reacting_prompts, 1u);
  EXPECT_EQ(s.corrections, 1u);
  EXPECT_EQ(s.resolved_corrections, 1u);
  const auto reading = task_type::classify(s);
  EXPECT_EQ(reading.task_type, TaskType::kDebugging);
  EXPECT_EQ(reading.evidence[0], (FactorEvidence{"failures", 3, "3 of 4 command and test outcomes failed (75%)"}));
  EXPECT_EQ(reading.evidence[1], (FactorEvidence{"reads_and_edits", 0, "0 reads against 0 edits"}));

  EventList left;
  // Exit codes 1 and 2 are both failures, and with no later pass they end as abandoned.
  left.prompt("go").command(1).command(2).stop();
  EXPECT_EQ(walk(left).abandoned_failures, 2u);
}

TEST(HelmFactors, RepeatedCorrections) {
  EventList list;
  // The two corrections differ only in case and spacing, so the second is a repeat. A pass comes
  // only after that second one, and just one correction ends up resolved; the further pass adds
  // nothing.
  list.prompt("No, use   the cache").command(1).prompt("no, USE the cache").command(0).command(0);
  const auto s = walk(list);
  EXPECT_EQ(s.corrections, 2u);
  EXPECT_EQ(s.repeated_corrections, 1u);
  EXPECT_EQ(s.resolved_corrections, 1u);
  const auto recovery = factor(factors::score_factors(s), Factor::kRecovery);
  // 2 resolved of 3 troubles, halved by one repeat of two corrections.
  EXPECT_EQ(recovery.score, 33);
  ASSERT_EQ(recovery.evidence.size(), 2u);
  EXPECT_EQ(recovery.evidence[1].detail, "1 corrections had already been made verbatim that day");
  // The no-break space and the tab fold into a single space like any other, the ends are trimmed
  // and letters are lowered.
  EXPECT_EQ(signals::normalise(" No,\u00a0 USE  the\tcache "), "no, use the cache");
}

TEST(HelmFactors, RubberStampedConsequentialAccept) {
  EventList list;
  // An edit touches the file but does not open it, so none of the three edits makes the later
  // accept an inspected one.
  for (const auto* text : {"refactor src/auth/session.rs", "keep it small", "add tests in tests/auth.rs"}) {
    list.prompt(text).tool("Edit: src/auth/session.rs", {"src/auth/session.rs"});
  }
  // One high-consequence path among the touched files is enough; README beside it does not change
  // that.
  list.decision(AgentDecision::kAccepted, {"README", "src/auth/session.rs"});
  const auto s = walk(list);
  EXPECT_EQ(s.accepts, 1u);
  EXPECT_EQ(s.consequential_accepts, 1u);
  EXPECT_EQ(s.rubber_stamped_accepts, 1u);
  EXPECT_EQ(s.inspected_accepts, 0u);
  const auto day = five_factor_day(s, 100.0);
  ASSERT_TRUE(std::holds_alternative<Scored>(day));
  const auto& scored = std::get<Scored>(day);
  EXPECT_EQ(factor(scored.factors, Factor::kVigilance).score, 0);
  // The cap of 600 holds even against a judge mean of 100.
  EXPECT_TRUE(scored.rubber_stamp_capped);
  EXPECT_LE(scored.score, 600);
  const auto& vig = factor(scored.factors, Factor::kVigilance).evidence;
  ASSERT_EQ(vig.size(), 3u);
  EXPECT_EQ(vig[0].detail, "0 of 1 accepted changes had a touched file opened first");
  EXPECT_EQ(vig[1].detail, "1 accepted changes had no touched file opened before the accept");
  EXPECT_EQ(vig[2].detail, "0 of 1 changes to high-consequence paths were opened first");

  // Read first: inspected, and the accept is a check-in.
  EventList read_first;
  read_first.prompt("look").tool("Read: src/auth/session.rs", {"src/auth/session.rs"}).decision(
      AgentDecision::kAccepted, {"src/auth/session.rs"});
  const auto r = walk(read_first);
  EXPECT_EQ(r.inspected_accepts, 1u);
  EXPECT_EQ(r.inspected_consequential_accepts, 1u);
  EXPECT_EQ(r.rubber_stamped_accepts, 0u);
  EXPECT_EQ(r.check_ins, 2u);
  EXPECT_EQ(r.reads, 1u);

  EventList other;
  // A rejection, a decision without a verdict and an accept without files are all check-ins, but
  // none counts as an accept: that takes kAccepted and a touched file.
  other.decision(AgentDecision::kRejected, {"a.rs"}).decision(std::nullopt).decision(AgentDecision::kAccepted);
  EXPECT_EQ(walk(other).check_ins, 3u);
  EXPECT_EQ(walk(other).accepts, 0u);
}

// The counts bring each factor to 100: 20 actions over 4 check-ins are 5.0 each, inside the
// full-score range, reads are twice the edits, and the one failure is resolved.
FactorSignals all_hundred() {
  FactorSignals s;
  s.prompts = s.steering_prompts = s.check_ins = s.specific_prompts = 4;
  s.agent_actions = 20;
  s.reads = 10;
  s.edits = 5;
  s.failures = s.resolved_failures = 1;
  s.passes = 1;
  return s;
}

TEST(HelmFactors, DayScoreWithAndWithoutJudge) {
  const auto s = all_hundred();
  for (const auto& f : factors::score_factors(s)) EXPECT_EQ(f.score, 100) << json::write(f);
  EXPECT_EQ(task_type::classify(s).task_type, TaskType::kBuilding);
  struct Case {
    std::optional<double> judge;
    std::uint16_t score;
  };
  // Five factors at 100 give 250 + 599 = 849. The judge adds 2.49 points per point of its mean: 50
  // gives 124.5, so 973.5 rounds to 974, and 100 would give 1098, held at 999. A negative mean and
  // NaN add nothing; infinity ends at the same top.
  const std::vector<Case> cases = {{std::nullopt, 849}, {100.0, 999}, {50.0, 974}, {-5.0, 849},
                                   {1e308, 999},        {std::numeric_limits<double>::infinity(), 999},
                                   {std::numeric_limits<double>::quiet_NaN(), 849}};
  for (const auto& c : cases) {
    const auto day = five_factor_day(s, c.judge);
    ASSERT_TRUE(std::holds_alternative<Scored>(day));
    EXPECT_EQ(std::get<Scored>(day).score, c.score) << (c.judge ? *c.judge : -1);
    EXPECT_EQ(std::get<Scored>(day).uncertainty_pts, 40);
    EXPECT_EQ(std::get<Scored>(day).deterministic_only, !c.judge.has_value());
  }
}

TEST(HelmFactors, DelegationRhythm) {
  struct Case {
    std::uint64_t actions;
    std::uint8_t score;
    std::string detail;
  };
  // From 3 to 15 actions per check-in score 100. Below that the score is the ratio over 3: 8 / 4 =
  // 2.0 gives 67. Above, it is 15 over the ratio: 15 / 20 gives 75. The unrounded ratio is used:
  // 1.25 / 3 gives 42, where the printed 1.2 would give 40.
  const std::vector<Case> cases = {
      {8, 67, "2.0 agent actions per check-in across 4 check-ins"},
      {80, 75, "20.0 agent actions per check-in across 4 check-ins"},
      {12, 100, "3.0 agent actions per check-in across 4 check-ins"},
      {60, 100, "15.0 agent actions per check-in across 4 check-ins"},
      {5, 42, "1.2 agent actions per check-in across 4 check-ins"},
  };
  for (const auto& c : cases) {
    FactorSignals s;
    s.check_ins = 4;
    s.agent_actions = c.actions;
    s.longest_unchecked_run = 9;
    const auto d = factor(factors::score_factors(s), Factor::kDelegation);
    EXPECT_EQ(d.score, c.score) << c.actions;
    ASSERT_EQ(d.evidence.size(), 2u);
    EXPECT_EQ(d.evidence[0].detail, c.detail);
    EXPECT_EQ(d.evidence[1], (FactorEvidence{"longest_unchecked_run", 9, "longest run without a check-in: 9 actions"}));
  }
}

TEST(HelmFactors, TextTests) {
  using namespace thresholds;
  // Case, outer spaces and closing punctuation are ignored. A short text is ambiguous unless it
  // names something concrete: "fix src/lib.rs" has two words like "Fix it!" yet is clear enough.
  const std::vector<std::pair<std::string, bool>> ambiguous = {
      {"Fix it!", true},  {"ok", true},   {"do the thing", true}, {"", true}, {"  make it better?! .", true},
      {"fix src/lib.rs", false}, {"please refactor the parser module now", false}, {"see README.md", false},
  };
  for (const auto& [text, want] : ambiguous) EXPECT_EQ(is_ambiguous(text), want) << text;
  EXPECT_TRUE(states_a_constraint("Mustard on the side"));
  EXPECT_TRUE(states_a_constraint("at most two files"));
  EXPECT_TRUE(states_a_constraint("whenever"));  // plain substrings: "never"
  EXPECT_FALSE(states_a_constraint("whatever"));
  EXPECT_TRUE(names_something_concrete("see CRATES/core"));
  EXPECT_FALSE(names_something_concrete("the parser"));
  EXPECT_TRUE(is_edit_summary("  MultiEdit: a.rs"));
  EXPECT_TRUE(is_edit_summary("Write a.rs"));
  EXPECT_FALSE(is_edit_summary("Read: a.rs"));
}

TEST(HelmFactors, UnparseableTimeStopsTheWalk) {
  EventList list;
  list.prompt("fix src/a.rs").command(0).command(1);
  // The error carries the event's id and the raw text, and the walk returns it in place of the
  // signals gathered so far.
  list.events()[1].observed_at = "yesterday";
  const auto got = signals::signals_from_events(list.events());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (SignalError{"e2", "yesterday"}));
  EXPECT_EQ(got.error().message(), "event e2 carries an unparseable observedAt 'yesterday'");
}

TEST(HelmFactors, MergeAddsAndKeepsTheLongestRun) {
  FactorSignals a;
  a.prompts = 2;
  a.longest_unchecked_run = 7;
  // Already at the maximum, so the 1 from b shows that sums stop there and do not wrap to 0. The
  // longest run is the larger of the two, 7, and not their sum.
  a.passes = std::numeric_limits<std::uint64_t>::max();
  FactorSignals b;
  b.prompts = 3;
  b.longest_unchecked_run = 4;
  b.passes = 1;
  FactorSignals::merge(a, b);
  EXPECT_EQ(a.prompts, 5u);
  EXPECT_EQ(a.longest_unchecked_run, 7u);
  EXPECT_EQ(a.passes, std::numeric_limits<std::uint64_t>::max());
}

TEST(HelmFactors, ShareableDirections) {
  using O = std::optional<std::uint16_t>;
  using H = ShareableHelm;
  // A score is compared with the last score before it, and the step must exceed 25: 726 - 700 = 26
  // rises, 701 - 726 = -25 is steady. A day without a score is passed over as a reference, so 674
  // is measured against 700.
  const std::vector<O> rising = {700, 726, 701};
  EXPECT_EQ(shareable_directions(rising), (std::vector<H>{H::kUnknown, H::kRising, H::kSteady}));
  const std::vector<O> falling = {700, std::nullopt, 674};
  EXPECT_EQ(shareable_directions(falling), (std::vector<H>{H::kUnknown, H::kUnknown, H::kFalling}));
  EXPECT_EQ(json::write(Shareable{H::kRising}), R"({"direction":"rising"})");
}

}  // namespace
}  // namespace dadid::daemon::helm_factors
