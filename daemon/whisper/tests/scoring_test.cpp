/*
 * Follows a score from tokens to verdict: token sets and Jaccard first, then the relevance
 * features, the two scorers and the gate. The linear scorer's output is also fed to whisper_gate,
 * so a change to the gate's weights can break a scorer test too. The gate's own test passes plain
 * triples, NaN included, with no scorer involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/whisper/features.hpp"
#include "daemon/whisper/gate.hpp"
#include "daemon/whisper/linear_scorer.hpp"
#include "daemon/whisper/scorer.hpp"
#include "daemon/whisper/text.hpp"

namespace dadid::daemon::whisper {
namespace {

protocol::MemoryHit hit(std::string content) {
  protocol::MemoryHit h;
  h.content = std::move(content);
  return h;
}

TEST(WhisperText, TokenSetsAndJaccard) {
  EXPECT_EQ(tokenize("The cache, the CACHE!"), (std::set<std::string>{"cache", "the"}));
  // The shared tokens are "the" and "cache", out of five distinct ones: 2/5. "fix" and "fixed"
  // count as different words.
  EXPECT_DOUBLE_EQ(jaccard("Fix the cache", "the cache is fixed"), 0.4);
  EXPECT_EQ(jaccard("", "anything"), 0.0);
  EXPECT_EQ(jaccard("--", "--"), 0.0);
  EXPECT_EQ(jaccard("Same words", "same WORDS"), 1.0);
}

TEST(WhisperFeatures, RelevanceFeatures) {
  // All 3 text tokens are among the 6 of the memory: 3/6, 3/3, 3/6.
  const auto f = relevance_features("alpha beta gamma", "alpha beta gamma delta epsilon zeta");
  EXPECT_EQ(f, (FeatureVector{0.5, 1.0, 0.5}));
  // c and d are shared; with unequal sides the three denominators differ, which catches swapped
  // slots.
  const auto g = relevance_features("a b c d", "c d e");
  EXPECT_DOUBLE_EQ(g[0], 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(g[1], 2.0 / 4.0);
  EXPECT_DOUBLE_EQ(g[2], 2.0 / 3.0);
  EXPECT_EQ(relevance_features("", "a"), (FeatureVector{0, 0, 0}));
  EXPECT_EQ(relevance_features("a", "..."), (FeatureVector{0, 0, 0}));
}

TEST(WhisperScorers, HeuristicUsesOnlyTheFirstHit) {
  const HeuristicScorer scorer;
  // The second hit has the same tokens as the text and would score 1, so 0.4 proves it is ignored.
  const std::vector<protocol::MemoryHit> hits = {hit("the cache is fixed"), hit("Fix the cache")};
  const auto f = scorer.features("Fix the cache", hits);
  EXPECT_DOUBLE_EQ(f[0], 0.4);
  EXPECT_EQ(f[1], 0.0);
  EXPECT_EQ(f[2], 1.0);
  EXPECT_EQ(scorer.features("Fix the cache", {}), (FeatureVector{0, 0, 0}));
}

TEST(WhisperScorers, LinearIsALogisticOfTheWeightedFeatures) {
  const std::vector<protocol::MemoryHit> hits = {hit("alpha beta gamma delta epsilon zeta")};
  // All weights zero leave z = 0 and p = 0.5, which the gate turns into 0.3 + 0.1 = 0.4.
  const LinearScorer zero("z", {0, 0, 0}, 0, 0);
  const auto f = zero.features("alpha beta gamma", hits);
  EXPECT_EQ(f, (FeatureVector{0.5, 0.0, 1.0}));
  EXPECT_DOUBLE_EQ(whisper_gate("c", f, 0.6).score, 0.4);

  // z = 2·0.5 + 1·1.0 + 4·0.5 + 0.5 − 1.5 = 3
  const LinearScorer weighted("w", {2, 1, 4}, 0.5, 1.5);
  EXPECT_DOUBLE_EQ(weighted.features("alpha beta gamma", hits)[0], 1.0 / (std::exp(-3.0) + 1.0));

  // Far out on either side the logistic saturates without overflow.
  const LinearScorer high("h", {0, 0, 0}, 1000, 0);
  const LinearScorer low("l", {0, 0, 0}, -1000, 0);
  EXPECT_EQ(high.features("alpha", hits)[0], 1.0);
  EXPECT_EQ(low.features("alpha", hits)[0], 0.0);
  EXPECT_EQ(weighted.features("alpha", {}), (FeatureVector{0, 0, 0}));
}

TEST(WhisperGate, ThresholdFloorAndNaN) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    FeatureVector f;
    double threshold;
    bool show;
    std::string reason;
    bool kept;
  };
  // Boundaries count as reached: 0.7 meets 0.7, and 1/6 gives 0.1 + 0.1, just the floor. A zero
  // score still shows at threshold 0, because the floor is only consulted after the threshold
  // fails. A NaN score fails both comparisons and ends below the floor; a NaN threshold fails only
  // the first, so 0.7 is kept for training.
  const Case cases[] = {
      {{1.0, 0.0, 1.0}, 0.7, true, "score >= threshold", false},
      {{1.0, 0.0, 1.0}, 0.71, false, "below threshold; kept for training", true},
      {{0.0, 0.0, 0.0}, 0.5, false, "below record floor", false},
      {{0.0, 0.0, 0.0}, 0.0, true, "score >= threshold", false},
      {{0.0, 0.0, 1.0}, 0.6, false, "below record floor", false},
      {{1.0 / 6.0, 0.0, 1.0}, 0.6, false, "below threshold; kept for training", true},
      {{kNaN, 0.0, 0.0}, 0.0, false, "below record floor", false},
      {{1.0, 0.0, 1.0}, kNaN, false, "below threshold; kept for training", true},
  };
  for (const auto& c : cases) {
    const auto d = whisper_gate("cand_1", c.f, c.threshold);
    SCOPED_TRACE(json::write(d));
    EXPECT_EQ(d.candidate_id, "cand_1");
    EXPECT_EQ(d.show, c.show);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.suppressed_for_training, c.kept);
    // NaN is unequal to itself, so that row cannot compare the threshold.
    if (!std::isnan(c.threshold)) {
      EXPECT_EQ(d.threshold, c.threshold);
    }
  }
  EXPECT_DOUBLE_EQ(whisper_gate("c", {1.0, 0.0, 1.0}, 0.7).score, 0.7);
  // The fixed vector of a convention-drift candidate scores 0.75.
  EXPECT_DOUBLE_EQ(whisper_gate("c", {1.0, 0.5, 0.0}, 0.6).score, 0.75);
  // Heuristic consequence: a Jaccard of 5/6 reaches the default threshold.
  EXPECT_TRUE(whisper_gate("c", {5.0 / 6.0, 0.0, 1.0}, 0.6).show);
}

}  // namespace
}  // namespace dadid::daemon::whisper
