// The calibration window and the agreement counts.

#include <gtest/gtest.h>

#include "daemon/steering/calibration_report.hpp"

namespace dadid::daemon::calibration_report {
namespace {

using helm_day::Band;

// The days are out of date order and have gaps, so a window counted in recorded days differs from
// one counted in calendar days.
DayCounts four_days() {
  return {{"2026-01-10", {4, 0}}, {"2026-01-01", {1, 0}}, {"2026-01-09", {3, 1}}, {"2026-01-05", {2, 2}}};
}

TEST(CalibrationReport, Windows) {
  struct Case {
    std::optional<std::uint32_t> window;
    std::vector<std::string> days;
    std::optional<std::string> from;
    std::optional<std::string> to;
  };
  // The window counts recorded days back from the latest one: 3 keeps 01-05, 01-09 and 01-10,
  // though 01-05 lies five calendar days before the end. No window, or one at least as large as
  // the record, keeps all four; 0 keeps none and leaves from and to unset.
  const std::vector<Case> cases = {
      {std::nullopt, {"2026-01-01", "2026-01-05", "2026-01-09", "2026-01-10"}, "2026-01-01", "2026-01-10"},
      {3, {"2026-01-05", "2026-01-09", "2026-01-10"}, "2026-01-05", "2026-01-10"},
      {7, {"2026-01-01", "2026-01-05", "2026-01-09", "2026-01-10"}, "2026-01-01", "2026-01-10"},
      {4, {"2026-01-01", "2026-01-05", "2026-01-09", "2026-01-10"}, "2026-01-01", "2026-01-10"},
      {1, {"2026-01-10"}, "2026-01-10", "2026-01-10"},
      {0, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = apply_days_window(four_days(), c.window);
    std::vector<std::string> days;
    for (const auto& [day, prompts] : got.days) days.push_back(day);
    // 99 only labels a failure in the case without a window.
    EXPECT_EQ(days, c.days) << c.window.value_or(99);
    EXPECT_EQ(got.from, c.from);
    EXPECT_EQ(got.to, c.to);
  }
  EXPECT_EQ(apply_days_window(four_days(), 3).days.at("2026-01-09"), (helm_day::DayTurns{3, 1}));
  const auto empty = apply_days_window({}, std::nullopt);
  EXPECT_TRUE(empty.days.empty());
  EXPECT_FALSE(empty.from);
}

TEST(CalibrationReport, Agreement) {
  // 2026-01-05 is scored twice, orange then green. Taking the later entry would put "meh" against
  // green and lower the agreed count from 3 to 2.
  const std::vector<ScoredDay> scored = {
      {"2026-01-01", Band::kYellow}, {"2026-01-02", Band::kRed},   {"2026-01-03", Band::kLightGreen},
      {"2026-01-04", Band::kGreen},  {"2026-01-05", Band::kOrange}, {"2026-01-05", Band::kGreen},
  };
  const auto label = [](std::string day, std::string text) { return store::DayLabel{day, text, std::nullopt, ""}; };
  const std::vector<store::DayLabel> labels = {
      label("2026-01-01", "good"),  // yellow: compared, not agreed
      label("2026-01-02", "bad"),   // red: agreed
      label("2026-01-03", "good"),  // agreed
      label("2026-01-04", "Good"),  // not exactly "good": a low label against green
      label("2026-01-05", "meh"),   // the first scored 2026-01-05 is orange: agreed
      label("2026-01-06", "good"),  // not scored (too few turns): passed over
  };
  // Five of the six labels find a scored day, and 01-02, 01-03 and 01-05 agree. With either list
  // empty nothing is compared, so both counts stay at 0.
  EXPECT_EQ(agreement_of(scored, labels), (Agreement{5, 3}));
  EXPECT_EQ(agreement_of({}, labels), (Agreement{0, 0}));
  EXPECT_EQ(agreement_of(scored, {}), (Agreement{0, 0}));
}

}  // namespace
}  // namespace dadid::daemon::calibration_report
