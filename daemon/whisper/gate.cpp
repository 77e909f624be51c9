#include "daemon/whisper/gate.hpp"

namespace dadid::daemon::whisper {

protocol::WhisperDecision whisper_gate(std::string_view candidate_id, const FeatureVector& f, double threshold) {
  double score = 0.6 * f[0] + 0.3 * f[1];
  score += 0.1 * f[2];
  protocol::WhisperDecision d;
  d.candidate_id = candidate_id;
  d.score = score;
  d.threshold = threshold;
  // Every comparison with NaN is false, which gives the stated NaN results.
  if (threshold <= score) {
    d.show = true;
    d.reason = "score >= threshold";
  } else if (score >= kRecordFloor) {
    d.reason = "below threshold; kept for training";
    d.suppressed_for_training = true;
  } else {
    d.reason = "below record floor";
  }
  return d;
}

}  // namespace dadid::daemon::whisper
