#pragma once

// Decision-record drafts waiting for review, and the append-only log of what
// happened to each draft (ids and times only, never quoted text). The log
// outlives the drafts: a discarded draft's row is deleted, but its
// "discarded" event keeps it from being drafted again. A review (keep,
// discard, surfacing) reads, changes and logs in one BEGIN IMMEDIATE
// transaction, so two reviews of one draft never interleave and a change
// never stays without its event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/decision_record.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

// The optional edits of a keep request.
struct DraftEdits {
  std::optional<std::string> decided;
  std::optional<std::string> constraint;

  // Trimmed, non-blank texts that differ replace the quote texts; an edit
  // never creates a constraint quote and never moves a line number. True
  // when something changed.
  bool apply(protocol::DecisionRecordDraft& draft) const;

  friend bool operator==(const DraftEdits&, const DraftEdits&) = default;
};
DADID_JSON_RECORD(DraftEdits);

struct DraftMetrics {
  std::uint32_t drafted = 0;
  std::uint32_t kept = 0;
  std::uint32_t discarded = 0;
  std::uint32_t edited = 0;
  std::uint32_t resurfaced = 0;
  std::uint32_t kept_never_resurfaced = 0;
  std::uint32_t window_days = 60;

  friend bool operator==(const DraftMetrics&, const DraftMetrics&) = default;
};
DADID_JSON_RECORD(DraftMetrics);

class DecisionDraftStore {
 public:
  explicit DecisionDraftStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Stores a new pending draft and logs "drafted", unless the id was ever
  // discarded or is already stored. True when a row was added.
  Result<bool> insert_if_absent(const protocol::DecisionRecordDraft& draft) const;
  Result<bool> was_discarded(std::string_view draft_id) const;
  Result<std::optional<protocol::DecisionRecordDraft>> get(std::string_view id) const;
  // Not found: "decision draft '{id}' not found".
  Result<protocol::DecisionRecordDraft> require(std::string_view id) const;
  // Newest drafted first, ties by id.
  Result<std::vector<protocol::DecisionRecordDraft>> list_pending(const std::optional<std::string>& session_id) const;
  // Keeps a pending or kept draft; the bool tells whether the edits changed it.
  // An edited quote the reader would refuse is invalid input; nothing is
  // written then.
  Result<std::pair<protocol::DecisionRecordDraft, bool>> keep(std::string_view id, const std::optional<DraftEdits>& edits,
                                                              std::string_view at) const;
  // Deletes the draft and logs its discard; returns it as it was.
  Result<protocol::DecisionRecordDraft> discard(std::string_view id, std::string_view at) const;
  // Most recently kept first, ties by id.
  Result<std::vector<protocol::DecisionRecordDraft>> kept_for_repo(std::string_view repo, std::uint32_t limit) const;
  Result<protocol::DecisionRecordDraft> mark_surfaced(std::string_view id, std::string_view at) const;
  Result<DraftMetrics> metrics(std::string_view now) const;
  Result<void> log_event(std::string_view draft_id, std::string_view event, std::string_view at) const;

  static Result<protocol::DecisionRecordDraft> decode_draft_row(const Statement& row);

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
