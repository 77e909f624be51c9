/*
 * Carries an event through a series of separate transactions: the event and its audit row commit
 * first, then the rules and merge checks produce drafts, and each draft commits on its own with
 * its audit row. Later steps can therefore rely on the event being in the ledger, and a late error
 * does not undo earlier commits. Feedback uses the same pairing of row and audit row, without any
 * evaluation. All audit rows go through chain_and_insert_audit, which must run inside the caller's
 * write transaction so that no other writer can append between reading the chain head and
 * inserting.
 */
#include "daemon/pipeline/pipeline.hpp"

#include <string_view>

#include "daemon/base/ids.hpp"
#include "daemon/rules/helpers.hpp"
#include "daemon/rules/review_before_merge.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/feedback_store.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/pipeline/transaction.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::pipeline {

namespace {

// A null text counts as no match, and the comparison is exact.
bool metadata_is(const protocol::DadidEvent& event, std::string_view key, std::string_view value) {
  const std::string* text = rules::metadata_string(event, key);
  return text != nullptr && *text == value;
}

}  // namespace

Pipeline::Pipeline(store::LedgerPool pool, std::shared_ptr<const SuggestionService> suggestions)
    : pool_(std::move(pool)), suggestions_(std::move(suggestions)) {}

protocol::AuditRecord Pipeline::empty_audit(protocol::AuditAction action, std::optional<std::string> target_id) {
  protocol::AuditRecord r;
  r.id = "aud_" + new_uuid_v4_hex();
  // Taken from the system clock, not from a caller's `now`, so a merge guard audit row can be
  // stamped slightly later than the row it targets.
  r.occurred_at = time::now_rfc3339_millis();
  r.actor = "system";
  r.action = action;
  r.target_id = std::move(target_id);
  return r;
}

Result<std::optional<std::string>> Pipeline::read_last_hash(store::Connection& tx) {
  return store::read_last_hash_with(tx);
}

DaemonError Pipeline::tx_err(const DaemonError& error) { return store::db_error("merge-guard tx", error.payload()); }

// The order matters: the previous hash is filled in before the record's own hash is computed, and
// the row is inserted last. A field changed after hashing would no longer agree with the stored
// hash. On an empty chain the previous hash stays absent.
Result<protocol::AuditRecord> Pipeline::chain_and_insert_audit(store::Connection& tx, protocol::AuditRecord record) {
  DADID_ASSIGN_OR_RETURN(auto prev, read_last_hash(tx));
  record.prev_record_hash = std::move(prev);
  DADID_ASSIGN_OR_RETURN(auto hash, store::canonical_record_hash(record));
  record.record_hash = std::move(hash);
  DADID_TRY(store::insert_audit_row(tx, record));
  return record;
}

// Only these two exact values are refused; other values under the same keys pass.
Result<void> refuse_reserved_fields(const protocol::DadidEvent& event) {
  if (metadata_is(event, "reviewSource", "explicit_marker")) {
    return fail(DaemonError::invalid_input("reviewSource 'explicit_marker' is reserved"));
  }
  if (metadata_is(event, "reviewStatus", "complete")) {
    return fail(DaemonError::invalid_input("reviewStatus 'complete' is reserved (use /guard/review-complete)"));
  }
  return {};
}

rules::GuidanceDraft merge_guard_evaded_draft(const protocol::DadidEvent& merge_event) {
  rules::GuidanceDraft draft;
  auto& c = draft.candidate;
  c.rule_id = std::string(kMergeGuardEvadedRuleId);
  c.category = "process_guard";
  c.confidence = protocol::Confidence::kHigh;
  c.title = "Merge landed in block mode without passing the guard";
  c.reason =
      "The merge guard is in block mode, but Dadid saw no review-before-merge query or bypass for this merge \u2014 it "
      "appears to have evaded the guard entirely.";
  c.suggestion =
      "Confirm the merge went through the sanctioned `gh pr merge` path with the guard active; a direct `git merge` "
      "or a disabled hook can bypass it.";
  c.action = "Re-run the review workflow and route merges through the guarded command path.";
  // The event id makes the key specific to one merge: repo "r" and event "e7" give
  // "process.merge_guard_evaded|r|e7", so a second merge in that repo gets its own card.
  draft.dedupe_key = std::string(kMergeGuardEvadedRuleId) + "|" + merge_event.repo + "|" + merge_event.id;
  return draft;
}

Result<std::vector<protocol::Guidance>> Pipeline::ingest_event(protocol::DadidEvent event) const {
  return ingest_event_with_options(std::move(event), false, false);
}

Result<std::vector<protocol::Guidance>> Pipeline::ingest_event_with_options(protocol::DadidEvent event,
                                                                            bool allow_reserved, bool no_sync) const {
  // Runs ahead of the first write, so a refused event leaves no trace in the ledger.
  if (!allow_reserved) DADID_TRY(refuse_reserved_fields(event));
  // Storing comes before evaluation, so each card's event_id names a stored event. An event id
  // sent twice fails here and does not reach the rules again.
  DADID_TRY(persist_event_with_audit(event, no_sync));

  DADID_ASSIGN_OR_RETURN(auto drafts, suggestions_->evaluate(event));

  // The two checks are independent, so one merge can produce both cards. Their drafts follow those
  // of the rules and are persisted in that order.
  if (event.kind == protocol::DadidEventKind::kGitMerge) {
    DADID_ASSIGN_OR_RETURN(auto missing, review_evidence_missing(event));
    if (missing) drafts.push_back(rules::review_before_merge_draft(event));
    DADID_ASSIGN_OR_RETURN(auto evasion, reconcile_evasion(event));
    if (evasion) drafts.push_back(std::move(*evasion));
  }

  std::vector<protocol::Guidance> issued;
  // The first error ends the loop and is returned in place of the list, though cards already
  // committed remain. A draft dropped as a duplicate is simply left out of the list.
  for (const auto& draft : drafts) {
    DADID_ASSIGN_OR_RETURN(auto g, persist_guidance_with_audit(event, draft));
    if (g) issued.push_back(std::move(*g));
  }
  return issued;
}

