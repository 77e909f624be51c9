/*
 * Takes one memory from lookup to upload, leaving an audit trail on the way. share_memory drives
 * the rest: it reads the atom, finds or substitutes its draft, asks the gate, and lets a matching
 * approval turn a review into an allow. An intent row is written before the decision is acted on,
 * and a completed row follows once the upload and the shared mark have succeeded. The same atom
 * object is judged, hashed and sent, so the decision applies to what leaves the machine.
 */
#include "daemon/sharing/upload.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/store/audit.hpp"

namespace dadid::daemon::sharing {

namespace {

// Missing provenance and an empty session list give the same empty answer. With sessions {"s1",
// "s2"} the result is "s1"; later ones play no part in finding the draft.
std::optional<std::string> first_session_id(const protocol::MemoryAtom& atom) {
  if (!atom.provenance || atom.provenance->session_ids.empty()) return std::nullopt;
  return atom.provenance->session_ids.front();
}

// A review stands unless an approval binds to exactly this atom.
Result<ShareDecision> effective_decision(const SharingState& sharing, const protocol::MemoryAtom& atom,
                                         ShareDecision decision) {
  // Anything but a review passes through untouched, so an approval cannot lift a secrets or
  // do-not-share block.
  if (decision.kind != ShareDecision::Kind::NeedsReview) return decision;
  DADID_ASSIGN_OR_RETURN(const auto approved, sharing.approvals.approved_hash(atom.id, sharing.workspace_id));
  // The lookup yields a nested optional, and an empty value at either level leaves the review
  // standing.
  if (!approved || !*approved) return decision;
  // The hash is computed afresh from the atom in hand, so an approval recorded for another hash
  // does not carry over.
  DADID_ASSIGN_OR_RETURN(const auto current, store::canonical_atom_hash(atom));
  if (**approved == current) return ShareDecision::allow();
  return decision;
}

}  // namespace

std::string block_label(const ShareDecision& decision) {
  switch (decision.kind) {
    case ShareDecision::Kind::DoNotShare: return "do_not_share";
    case ShareDecision::Kind::SecretsDetected:
      return fmt::format("secrets_detected:{}", fmt::join(decision.secret_fields, ","));
    case ShareDecision::Kind::Allow:
    case ShareDecision::Kind::NeedsReview: break;
  }
  return {};
}

Result<protocol::ShareMemoryRequest> build_share_request(const protocol::MemoryAtom& atom,
                                                         const protocol::SessionMemoryDraft& draft) {
  DADID_ASSIGN_OR_RETURN(auto hash, store::canonical_atom_hash(atom));
  return protocol::ShareMemoryRequest{atom, std::move(hash), draft.redaction_policy_version, std::nullopt};
}

// Built in memory and not stored. Its session and creation time come from the atom, so no clock is
// read.
protocol::SessionMemoryDraft conservative_blocking_draft(const protocol::MemoryAtom& atom) {
  const std::string session = first_session_id(atom).value_or("");
  protocol::SessionMemoryDraft draft;
  draft.id = "draft_" + session;
  draft.session_id = session;
  draft.status = protocol::DraftStatus::kUnreviewed;
  draft.extractor = protocol::ExtractorKind::kStructured;
  draft.created_at = atom.created_at;
  draft.do_not_share = true;
  return draft;
}

Result<std::optional<protocol::SessionMemoryDraft>> load_source_draft(const store::DraftStore& drafts,
                                                                      const protocol::MemoryAtom& atom) {
  const auto session = first_session_id(atom);
  // No session is a normal empty answer rather than an error; draft_for_decision then falls back
  // to the blocking draft.
  if (!session) return std::optional<protocol::SessionMemoryDraft>{};
  return drafts.get("draft_" + *session);
}

Result<protocol::SessionMemoryDraft> draft_for_decision(const store::DraftStore& drafts,
                                                        const protocol::MemoryAtom& atom) {
  // A failed read returns here as an error, so it is not mistaken for a missing draft.
  DADID_ASSIGN_OR_RETURN(auto source, load_source_draft(drafts, atom));
  if (source) return *std::move(source);
  return conservative_blocking_draft(atom);
}

Result<void> audit_phase(const store::LedgerPool& pool, const protocol::MemoryAtom& atom,
                         std::string_view workspace_id, std::string_view occurred_at, const ShareDecision& decision,
                         SharePhase phase) {
  protocol::AuditRecord record;
  record.occurred_at = std::string(occurred_at);
  record.actor = std::string(kLocalActor);
  record.action = protocol::AuditAction::kMemoryShareDecision;
  record.target_id = atom.id;
  record.workspace_id = std::string(workspace_id);
  record.evidence = decision_evidence(decision, kLocalActor, phase);
  DADID_ASSIGN_OR_RETURN(auto conn, pool.acquire());
  const store::TxTexts texts{.begin = "begin share-audit tx", .commit = "commit share-audit tx"};
  // The immediate transaction takes SQLite's write lock before the newest row is read, so two
  // writers cannot both chain to the same predecessor.
  DADID_TRY(store::in_immediate_transaction(conn.get(), texts, [&](store::Connection& tx) -> Result<void> {
    DADID_TRY(chain_share_row_in_tx(tx, record, atom.id, phase));
    return {};
  }));
  return {};
}

Result<ShareOutcome> share_memory(const SharingState& sharing, const memory::MemoryProvider& memory,
                                  std::string_view memory_id, std::string_view now) {
  DADID_ASSIGN_OR_RETURN(const auto found, memory.get(memory_id));
  // An unknown id ends here, before any audit row is written.
  if (!found) return ShareOutcome{ShareOutcome::Kind::NotFound, {}};
  const protocol::MemoryAtom& atom = *found;
  DADID_ASSIGN_OR_RETURN(const auto draft, draft_for_decision(sharing.drafts, atom));
  DADID_ASSIGN_OR_RETURN(const bool shared, sharing.shared.is_shared(atom.id, sharing.workspace_id));
  DADID_ASSIGN_OR_RETURN(const auto decision,
                         effective_decision(sharing, atom, decide_share(atom, draft, shared)));

  // Blocked and review decisions are recorded too, and stop with this one row. If the row cannot
  // be written, nothing is uploaded.
  DADID_TRY(audit_phase(sharing.pool, atom, sharing.workspace_id, now, decision, SharePhase::Intent));
  switch (decision.kind) {
    case ShareDecision::Kind::NeedsReview:
      return ShareOutcome{ShareOutcome::Kind::NeedsReview, std::string(review_reason_name(decision.reason))};
    case ShareDecision::Kind::SecretsDetected:
    case ShareDecision::Kind::DoNotShare: return ShareOutcome{ShareOutcome::Kind::Blocked, block_label(decision)};
    case ShareDecision::Kind::Allow: break;
  }
  DADID_ASSIGN_OR_RETURN(const auto request, build_share_request(atom, draft));
  DADID_TRY(sharing.client->upload_memory(request));
  // Marked after the upload, so a failed upload leaves no new mark. The completed row comes last
  // and therefore implies that both steps succeeded.
  DADID_TRY(sharing.shared.mark_shared(atom.id, sharing.workspace_id, now));
  DADID_TRY(audit_phase(sharing.pool, atom, sharing.workspace_id, now, decision, SharePhase::Completed));
  return ShareOutcome{ShareOutcome::Kind::Uploaded, {}};
}

}  // namespace dadid::daemon::sharing
