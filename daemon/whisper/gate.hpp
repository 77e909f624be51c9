#pragma once

// The whisper gate: folds a feature vector into one score and compares it
// with the user's threshold for the signal class.

#include <string_view>

#include "dadid_protocol/whisper.hpp"
#include "daemon/whisper/features.hpp"

namespace dadid::daemon::whisper {

// Below the threshold but at least this score, a candidate is kept for training.
inline constexpr double kRecordFloor = 0.2;

// score = 0.6·f0 + 0.3·f1 + 0.1·f2. A NaN score or threshold is never shown.
protocol::WhisperDecision whisper_gate(std::string_view candidate_id, const FeatureVector& features, double threshold);

}  // namespace dadid::daemon::whisper
