/*
 * Turns whisper candidates, decisions and signal classes into JSON values, with a key table for
 * each of the two record types. The macros tie the tables to their types, and the to_value
 * overloads forward to json::to_value, so callers get a nlohmann::json document rather than text.
 */
#include "dadid_protocol/whisper.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kCandidate = json::record<WhisperCandidate>(
    "WhisperCandidate",
    json::required("id", &WhisperCandidate::id),
    json::required("signalClass", &WhisperCandidate::signal_class),
    json::required("oneLine", &WhisperCandidate::one_line),
    json::required("depthContent", &WhisperCandidate::depth_content),
    json::required("memoryIds", &WhisperCandidate::memory_ids),
    json::required("evidenceRefs", &WhisperCandidate::evidence_refs),
    json::required("contextSummary", &WhisperCandidate::context_summary));

// Every key is required, so a decision not to show carries the same keys as one to show, score,
// threshold and reason included.
constexpr auto kDecision = json::record<WhisperDecision>(
    "WhisperDecision",
    json::required("candidateId", &WhisperDecision::candidate_id),
    json::required("show", &WhisperDecision::show),
    json::required("score", &WhisperDecision::score),
    json::required("threshold", &WhisperDecision::threshold),
    json::required("reason", &WhisperDecision::reason),
    json::required("suppressedForTraining", &WhisperDecision::suppressed_for_training));

}  // namespace

DADID_JSON_RECORD_IMPL(WhisperCandidate, kCandidate)
DADID_JSON_RECORD_IMPL(WhisperDecision, kDecision)

nlohmann::json to_value(const WhisperCandidate& candidate) { return json::to_value(candidate); }
nlohmann::json to_value(const WhisperDecision& decision) { return json::to_value(decision); }
nlohmann::json to_value(SignalClass signal_class) { return json::to_value(signal_class); }

}  // namespace dadid::protocol
