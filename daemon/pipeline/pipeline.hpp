#pragma once

// The one way a repository or workspace event enters the ledger: the event
// row with its audit row, rule evaluation with memory hits, the
// review-before-merge and merge-guard evasion checks for merges, then every
// resulting guidance card with its own audit row.
//
// Runs are synchronous and block on SQLite and the memory back end: callers
// (sensor threads, HTTP handlers on the blocking pool, MCP) run them off the
// I/O threads. Runs from several threads proceed in parallel; the audit
// chain stays linear because every chained row reads the chain head inside
// its own BEGIN IMMEDIATE transaction.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/error.hpp"
#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/feedback.hpp"
#include "dadid_protocol/guidance.hpp"
#include "daemon/base/error.hpp"
#include "daemon/pipeline/merge_guard.hpp"
#include "daemon/pipeline/suggestion.hpp"
#include "daemon/rules/dedupe.hpp"
#include "daemon/store/merge_guard_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::pipeline {

// The rule id, dedupe key prefix and texts of the guidance for a merge that
// landed in block mode without passing the guard.
inline constexpr std::string_view kMergeGuardEvadedRuleId = "process.merge_guard_evaded";

// How far back a block evaluation or bypass counts as the merge having gone
// through the guard.
inline constexpr std::int64_t kGuardActivityWindowSecs = 600;

// The field of a feedback that cannot be stored as sent, as the body
// decoder words a refused field ("createdAt: input contains invalid
// characters"): the uploader orders feedback by its `createdAt`, so it must
// read as RFC 3339.
std::optional<json::DecodeError> feedback_field_error(const protocol::Feedback& feedback);

class Pipeline {
 public:
  Pipeline(store::LedgerPool pool, std::shared_ptr<const SuggestionService> suggestions);

  // The sensors' entry: reserved review fields refused, event uploaded.
  Result<std::vector<protocol::Guidance>> ingest_event(protocol::DadidEvent event) const;

  // One full run. `allow_reserved` lets the review-complete markers in (only
  // the review-complete route passes true); `no_sync` keeps the event out of
  // the workspace upload. Errors: InvalidInput for a reserved field (nothing
  // stored), DuplicateConstraint for an event id already stored (nothing
  // stored), Database otherwise. Once the event is committed it stays
  // stored whatever fails later in the run; guidance committed before a
  // failure stays too.
  Result<std::vector<protocol::Guidance>> ingest_event_with_options(protocol::DadidEvent event, bool allow_reserved,
                                                                    bool no_sync) const;

  // Stores the feedback with its feedback_recorded audit row (actor
  // "system", target the feedback id) in one BEGIN IMMEDIATE transaction, so
  // a feedback row never exists without its audit row. The guidance card is
  // not looked up first: the ledger's keys refuse an unknown card or a
  // repeated id ("insert feedback: {cause}"). Returns the feedback as stored.
  Result<protocol::Feedback> record_feedback(protocol::Feedback feedback) const;

  // The merge guard's audited writes (merge_guard.cpp). Each is one BEGIN
  // IMMEDIATE transaction holding its row and its audit row; failing to
  // begin or commit reads "merge-guard tx: {cause}". `now` is the caller's
  // clock reading, taken once per request.
  //
  // The mode read afresh, the evidence walk from `now` back to the previous
  // merge, and for "warn" or "block" one evaluation row per dedupe key with
  // its merge_guard_evaluated audit row.
  Result<GuardEvaluation> merge_guard_evaluate_audited(std::string_view workspace_root, std::string_view repo,
                                                       std::string_view command_kind,
                                                       std::optional<std::int64_t> pr_number, std::string_view actor,
                                                       std::string_view now) const;
  // The mode change row (old mode read fail-safe in the transaction), the
  // setting and the merge_guard_mode_changed audit row; the same mode again
  // is a full change.
  Result<void> merge_guard_set_mode_audited(protocol::MergeGuardMode new_mode, std::string_view actor,
                                            std::string_view now) const;
  // The bypass row and its merge_guard_bypassed audit row (without the reason).
  Result<void> merge_guard_record_bypass_audited(const store::BypassRow& row, std::string_view actor) const;

  // An audit record with a fresh "aud_" id, the current time, actor
  // "system", no evidence, and neither hash set (the caller chains it).
  static protocol::AuditRecord empty_audit(protocol::AuditAction action, std::optional<std::string> target_id);

  // The newest audit row's record hash on the caller's transaction, absent
  // for an empty chain; failures read "select last audit hash: {cause}".
  static Result<std::optional<std::string>> read_last_hash(store::Connection& tx);

  // A store error of a merge-guard transaction as "merge-guard tx: {cause}".
  static DaemonError tx_err(const DaemonError& error);

  // Fills the previous and own hash of `record` on the caller's transaction
  // and appends it: the chaining every audited write of this type shares.
  static Result<protocol::AuditRecord> chain_and_insert_audit(store::Connection& tx, protocol::AuditRecord record);

  const store::LedgerPool& pool() const { return pool_; }
  const SuggestionService& suggestions() const { return *suggestions_; }

 private:
  Result<void> persist_event_with_audit(const protocol::DadidEvent& event, bool no_sync) const;
  // Absent when guidance with the same dedupe key is already stored.
  Result<std::optional<protocol::Guidance>> persist_guidance_with_audit(const protocol::DadidEvent& event,
                                                                        const rules::GuidanceDraft& draft) const;
  Result<bool> review_evidence_missing(const protocol::DadidEvent& event) const;
  Result<std::optional<rules::GuidanceDraft>> reconcile_evasion(const protocol::DadidEvent& event) const;

  store::LedgerPool pool_;
  std::shared_ptr<const SuggestionService> suggestions_;
};

// The reserved-field check of a run without `allow_reserved`: InvalidInput
// when metadata "reviewSource" is "explicit_marker" (checked first) or
// "reviewStatus" is "complete".
Result<void> refuse_reserved_fields(const protocol::DadidEvent& event);

// The guidance for a merge in block mode with no recent guard activity.
rules::GuidanceDraft merge_guard_evaded_draft(const protocol::DadidEvent& merge_event);

}  // namespace dadid::daemon::pipeline
