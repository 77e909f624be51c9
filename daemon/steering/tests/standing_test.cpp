// The standing summary of helm judgments given newest first: how long the
// current level has held and which level is the best.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "daemon/steering/standing.hpp"

namespace dadid::daemon::standing {
namespace {

TEST(Standing, StreaksAndTies) {
  struct Case {
    std::vector<std::string> levels;  // newest first
    int streak;
    std::string best;
  };
  const std::vector<Case> cases = {
      {{"C", "C", "C"}, 3, "C"},
      {{"B", "B", "A", "C"}, 3, "A"},
      {{"X", "A", "E"}, 3, "A"},   // an unknown level weighs 0: the streak runs through
      {{"D", "E", "D"}, 1, "D"},
      {{"AA", "b", "E"}, 3, "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels.front());
    std::vector<store::JudgmentPoint> points;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      points.push_back({fmt::format("s{}", i), std::nullopt, c.levels[i], fmt::format("t{}", 9 - i)});
    }
    const auto body = summarize(points);
    EXPECT_EQ(body.streak, c.streak);
    EXPECT_EQ(body.best_level, c.best);
  }
  // Among equal best levels the oldest point stands.
  const std::vector<store::JudgmentPoint> ties = {{"new", 1, "A", "t2"}, {"old", 2, "A", "t1"}};
  EXPECT_EQ(summarize(ties).best_level, "A");
}

}  // namespace
}  // namespace dadid::daemon::standing
