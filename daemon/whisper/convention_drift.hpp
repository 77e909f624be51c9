#pragma once

// Convention drift: warns when the current approach resembles one that was
// rejected before.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dadid_protocol/whisper.hpp"

namespace dadid::daemon::whisper {

// One earlier rejected approach.
struct RejectedDecision {
  std::string id;
  std::string text;
};

// Below this many distinct tokens an approach is too short to compare.
inline constexpr std::size_t kMinApproachTokens = 3;
inline constexpr double kDriftSimilarity = 0.18;

// The first rejected decision (in list order) whose token Jaccard with the
// approach reaches 0.18, as a convention-drift candidate.
std::optional<protocol::WhisperCandidate> detect_convention_drift(std::string_view current_approach,
                                                                  std::span<const RejectedDecision> rejected);

}  // namespace dadid::daemon::whisper
