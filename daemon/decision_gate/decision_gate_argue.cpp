/*
 * Turns a developer's sentence into a merged decision and closes the gate it answers. The checks
 * come first and write nothing: the trimmed sentence must not be empty, a gate row must exist, and
 * the built record must keep within its caps. Then the decision is inserted and after it the gate
 * is marked, so a gate marked here has its decision stored.
 */
#include "daemon/decision_gate/decision_gate_argue.hpp"

#include <utility>
#include <vector>

#include "dadid_capture/extract.hpp"
#include "dadid_capture/ids.hpp"
#include "dadid_protocol/slug.hpp"
#include "daemon/base/text.hpp"

namespace dadid::daemon::decision_gate {

namespace {

constexpr std::size_t kSlugChars = 48;
constexpr std::string_view kClaim = "Decision-argument gate cleared: developer recorded their argument";

// The value of a store step, or its failure worded with the step's prefix.
template <class T>
Result<T> store_step(Result<T> r, std::string_view step) {
  // Whatever kind the store gave, the caller sees Database, so a store's NotFound cannot be
  // mistaken for a gate that never fired.
  if (!r) return fail(DaemonError::database(std::string(step) + r.error().display()));
  return r;
}

}  // namespace

protocol::Decision build_decision(std::string_view argument, std::string_view session_id, std::string_view local_day,
                                  std::string_view actor, std::string_view created_at) {
  protocol::Decision d;
  // The hash covers the whole sentence, which tells apart two sentences that share a slug.
  // `created_at` stays out of the id, or a repeat later in the day would insert a second decision.
  d.id = "dec_argue_" + std::string(local_day) + "_" + protocol::slug(argument, kSlugChars) + "_" +
         capture::content_hash12({argument, session_id, local_day, actor});
  d.claim = std::string(kClaim);
  d.reasoning = std::string(argument);
  d.kind = protocol::DecisionKind::kOther;
  d.entities = {protocol::DecisionEntity{protocol::EntityKind::kPerson, std::string(actor)}};
  d.confidence = protocol::Confidence::kHigh;
  d.status = protocol::DecisionStatus::kMerged;
  d.scope = protocol::MemoryScope::kWorkspace;
  d.session_id = std::string(session_id);
  d.created_at = std::string(created_at);
  return d;
}

Result<protocol::Decision> clear_gate(const store::GateSuppressionStore& gates, const store::DecisionStore& decisions,
                                      std::string_view argument, std::string_view session_id,
                                      std::string_view local_day, std::string_view now) {
  const std::string_view trimmed = trim_unicode(argument);
  if (trimmed.empty()) {
    return fail(DaemonError::policy_rejected(
        "empty-argument: a non-empty sentence you actually agree with is required; a blank argument does not clear "
        "the gate"));
  }
  DADID_ASSIGN_OR_RETURN(const auto row, store_step(gates.get(session_id, local_day), "read gate suppression: "));
  if (!row) {
    return fail(DaemonError::not_found("no decision-argument gate is outstanding for session " +
                                       quote_literal(session_id) + " on " + std::string(local_day) +
                                       "; nothing to clear"));
  }
  auto decision = build_decision(trimmed, session_id, local_day, kArgueActor, now);
  if (auto caps = capture::validate_decision_caps({decision}); !caps) {
    return fail(DaemonError::policy_rejected("argument rejected: " + caps.error().display()));
  }
  DADID_TRY(store_step(decisions.insert_if_absent(decision), "insert argued decision: "));
  DADID_TRY(store_step(gates.mark_answered(session_id, local_day, now), "mark gate answered: "));
  // This is the decision as built here: when the id was already stored, the ledger row keeps its
  // own `created_at` while this one carries `now`.
  return decision;
}

}  // namespace dadid::daemon::decision_gate
