/*
 * Runs one observation from memory search to shown whispers and renders the result as JSON. The
 * hits feed both the candidates and the single feature triple; gate_with_threshold then weighs
 * that triple against a candidate's threshold and keeps the candidate only if the gate shows it.
 * The first error ends the run and carries the step it came from. shown_answer wraps the surviving
 * pairs.
 */
#include "daemon/whisper/prior_solution.hpp"

#include "daemon/whisper/candidate.hpp"
#include "daemon/whisper/gate.hpp"
#include "daemon/whisper/threshold.hpp"

namespace dadid::daemon::whisper {

Result<std::optional<ShownWhisper>> gate_with_threshold(const store::LedgerPool& pool, std::string_view user,
                                                        protocol::WhisperCandidate candidate,
                                                        const FeatureVector& features) {
  DADID_ASSIGN_OR_RETURN(const double threshold, ThresholdStore(pool).get(user, candidate.signal_class));
  auto decision = whisper_gate(candidate.id, features, threshold);
  if (!decision.show) return std::optional<ShownWhisper>{};
  // The candidate is moved only now, after its class and id have been read above.
  return std::optional<ShownWhisper>(ShownWhisper{std::move(candidate), std::move(decision)});
}

std::expected<std::vector<ShownWhisper>, ObserveError> prior_solution_whispers(
    const memory::MemoryProvider& memory, const RelevanceScorer& scorer, const store::LedgerPool& pool,
    std::string_view context, std::string_view query, std::string_view user) {
  auto hits = memory.search(query, {}, kPriorSolutionHits);
  if (!hits) return std::unexpected(ObserveError{ObserveStep::kSearch, std::move(hits).error()});
  auto candidates = generate_candidates(context, *hits);
  // One triple for the whole observation: every candidate is weighed against
  // the same context and hit list.
  const FeatureVector features = scorer.features(context, *hits);
  std::vector<ShownWhisper> shown;
  // With no candidates the loop never runs, so no threshold is read and the result is an empty
  // list.
  for (auto& candidate : candidates) {
    auto gated = gate_with_threshold(pool, user, std::move(candidate), features);
    // Pairs already gathered are dropped with the error, so callers never get a partial list.
    if (!gated) return std::unexpected(ObserveError{ObserveStep::kThreshold, std::move(gated).error()});
    if (*gated) shown.push_back(std::move(**gated));
  }
  return shown;
}

nlohmann::json shown_entry(const ShownWhisper& shown) {
  nlohmann::json entry = nlohmann::json::object();
  entry["candidate"] = protocol::to_value(shown.candidate);
  entry["decision"] = protocol::to_value(shown.decision);
  return entry;
}

nlohmann::json shown_answer(std::span<const ShownWhisper> shown) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : shown) list.push_back(shown_entry(s));
  nlohmann::json answer = nlohmann::json::object();
  answer["shown"] = std::move(list);
  return answer;
}

}  // namespace dadid::daemon::whisper
