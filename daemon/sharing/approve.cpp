/*
 * Records a reviewer's approval as two rows written together, the approval and its audit entry.
 * The memory is loaded, paired with its draft and put through the share gate; a missing memory or
 * a block returns early as an ordinary outcome, not an error. Lookups and the gate run before the
 * transaction opens.
 */
#include "daemon/sharing/approve.hpp"

#include "daemon/sharing/audit.hpp"
#include "daemon/sharing/upload.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::sharing {

Result<ApproveShareOutcome> approve_share(const store::LedgerPool& ledger, const memory::MemoryProvider& memory,
                                          const ApproveShareRequest& request) {
  using Kind = ApproveShareOutcome::Kind;
  DADID_ASSIGN_OR_RETURN(const auto found, memory.get(request.memory_id));
  if (!found) return ApproveShareOutcome{Kind::NotFound, {}};
  const protocol::MemoryAtom& atom = *found;
  DADID_ASSIGN_OR_RETURN(const auto draft, draft_for_decision(store::DraftStore(ledger), atom));
  // Passing false only decides between allow and a first-upload review; neither blocks, so the
  // check below is unaffected.
  const auto decision = decide_share(atom, draft, false);
  if (decision.blocks()) return ApproveShareOutcome{Kind::Blocked, block_label(decision)};
  // Hashes the same atom the gate has just judged, so the approval is tied to what was checked.
  DADID_ASSIGN_OR_RETURN(std::string hash, store::canonical_atom_hash(atom));

  const store::ShareApproval approval{request.memory_id,   request.workspace_id, request.approver,
                                      request.approved_at, std::move(hash),      draft.redaction_policy_version};
  const ApprovalAuditArgs audit{request.memory_id, request.workspace_id, request.approver, request.approved_at};
  const store::TxTexts texts{.begin = "begin approve_share tx", .commit = "commit approve_share tx"};
  DADID_ASSIGN_OR_RETURN(auto conn, ledger.acquire());
  DADID_TRY(store::in_immediate_transaction(conn.get(), texts, [&](store::Connection& tx) -> Result<void> {
    DADID_TRY(store::ShareApprovalStore::approve_in_tx(tx, approval));
    DADID_TRY(append_share_approval_in_tx(tx, audit));
    return {};
  }));
  return ApproveShareOutcome{Kind::Approved, {}};
}

}  // namespace dadid::daemon::sharing
