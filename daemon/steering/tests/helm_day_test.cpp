// The helm day score: prompt classes, the worked examples, the band bounds
// and the float steps at their edges.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/steering/helm_day.hpp"

namespace dadid::daemon::helm_day {
namespace {

// One leading filler word is skipped if a space comes before the phrase: "OK, proceed" matches,
// "Yes,proceed" and "ok ok do it" do not. The result is the matched phrase in lower case, not the
// whole prompt.
TEST(HelmDay, HandoffOpenerEdges) {
  EXPECT_EQ(handoff_opener("OK, proceed"), "proceed");
  EXPECT_EQ(handoff_opener("Yes,proceed"), std::nullopt);
  EXPECT_EQ(handoff_opener("  Proceed.  "), "proceed");
  EXPECT_EQ(handoff_opener("ok do it"), "do it");
  EXPECT_EQ(handoff_opener("ok ok do it"), std::nullopt);
  EXPECT_EQ(handoff_opener("I agree with everything you said"), "i agree with everything");
  EXPECT_EQ(handoff_opener("I agree"), std::nullopt);
}

TEST(HelmDay, ClassifyTurn) {
  // Handoff wins over verification: "proceed and verify the build" holds both and comes out as a
  // handoff. A path or link makes a reference, and a text that fits no class gives nullopt.
  const std::vector<std::pair<std::string, std::optional<TurnClass>>> cases = {
      {"proceed and verify the build", TurnClass::kHandoff},
      {"please check that the tests pass", TurnClass::kVerification},
      {"VALIDATE the schema", TurnClass::kVerification},
      {"see docs/plan.md", TurnClass::kReference},
      {"fix src/lib.rs", TurnClass::kReference},
      {"read https://example.com", TurnClass::kReference},
      {"thanks", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(classify_turn(text), want) << text;
}

// The default DayScore lets the test go on after the failed check, where std::get would throw.
DayScore scored(DayTurns counts, std::optional<double> judge) {
  auto got = day_score_with_judge(counts, judge);
  EXPECT_TRUE(std::holds_alternative<DayScore>(got));
  return std::holds_alternative<DayScore>(got) ? std::get<DayScore>(got) : DayScore{};
}

TEST(HelmDay, WorkedExamples) {
  struct Case {
    DayTurns counts;
    std::optional<double> judge;
    std::vector<Reason> reasons;
    std::uint16_t score;
    Band band;
    bool deterministic_only;
  };
  // DayTurns holds the turns, then the handoffs. The score starts at 750. Handoffs cost their
  // share of the turns times 2997, rounded: 1 of 10 is 299.7, so 300. A judge mean, held within 0
  // to 100 and with NaN as 0, adds up to 249: 80 gives 199.2, so 199. The result is held at 250 or
  // more: 5 turns with 1 handoff give 750 - 599 = 151, raised to 250. A reason whose points round
  // to 0 is left out, and the larger magnitude comes first.
  const std::vector<Case> cases = {
      {{10, 1}, std::nullopt, {{"handoff", 1, -300}}, 450, Band::kOrange, true},
      {{20, 0}, 80.0, {{"judge", 0, 199}}, 949, Band::kGreen, false},
      {{5, 1}, std::nullopt, {{"handoff", 1, -599}}, 250, Band::kRed, true},
      {{20, 1}, std::nullopt, {{"handoff", 1, -150}}, 600, Band::kYellow, true},
      {{9, 3}, std::nullopt, {{"handoff", 3, -999}}, 250, Band::kRed, true},
      {{5, 5}, std::nullopt, {{"handoff", 5, -2997}}, 250, Band::kRed, true},
      {{20, 0}, std::nullopt, {}, 750, Band::kGreen, true},
      {{20, 0}, 100.0, {{"judge", 0, 249}}, 999, Band::kGreen, false},
      {{20, 0}, 1e300, {{"judge", 0, 249}}, 999, Band::kGreen, false},
      {{20, 0}, -10.0, {}, 750, Band::kGreen, false},
      {{20, 0}, 0.1, {}, 750, Band::kGreen, false},
      {{20, 0}, std::numeric_limits<double>::quiet_NaN(), {}, 750, Band::kGreen, false},
      {{20, 1}, 80.0, {{"judge", 0, 199}, {"handoff", 1, -150}}, 799, Band::kGreen, false},
      // Equal magnitudes: "handoff" before "judge" by kind.
      {{20, 1}, 150.0 / 249.0 * 100.0, {{"handoff", 1, -150}, {"judge", 0, 150}}, 750, Band::kGreen, false},
      // More handoffs than turns: the penalty saturates, the score holds.
      {{5, std::numeric_limits<std::uint64_t>::max()}, 50.0,
       {{"handoff", std::numeric_limits<std::uint64_t>::max(), -std::numeric_limits<std::int32_t>::max()},
        {"judge", 0, 125}},
       250, Band::kRed, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto got = scored(c.counts, c.judge);
    EXPECT_EQ(got.reasons, c.reasons) << i;
    EXPECT_EQ(got.score, c.score) << i;
    EXPECT_EQ(got.band, c.band) << i;
    // This turns on whether a judge mean was given, not on its points: NaN and -10 add nothing yet
    // clear the flag.
    EXPECT_EQ(got.deterministic_only, c.deterministic_only) << i;
  }
}

TEST(HelmDay, TooFewTurns) {
  // Five turns are the least for a score; a judge mean of 100 does not make up for the missing
  // one.
  const auto four = day_score_with_judge({4, 0}, 100.0);
  ASSERT_TRUE(std::holds_alternative<InsufficientTurns>(four));
  EXPECT_EQ(std::get<InsufficientTurns>(four).turns, 4u);
  EXPECT_TRUE(std::holds_alternative<InsufficientTurns>(day_score_with_judge({0, 3}, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<DayScore>(day_score_with_judge({5, 0}, std::nullopt)));
}

TEST(HelmDay, BandBounds) {
  // Lower bounds are inclusive: 350, 500, 650 and 750 each open the next band. 249 lies below the
  // score's floor but is still red.
  const std::vector<std::pair<std::int64_t, Band>> cases = {
      {249, Band::kRed},    {349, Band::kRed},          {350, Band::kOrange},     {499, Band::kOrange},
      {500, Band::kYellow}, {649, Band::kYellow},       {650, Band::kLightGreen}, {749, Band::kLightGreen},
      {750, Band::kGreen},  {999, Band::kGreen},
  };
  for (const auto& [score, band] : cases) EXPECT_EQ(band_of(score), band) << score;
}

TEST(HelmDay, Json) {
  const auto got = scored({20, 1}, 80.0);
  EXPECT_EQ(json::write(got.reasons), R"([{"kind":"judge","count":0,"points":199},{"kind":"handoff","count":1,"points":-150}])");
  EXPECT_EQ(json::write(got),
            R"({"reasons":[{"kind":"judge","count":0,"points":199},{"kind":"handoff","count":1,"points":-150}],)"
            R"("score":799,"deterministicOnly":false,"band":"green"})");
  // Band names are written in snake case, unlike the camel case of the keys.
  EXPECT_EQ(json::write(Band::kLightGreen), R"("light_green")");
}

}  // namespace
}  // namespace dadid::daemon::helm_day
