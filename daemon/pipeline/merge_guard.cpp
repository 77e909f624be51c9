/*
 * Answers whether a merge command has the review evidence it needs, and records evaluations, mode
 * changes and bypasses. Each operation runs in a single immediate transaction that writes its own
 * row and then the chained audit row naming that row's id, so the two stand or fall together. The
 * mode steers an evaluation twice: it picks which evidence counts, and whether a miss warns or
 * blocks.
 */
#include "daemon/pipeline/merge_guard.hpp"

#include <fmt/format.h>

#include <utility>

#include "daemon/base/ids.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pipeline {

namespace {

using protocol::MergeGuardMode;

// Begin and commit failures share this name, and Pipeline::tx_err spells the same text for a
// failed acquire. Change both together, or one kind of failure will read differently.
constexpr std::string_view kTxStep = "merge-guard tx";

// `f(tx)` inside BEGIN IMMEDIATE on a pooled connection, committed when it
// succeeds. Immediate, so the mode read and the writes after it see one
// ledger against every other writer.
template <class F>
auto in_merge_guard_tx(const store::LedgerPool& pool, F&& f) -> decltype(f(std::declval<store::Connection&>())) {
  // The connection is held in this scope so that it outlives the transaction running on it.
  auto conn = pool.acquire();
  if (!conn) return fail(Pipeline::tx_err(conn.error()));
  return store::in_immediate_transaction(conn->get(), {.begin = kTxStep, .commit = kTxStep}, std::forward<F>(f));
}

// Replaces the default "system" actor. This has to happen before chain_and_insert_audit, which
// hashes the record as it stands.
protocol::AuditRecord audit_by(protocol::AuditAction action, std::string target_id, std::string_view actor) {
  auto record = Pipeline::empty_audit(action, std::move(target_id));
  record.actor = std::string(actor);
  return record;
}

}  // namespace

// Anything other than allow or warn falls through to "block", the strictest answer.
std::string_view guard_decision_wire(GuardDecision decision) {
  switch (decision) {
    case GuardDecision::kAllow: return "allow";
    case GuardDecision::kWarn: return "warn";
    case GuardDecision::kBlock: break;
  }
  return "block";
}

// For root "/w", repo "r", command "merge", number 12, kBlock and window 5 the key is
// "/w|r|merge|12|block|5"; without a number it is "/w|r|merge||block|5", the empty slot keeping
// the other parts in place. Since the decision is part of the key, a warn and a block in the same
// window are two separate rows.
std::string evaluation_dedupe_key(std::string_view workspace_root, std::string_view repo, std::string_view command_kind,
                                  std::optional<std::int64_t> pr_number, GuardDecision decision, std::int64_t window) {
  return fmt::format("{}|{}|{}|{}|{}|{}", workspace_root, repo, command_kind,
                     pr_number ? std::to_string(*pr_number) : std::string(), guard_decision_wire(decision), window);
}

// The number matters only in Block: Advisory with 12 still gives any_evidence(), Block with 12
// gives pr_bound(12), and Block without a number gives pr_missing().
rules::ReviewRequirement review_scope(MergeGuardMode mode, std::optional<std::int64_t> pr_number) {
  if (mode != MergeGuardMode::Block) return rules::ReviewRequirement::any_evidence();
  if (pr_number) return rules::ReviewRequirement::pr_bound(*pr_number);
  return rules::ReviewRequirement::pr_missing();
}

