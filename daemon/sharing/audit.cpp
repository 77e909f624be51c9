/*
 * Builds the audit rows of memory shares and links each to the row before it by hash. A caller
 * fills in the record, and chain_share_row_in_tx adds the id and both hashes before inserting it.
 * Reading the last hash and inserting must share one write transaction, or two writers could link
 * to the same predecessor. Phase labels feed both ids and evidence, so they are stored data and
 * not just display text.
 */
#include "daemon/sharing/audit.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"

namespace dadid::daemon::sharing {

namespace {

constexpr std::string_view kScope = "workspace";

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ",")); }

}  // namespace

Result<protocol::AuditRecord> chain_share_row_in_tx(store::Connection& tx, protocol::AuditRecord record,
                                                   std::string_view memory_id, SharePhase phase) {
  DADID_ASSIGN_OR_RETURN(auto previous, store::read_last_hash_with(tx));
  record.id = share_audit_id(memory_id, record.occurred_at, phase, previous);
  // Moved only now, because the id above still needed the value.
  record.prev_record_hash = std::move(previous);
  // Computed after the id and previous hash are set; a field changed later would not be reflected
  // in it.
  DADID_ASSIGN_OR_RETURN(record.record_hash, store::canonical_record_hash(record));
  DADID_TRY(store::insert_audit_row(tx, record));
  return record;
}

std::string_view phase_label(SharePhase phase) {
  switch (phase) {
    case SharePhase::Intent: return "intent";
    case SharePhase::Completed: return "completed";
    case SharePhase::Approval: return "approval";
  }
  return "intent";
}

protocol::EvidenceRef url_ref(std::string_view key, std::string_view value) {
  return protocol::EvidenceRef{protocol::EvidenceRef::Url{fmt::format("dadid://share/{}/{}", key, value)}};
}

std::string decision_label(const ShareDecision& decision) {
  switch (decision.kind) {
    case ShareDecision::Kind::Allow: return "authorized";
    // For example, LowConfidence gives "needs_review:low_confidence".
    case ShareDecision::Kind::NeedsReview: return fmt::format("needs_review:{}", review_reason_label(decision.reason));
    case ShareDecision::Kind::SecretsDetected: return "blocked:secrets_detected";
    case ShareDecision::Kind::DoNotShare: return "blocked:do_not_share";
  }
  // A value outside the enum falls back to a block label, not to an authorized one.
  return "blocked:do_not_share";
}

std::vector<protocol::EvidenceRef> decision_evidence(const ShareDecision& decision, std::string_view subject,
                                                     SharePhase phase) {
  std::vector<protocol::EvidenceRef> refs{
      url_ref("phase", phase_label(phase)),
      url_ref("decision", decision_label(decision)),
      url_ref("contributor", subject),
      url_ref("scope", kScope),
  };
  if (decision.kind == ShareDecision::Kind::SecretsDetected) {
    // Names the fields, not their contents: findings in content and tags give "content,tags".
    refs.push_back(url_ref("secretFields", joined(decision.secret_fields)));
  }
  return refs;
}

std::string share_audit_id(std::string_view memory_id, std::string_view occurred_at, SharePhase phase,
                           const std::optional<std::string>& previous_hash) {
  const std::string_view previous = previous_hash ? std::string_view(*previous_hash) : std::string_view("genesis");
  // Memory m1 at time t0, approved with no earlier row, hashes "m1|t0|approval|genesis". Including
  // the previous hash separates rows that share memory, time and phase.
  return "aud_share_" + sha256_hex(fmt::format("{}|{}|{}|{}", memory_id, occurred_at, phase_label(phase), previous));
}

Result<protocol::AuditRecord> append_share_approval_in_tx(store::Connection& tx, const ApprovalAuditArgs& args) {
  protocol::AuditRecord record;
  record.occurred_at = args.approved_at;
  record.actor = args.approver;
  record.action = protocol::AuditAction::kMemoryShareDecision;
  record.target_id = args.memory_id;
  record.workspace_id = args.workspace_id;
  // Unlike decision_evidence, this names the approver instead of a contributor and uses the fixed
  // decision "approval".
  record.evidence = {url_ref("phase", phase_label(SharePhase::Approval)), url_ref("decision", "approval"),
                     url_ref("approver", args.approver), url_ref("scope", kScope)};
  return chain_share_row_in_tx(tx, std::move(record), args.memory_id, SharePhase::Approval);
}

}  // namespace dadid::daemon::sharing
