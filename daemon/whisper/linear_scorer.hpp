#pragma once

// A logistic scorer over the three relevance features, with weights from a
// trained artifact.

#include <array>
#include <filesystem>
#include <string>

#include "daemon/base/error.hpp"
#include "daemon/whisper/scorer.hpp"

namespace dadid::daemon::whisper {

class LinearScorer final : public RelevanceScorer {
 public:
  LinearScorer(std::string scorer_id, std::array<double, 3> weights, double bias, double operating_threshold)
      : scorer_id_(std::move(scorer_id)), weights_(weights), bias_(bias), operating_threshold_(operating_threshold) {}

  // Fails as the artifact's loading does.
  static Result<LinearScorer> load(const std::filesystem::path& path);

  // (p, 0, 1) where p is the logistic of the weighted relevance features of
  // the text and the first hit, plus bias, minus the operating threshold.
  FeatureVector features(std::string_view text, std::span<const protocol::MemoryHit> hits) const override;

  const std::string& scorer_id() const { return scorer_id_; }

 private:
  std::string scorer_id_;
  std::array<double, 3> weights_;
  double bias_;
  double operating_threshold_;
};

}  // namespace dadid::daemon::whisper