Result<GuardEvaluation> Pipeline::merge_guard_evaluate_audited(std::string_view workspace_root, std::string_view repo,
                                                               std::string_view command_kind,
                                                               std::optional<std::int64_t> pr_number,
                                                               std::string_view actor, std::string_view now) const {
  const store::MergeGuardStore guard(pool_);
  return in_merge_guard_tx(pool_, [&](store::Connection& tx) -> Result<GuardEvaluation> {
    DADID_ASSIGN_OR_RETURN(const MergeGuardMode mode, guard.get_mode_tx(tx));
    // Off ends here, before the events are read, and leaves no evaluation or audit row.
    if (mode == MergeGuardMode::Off) return GuardEvaluation{GuardDecision::kAllow, mode};

    // The walk is anchored at `now` because the guard is asked about a command, with no merge
    // event to anchor on.
    DADID_ASSIGN_OR_RETURN(const auto rows, rules::prior_scope_events(tx, workspace_root, repo, rules::anchor_at(now)));
    const rules::EvidenceBasis basis = rules::review_evidence_basis(rows, review_scope(mode, pr_number));
    if (basis == rules::EvidenceBasis::kPresent) return GuardEvaluation{GuardDecision::kAllow, mode};

    // Off has already returned, so the modes other than Block that get this far warn.
    const GuardDecision decision = mode == MergeGuardMode::Block ? GuardDecision::kBlock : GuardDecision::kWarn;
    store::EvaluationRow row;
    // The id is new on each call, so it cannot reveal a repeat; only the dedupe key can.
    row.evaluation_id = "mge_" + new_hex_id();
    row.workspace_root = std::string(workspace_root);
    row.repo = std::string(repo);
    row.command_kind = std::string(command_kind);
    row.pr_number = pr_number;
    row.decision = std::string(guard_decision_wire(decision));
    row.mode = std::string(protocol::merge_guard_mode_token(mode));
    row.evidence_basis = std::string(rules::evidence_basis_wire(basis));
    row.created_at = std::string(now);
    // The bucket is the only part of the key that depends on time, so an identical query and
    // answer is recorded again once the bucket changes.
    row.dedupe_key = evaluation_dedupe_key(workspace_root, repo, command_kind, pr_number, decision,
                                           time::window_bucket(now, kEvaluationWindowSecs));
    DADID_ASSIGN_OR_RETURN(const std::int64_t inserted, guard.insert_evaluation_tx(tx, row));
    // An identical answer in this window is already on record with its audit row.
    if (inserted > 0) {
      // The audit row targets this call's evaluation id. Writing it when nothing was inserted
      // would leave it pointing at an id that is not in the ledger.
      DADID_TRY(
          chain_and_insert_audit(tx, audit_by(protocol::AuditAction::kMergeGuardEvaluated, row.evaluation_id, actor)));
    }
    // The caller gets the same answer whether the row was new or a repeat.
    return GuardEvaluation{decision, mode};
  });
}

Result<void> Pipeline::merge_guard_set_mode_audited(MergeGuardMode new_mode, std::string_view actor,
                                                    std::string_view now) const {
  const store::MergeGuardStore guard(pool_);
  return in_merge_guard_tx(pool_, [&](store::Connection& tx) -> Result<void> {
    // Must come before set_mode_tx, or the change row would show the new mode as the old one too.
    DADID_ASSIGN_OR_RETURN(const MergeGuardMode old_mode, guard.get_mode_tx(tx));
    const store::ModeChangeRow change{"mgc_" + new_hex_id(), std::string(protocol::merge_guard_mode_token(old_mode)),
                                      std::string(protocol::merge_guard_mode_token(new_mode)), std::string(actor),
                                      std::string(now)};
    DADID_TRY(guard.insert_mode_change_tx(tx, change));
    DADID_TRY(guard.set_mode_tx(tx, new_mode, now));
    DADID_TRY(
        chain_and_insert_audit(tx, audit_by(protocol::AuditAction::kMergeGuardModeChanged, change.change_id, actor)));
    return {};
  });
}

// Unlike the two operations above, this one makes no id or time of its own: the caller fills in
// the row, and its bypass_id becomes the audit target. A failed insert returns before the audit
// row is written.
Result<void> Pipeline::merge_guard_record_bypass_audited(const store::BypassRow& row, std::string_view actor) const {
  const store::MergeGuardStore guard(pool_);
  return in_merge_guard_tx(pool_, [&](store::Connection& tx) -> Result<void> {
    DADID_TRY(guard.insert_bypass_tx(tx, row));
    DADID_TRY(chain_and_insert_audit(tx, audit_by(protocol::AuditAction::kMergeGuardBypassed, row.bypass_id, actor)));
    return {};
  });
}

}  // namespace dadid::daemon::pipeline
