// The helm day body and the shareable directions along a list of days.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/steering/helm_day_body.hpp"

namespace dadid::daemon::helm_day_body {
namespace {

// nlohmann::json keeps object keys sorted, so the result is alphabetical however the body was
// filled.
std::vector<std::string> keys_of(const nlohmann::json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(HelmDayBody, ShareableDirectionAgainstTheLastScoredDay) {
  struct Case {
    std::vector<std::optional<int>> scores;
    std::vector<std::string> want;
  };
  // A move must exceed 25 points to count: from 600, 626 rises and 625 is steady, 574 falls and
  // 575 is steady. The first score has nothing to be compared with and stays unknown.
  const std::vector<Case> cases = {
      {{600, 626}, {"unknown", "rising"}},
      {{600, 625}, {"unknown", "steady"}},
      {{600, 574}, {"unknown", "falling"}},
      {{600, 575}, {"unknown", "steady"}},
      // An unscored day between keeps the comparison with the last score.
      {{600, std::nullopt, 574}, {"unknown", "unknown", "falling"}},
      {{std::nullopt, 600, std::nullopt, 626}, {"unknown", "unknown", "unknown", "rising"}},
      // Not a score: negative, too wide, not an integer.
      {{600, -1, 70000, 626}, {"unknown", "unknown", "unknown", "rising"}},
  };
  for (const auto& c : cases) {
    std::vector<nlohmann::json> days;
    for (const auto& s : c.scores) {
      nlohmann::json d = nlohmann::json::object();
      if (s) d["score"] = *s;
      days.push_back(d);
    }
    attach_shareable_directions(days);
    std::vector<std::string> got;
    // Comparing the whole dumped object also shows that direction is its only key, so no number
    // goes out with it.
    for (const auto& d : days) got.push_back(d["shareable"].dump());
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(R"({"direction":")" + w + "\"}");
    EXPECT_EQ(got, want) << c.scores.size();
  }
  // "700" as text is not a score and does not become the reference: the last day is compared with
  // 600 and rises, where against 700 it would be steady.
  std::vector<nlohmann::json> text_score = {nlohmann::json{{"score", 600}}, nlohmann::json{{"score", "700"}},
                                            nlohmann::json{{"score", 700}}};
  attach_shareable_directions(text_score);
  EXPECT_EQ(text_score[1]["shareable"]["direction"], "unknown");
  EXPECT_EQ(text_score[2]["shareable"]["direction"], "rising");
}

TEST(HelmDayBody, FiveAuthoredTurnsWithoutSignalsLackFactors) {
  OriginMix mix;
  for (int i = 0; i < 5; ++i) mix.add(protocol::Authorship::kHuman);
  mix.add(protocol::Authorship::kUnknown);
  // Of these five prompts just "proceed" is a handoff, which gives the handoff reason its count of
  // 1.
  const std::vector<std::string> prompts = {"a", "b", "c", "d", "proceed"};
  // The signals are all at their defaults, so no factor is observed although five authored turns
  // are there, and a score needs two.
  const auto b = body("2026-03-01", prompts, helm_factors::FactorSignals{}, std::nullopt, mix);
  // There is no score key, so attach_shareable_directions would take such a day as unscored.
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"authoredTurns", "capturedTurns", "date", "deterministicOnly",
                                                  "deterministicScore", "factors", "neededFactors", "observedFactors",
                                                  "reasons", "scriptedTurns", "status", "unattributedRatePct",
                                                  "unattributedTurns"}));
  EXPECT_EQ(b["status"], "notEnoughEvidence");
  EXPECT_EQ(b["observedFactors"], 0);
  EXPECT_EQ(b["neededFactors"], 2);
  EXPECT_EQ(b["unattributedRatePct"], 17);  // 1 of 6, rounded up
  EXPECT_EQ(b["reasons"][0]["kind"], "handoff");
  EXPECT_EQ(b["reasons"][0]["count"], 1);

  // A judge mean makes the day more than deterministic.
  const auto judged = body("2026-03-01", prompts, helm_factors::FactorSignals{}, 80.0, mix);
  EXPECT_EQ(judged["deterministicOnly"], false);
}

}  // namespace
}  // namespace dadid::daemon::helm_day_body
