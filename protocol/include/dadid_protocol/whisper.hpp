#pragma once

#include "dadid_json/record.hpp"

#include <string>
#include <vector>

namespace dadid::protocol {

// The kind of signal a whisper carries.
enum class SignalClass { kConventionDrift, kPriorSolution, kConventionGuidance };
constexpr auto json_enum(SignalClass) {
  return json::enum_spec("SignalClass", "convention_drift", "prior_solution", "convention_guidance");
}

// One hint that could be shown. Only ever turned into a generic value.
struct WhisperCandidate {
  std::string id;
  SignalClass signal_class = SignalClass::kPriorSolution;
  std::string one_line;
  std::string depth_content;
  std::vector<std::string> memory_ids;
  std::vector<std::string> evidence_refs;  // plain strings, not evidence objects
  std::string context_summary;

  friend bool operator==(const WhisperCandidate&, const WhisperCandidate&) = default;
};
DADID_JSON_RECORD(WhisperCandidate);

// The whisper gate's verdict on one candidate.
struct WhisperDecision {
  std::string candidate_id;
  bool show = false;
  double score = 0.0;
  double threshold = 0.0;
  std::string reason;
  bool suppressed_for_training = false;

  friend bool operator==(const WhisperDecision&, const WhisperDecision&) = default;
};
DADID_JSON_RECORD(WhisperDecision);

nlohmann::json to_value(const WhisperCandidate& candidate);
nlohmann::json to_value(const WhisperDecision& decision);
nlohmann::json to_value(SignalClass signal_class);

}  // namespace dadid::protocol