// Only the success of the parse matters; the parsed time is discarded and the text is stored as
// sent.
std::optional<json::DecodeError> feedback_field_error(const protocol::Feedback& feedback) {
  auto at = time::parse_rfc3339(feedback.created_at);
  if (!at) return json::DecodeError{.message = std::move(at.error()), .path = "createdAt"};
  return std::nullopt;
}

Result<protocol::Feedback> Pipeline::record_feedback(protocol::Feedback feedback) const {
  // The JSON is written before the transaction begins, so the write lock is not held while
  // serializing.
  const std::string raw_json = protocol::write_feedback(feedback);
  const std::string_view label = json::to_wire(feedback.label);
  return in_step_tx(pool_, "commit feedback tx", [&](store::Connection& tx) -> Result<protocol::Feedback> {
    DADID_TRY(store::FeedbackStore::insert_feedback_row(tx, feedback, label, raw_json));
    DADID_TRY(chain_and_insert_audit(tx, empty_audit(protocol::AuditAction::kFeedbackRecorded, feedback.id)));
    return feedback;
  });
}

Result<void> Pipeline::persist_event_with_audit(const protocol::DadidEvent& event, bool no_sync) const {
  const std::string raw_json = protocol::write_dadid_event(event);
  return in_step_tx(
      pool_, "commit event tx",
      [&](store::Connection& tx) -> Result<void> {
        // A repeated event id fails on this insert, which ends the transaction before an audit row
        // is chained.
        DADID_TRY(store::EventStore::insert_event_row_with_sync_mode(tx, event, raw_json, no_sync));
        DADID_TRY(chain_and_insert_audit(tx, empty_audit(protocol::AuditAction::kPolicyApplied, event.id)));
        return {};
      });
}

// There are three outcomes: an error, an absent value when the dedupe key is already stored, or
// the guidance just committed.
Result<std::optional<protocol::Guidance>> Pipeline::persist_guidance_with_audit(
    const protocol::DadidEvent& event, const rules::GuidanceDraft& draft) const {
  protocol::Guidance guidance;
  guidance.id = "g_" + new_uuid_v4_hex();
  guidance.event_id = event.id;
  guidance.created_at = time::now_rfc3339_millis();
  guidance.dedupe_key = draft.dedupe_key;
  guidance.candidate = draft.candidate;
  const std::string raw_json = protocol::write_guidance(guidance);
  DADID_ASSIGN_OR_RETURN(
      auto inserted,
      in_step_tx(
          pool_, "commit guidance tx",
          [&](store::Connection& tx) -> Result<bool> {
            auto row = store::GuidanceStore::insert_guidance_row(tx, guidance, raw_json);
            // Passes on both a failed insert and a `false` for a duplicate. Either way no audit
            // row is written for a card that was not stored.
            if (!row || !*row) return row;
            DADID_TRY(chain_and_insert_audit(tx, empty_audit(protocol::AuditAction::kGuidanceIssued, guidance.id)));
            return true;
          },
          // A dedupe-key collision drops this draft: its transaction is rolled back.
          [](bool stored) { return stored; }));
  if (!inserted) return std::optional<protocol::Guidance>();
  return std::optional<protocol::Guidance>(std::move(guidance));
}

// The mode is not consulted, and the requirement is any_evidence() even in Block, so this card can
// appear with the guard off and ignores pull request numbers. The walk is anchored on the merge
// event itself, which is already stored by now.
Result<bool> Pipeline::review_evidence_missing(const protocol::DadidEvent& event) const {
  DADID_ASSIGN_OR_RETURN(
      auto rows, rules::prior_scope_events(pool_, event.workspace_root, event.repo, rules::anchor_after(event)));
  return rules::review_evidence_missing(rows, rules::ReviewRequirement::any_evidence());
}

// Only Block can yield a draft; in the other modes a merge has no guard to pass.
Result<std::optional<rules::GuidanceDraft>> Pipeline::reconcile_evasion(const protocol::DadidEvent& event) const {
  const store::MergeGuardStore guard(pool_);
  DADID_ASSIGN_OR_RETURN(auto mode, guard.get_mode());
  if (mode != store::MergeGuardMode::Block) return std::optional<rules::GuidanceDraft>();
  // The window is counted back from the time of this run, not from the event's own time: a run at
  // 12:10:00 looks for guard activity since 12:00:00.
  const std::string since = time::rfc3339_minus_secs(time::now_rfc3339_millis(), kGuardActivityWindowSecs);
  DADID_ASSIGN_OR_RETURN(auto active, guard.has_recent_guard_activity(event.workspace_root, event.repo, since));
  if (active) return std::optional<rules::GuidanceDraft>();
  return std::optional<rules::GuidanceDraft>(merge_guard_evaded_draft(event));
}

}  // namespace dadid::daemon::pipeline
