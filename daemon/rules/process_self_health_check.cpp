/*
 * Gives a low-confidence nudge when an event's metadata reports several unreviewed stage advances.
 * Both the event test and the evaluation require the opt-in flag to be present and true, so a
 * missing flag means off. Memory plays no part: there are no query seeds and the hits are ignored.
 */
#include "daemon/rules/process_self_health_check.hpp"

namespace dadid::daemon::rules {

bool ProcessSelfHealthCheckRule::matches_event(const protocol::DadidEvent& event) const {
  const bool* enabled = metadata_bool(event, "health_check_enabled");
  return event.kind == protocol::DadidEventKind::kManual && enabled != nullptr && *enabled;
}

std::vector<std::string> ProcessSelfHealthCheckRule::query_seeds(const protocol::DadidEvent&) const { return {}; }

std::optional<protocol::GuidanceCandidate> ProcessSelfHealthCheckRule::evaluate(const protocol::DadidEvent& event,
                                                                                Hits) const {
  const bool* enabled = metadata_bool(event, "health_check_enabled");
  if (enabled == nullptr || !*enabled) return std::nullopt;
  const std::int64_t* advances = metadata_int(event, "unreviewed_advances");
  // Three advances are the first to trigger: 2 returns nothing, 3 goes on. A missing count is
  // treated like a low one, not as an error.
  if (advances == nullptr || *advances <= 2) return std::nullopt;
  CandidateFields f;
  f.rule_id = kId;
  f.category = kCategory;
  f.title = "You've advanced several stages without a recorded review";
  f.reason =
      "This is a local, opt-in self-check: recent stage advances were made via auto/Go without a recorded review.";
  f.suggestion =
      "Consider a quick review pass before the next advance — this signal stays on your machine and is never shared.";
  f.action = "self_health_check";
  f.confidence = protocol::Confidence::kLow;
  return build_candidate(f);
}

}  // namespace dadid::daemon::rules
