#pragma once

// Relevance scorers: turn the current context and the retrieved memory into
// a feature vector that the whisper gate folds into one score. Scorers are
// immutable and shared by all callers for the life of the process.

#include <span>
#include <string_view>

#include "dadid_protocol/memory.hpp"
#include "daemon/whisper/features.hpp"

namespace dadid::daemon::whisper {

class RelevanceScorer {
 public:
  virtual ~RelevanceScorer() = default;
  // Only the first (best) hit counts; no hits give (0, 0, 0).
  virtual FeatureVector features(std::string_view text, std::span<const protocol::MemoryHit> hits) const = 0;
};

// Needs no model: (Jaccard of text and first hit, 0, 1).
class HeuristicScorer final : public RelevanceScorer {
 public:
  FeatureVector features(std::string_view text, std::span<const protocol::MemoryHit> hits) const override;
};

}  // namespace dadid::daemon::whisper
