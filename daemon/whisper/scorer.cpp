/*
 * Scores the first hit by token overlap with the text; with the fixed third slot, the gate yields
 * 0.6·Jaccard + 0.1.
 */
#include "daemon/whisper/scorer.hpp"

#include "daemon/whisper/text.hpp"

namespace dadid::daemon::whisper {

FeatureVector HeuristicScorer::features(std::string_view text, std::span<const protocol::MemoryHit> hits) const {
  if (hits.empty()) return {0.0, 0.0, 0.0};
  return {jaccard(text, hits.front().content), 0.0, 1.0};
}

}  // namespace dadid::daemon::whisper
