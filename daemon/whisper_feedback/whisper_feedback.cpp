/*
 * Turns a verdict into a threshold step and an audit row. The clock is read once, then one
 * transaction moves the threshold and extends the audit chain, and the new value leaves the
 * transaction as the reply. An error in either step ends the transaction's function early and
 * reaches the caller.
 */
#include "daemon/whisper_feedback/whisper_feedback.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/pipeline/transaction.hpp"
#include "daemon/store/audit.hpp"

namespace dadid::daemon::whisper_feedback {

namespace {

constexpr auto kMovedThreshold = json::record<MovedThreshold>(
    "MovedThreshold", json::required("candidateId", &MovedThreshold::candidate_id),
    json::required("signalClass", &MovedThreshold::signal_class),
    json::required("threshold", &MovedThreshold::threshold));

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(MovedThreshold, kMovedThreshold)

Result<std::string> append_feedback_audit(store::Connection& tx, std::string_view candidate_id,
                                          std::string_view now) {
  // The head is read on the transaction that appends, so no other writer can move the chain
  // between the two.
  DADID_ASSIGN_OR_RETURN(const auto head, pipeline::Pipeline::read_last_hash(tx));
  auto row = pipeline::Pipeline::empty_audit(protocol::AuditAction::kFeedbackRecorded, std::string(candidate_id));
  row.id = "aud_" + std::string(candidate_id);
  // The suffix keeps ids apart when one candidate gets several verdicts: a head starting 12ab34cd
  // gives "aud_c1_12ab34cd" for candidate c1.
  if (head) row.id += "_" + head->substr(0, 8);
  row.occurred_at = std::string(now);
  DADID_ASSIGN_OR_RETURN(auto stored, store::AuditStore::append_with_id(tx, std::move(row)));
  return stored.id;
}

Result<MovedThreshold> record(const Deps& deps, const net::server::Request&, Verdict& verdict) {
  // One reading serves both writes, so the threshold's update time and the audit row's time agree.
  const std::string now = deps.clock();
  // The step and its audit row commit together: a failed audit leaves the
  // threshold where it was, so a retry moves it once, and the chain shows
  // every move.
  DADID_ASSIGN_OR_RETURN(
      const double threshold,
      pipeline::in_step_tx(deps.ledger, "commit audit tx", [&](store::Connection& tx) -> Result<double> {
        DADID_ASSIGN_OR_RETURN(const double next, whisper::ThresholdStore::apply_in_tx(tx, verdict.user_id,
                                                                                      verdict.signal_class,
                                                                                      verdict.kind, now));
        DADID_TRY(append_feedback_audit(tx, verdict.candidate_id, now));
        return next;
      }));
  return MovedThreshold{verdict.candidate_id, verdict.signal_class, threshold};
}

}  // namespace dadid::daemon::whisper_feedback
