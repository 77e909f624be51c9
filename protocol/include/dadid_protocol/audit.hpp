#pragma once

#include "dadid_protocol/evidence.hpp"
#include "dadid_json/record.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// The audited actions, in declaration order.
enum class AuditAction {
  kGuidanceIssued,
  kFeedbackRecorded,
  kRulePromoted,
  kRuleRejected,
  kMemoryWritten,
  kPolicyApplied,
  kDraftAccepted,
  kDraftCorrected,
  kDraftRejected,
  kMemoryShareDecision,
  kSessionDeleted,
  kMemoryDeleted,
  kMergeGuardEvaluated,
  kMergeGuardBypassed,
  kMergeGuardModeChanged,
  kDecisionMerged,
  kDecisionRejected,
  kDecisionSuperseded,
  kDecisionEdited,
  kDecisionPromoted,
  kDecisionKeptPrivate,
};
constexpr auto json_enum(AuditAction) {
  return json::enum_spec("AuditAction", "guidance_issued", "feedback_recorded", "rule_promoted", "rule_rejected",
                         "memory_written", "policy_applied", "draft_accepted", "draft_corrected", "draft_rejected",
                         "memory_share_decision", "session_deleted", "memory_deleted", "merge_guard_evaluated",
                         "merge_guard_bypassed", "merge_guard_mode_changed", "decision_merged", "decision_rejected",
                         "decision_superseded", "decision_edited", "decision_promoted", "decision_kept_private");
}
// "GuidanceIssued", ...: the action as printed in messages. The wire text
// (ledger column, audit ids) is json::to_wire(action).
std::string_view display_name(AuditAction action);

// One entry of the hash-chained audit log. Its compact text is what the
// ledger stores and re-reads to verify the chain, so the reader is strict:
// a key outside the ten is refused.
struct AuditRecord {
  std::string id;
  std::string occurred_at;
  std::string actor;
  AuditAction action = AuditAction::kGuidanceIssued;
  std::optional<std::string> target_id;
  std::optional<std::string> workspace_id;
  std::vector<EvidenceRef> evidence;
  std::optional<nlohmann::json> detail;
  std::optional<std::string> prev_record_hash;
  std::string record_hash;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};
DADID_JSON_RECORD(AuditRecord);

std::expected<AuditRecord, json::DecodeError> read_audit_record(std::string_view text);
std::string write_audit_record(const AuditRecord& record);

// The value the chain hashes: the nine fields other than recordHash, always
// all nine (absent ones as null), every object's keys in byte order. Its
// bytes are json::write_value(canonical_payload(record)).
nlohmann::json canonical_payload(const AuditRecord& record);

}  // namespace dadid::protocol
