#pragma once

// The audit rows of memory shares: their ids, their evidence, and the
// approval row a reviewer's approval appends in its own transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/evidence.hpp"
#include "daemon/base/error.hpp"
#include "daemon/sharing/gate.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::sharing {

enum class SharePhase { Intent, Completed, Approval };

// "intent", "completed", "approval".
std::string_view phase_label(SharePhase phase);

// The url reference "dadid://share/{key}/{value}".
protocol::EvidenceRef url_ref(std::string_view key, std::string_view value);

// "authorized", "needs_review:{label}", "blocked:secrets_detected",
// "blocked:do_not_share".
std::string decision_label(const ShareDecision& decision);

// phase, decision, contributor, scope ("workspace"), and for a secrets block
// the field names joined by ",".
std::vector<protocol::EvidenceRef> decision_evidence(const ShareDecision& decision, std::string_view subject,
                                                     SharePhase phase);

// "aud_share_" + SHA-256 hex of "{memory_id}|{occurred_at}|{phase}|{previous
// hash or genesis}".
std::string share_audit_id(std::string_view memory_id, std::string_view occurred_at, SharePhase phase,
                           const std::optional<std::string>& previous_hash);

// Sets the id (from `memory_id`, the record's time, `phase` and the newest
// row's hash read in `tx`), the previous hash and the record hash, and
// inserts the row; `tx` is inside the caller's BEGIN IMMEDIATE.
Result<protocol::AuditRecord> chain_share_row_in_tx(store::Connection& tx, protocol::AuditRecord record,
                                                   std::string_view memory_id, SharePhase phase);

// What an approval row records.
struct ApprovalAuditArgs {
  std::string memory_id;
  std::string workspace_id;
  std::string approver;
  std::string approved_at;
};

// Appends the approval's audit row on `tx`, which the caller holds inside
// BEGIN IMMEDIATE together with the approval itself; returns the row.
Result<protocol::AuditRecord> append_share_approval_in_tx(store::Connection& tx, const ApprovalAuditArgs& args);

}  // namespace dadid::daemon::sharing
