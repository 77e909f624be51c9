/*
 * Answers an observation request and, as a separate stage, checks for drift towards rejected rule
 * candidates. observe runs observe_prior_solutions on the decoded body and either writes the shown
 * pairs as JSON or puts the failed step before the error text. drift_whisper does not run within
 * observe; it searches the rejected candidates and sends a match through the same threshold gate.
 */
#include "daemon/whisper/observe.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/store/rule_candidate_store.hpp"

namespace dadid::daemon::whisper {

namespace {

constexpr auto kObserveWhisperRequest = json::record<ObserveWhisperRequest>(
    "ObserveWhisperRequest", json::required("context", &ObserveWhisperRequest::context),
    json::required("query", &ObserveWhisperRequest::query),
    json::optional("user_id", &ObserveWhisperRequest::user_id));

}  // namespace

DADID_JSON_RECORD_IMPL(ObserveWhisperRequest, kObserveWhisperRequest)

std::shared_ptr<const RelevanceScorer> scorer_or_heuristic(std::shared_ptr<const RelevanceScorer> scorer) {
  // Never returns null, which matters because observe_prior_solutions dereferences deps.scorer.
  if (scorer) return scorer;
  return std::make_shared<const HeuristicScorer>();
}

std::expected<std::vector<ShownWhisper>, ObserveError> observe_prior_solutions(const ObserveDeps& deps,
                                                                                const ObserveWhisperRequest& request) {
  // "" is a user of its own; only a missing user is the local one.
  const std::string user = request.user_id.value_or("local");
  return prior_solution_whispers(*deps.memory, *deps.scorer, deps.ledger, request.context, request.query, user);
}

RejectedDecision rejected_decision(const protocol::RuleCandidate& candidate) {
  return {candidate.id, candidate.proposed.title + ": " + candidate.proposed.description};
}

Result<std::optional<ShownWhisper>> drift_whisper(const store::LedgerPool& ledger, std::string_view observed,
                                                  std::string_view user) {
  DADID_ASSIGN_OR_RETURN(auto rejected_candidates,
                         store::RuleCandidateStore(ledger).list(protocol::RuleCandidateStatus::kRejected));
  std::vector<RejectedDecision> rejected;
  for (const auto& candidate : rejected_candidates) {
    // Tested before the push, so the list never exceeds 200 entries, taken in the order the store
    // lists them.
    if (rejected.size() == kMaxRejectedDecisions) break;
    rejected.push_back(rejected_decision(candidate));
  }
  auto drift = detect_convention_drift(observed, rejected);
  if (!drift) return std::optional<ShownWhisper>{};
  // The fixed triple weighs 0.6·1 + 0.3·0.5 = 0.75, so a user with a threshold of 0.8 sees no
  // warning.
  return gate_with_threshold(ledger, user, std::move(*drift), kDriftFeatures);
}

Result<WrittenJson> observe(const ObserveDeps& deps, const net::server::Request&, ObserveWhisperRequest& body) {
  auto shown = observe_prior_solutions(deps, body);
  if (!shown) {
    // Any step but kSearch is worded as the threshold lookup, so a new ObserveStep needs its own
    // text here.
    const auto step = shown.error().step == ObserveStep::kSearch ? "memory search: " : "threshold lookup: ";
    const auto& error = shown.error().error;
    return fail(DaemonError(error.kind(), step + error.display()));
  }
  return WrittenJson{json::write_value(shown_answer(*shown))};
}

}  // namespace dadid::daemon::whisper
