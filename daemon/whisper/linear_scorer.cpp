/*
 * Turns a trained artifact into a scorer: load takes its id, weights, bias and operating
 * threshold, and features folds the relevance features of the text and the first hit into one
 * probability.
 */
#include "daemon/whisper/linear_scorer.hpp"

#include <cmath>

#include "daemon/whisper/artifact.hpp"

namespace dadid::daemon::whisper {

namespace {

// Never overflows: exp is only taken of a non-positive number.
double logistic(double z) {
  if (z < 0) {
    const double e = std::exp(z);
    return e / (e + 1.0);
  }
  return 1.0 / (std::exp(-z) + 1.0);
}

}  // namespace

Result<LinearScorer> LinearScorer::load(const std::filesystem::path& path) {
  auto artifact = ScorerArtifact::load(path);
  if (!artifact) return fail(artifact.error());
  // Taking indexes 0 to 2 relies on ScorerArtifact::load having refused any other count of
  // weights.
  return LinearScorer(artifact->scorer_id, {artifact->weights[0], artifact->weights[1], artifact->weights[2]},
                      artifact->bias, artifact->calibration.operating_threshold);
}

FeatureVector LinearScorer::features(std::string_view text, std::span<const protocol::MemoryHit> hits) const {
  if (hits.empty()) return {0.0, 0.0, 0.0};
  const FeatureVector g = relevance_features(text, hits.front().content);
  double z = weights_[0] * g[0] + weights_[1] * g[1];
  z += weights_[2] * g[2];
  z += bias_;
  // A weighted sum equal to the operating threshold leaves z = 0, so p is 0.5.
  z -= operating_threshold_;
  return {logistic(z), 0.0, 1.0};
}

}  // namespace dadid::daemon::whisper
