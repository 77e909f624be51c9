#pragma once

// Memory drafts waiting for a human decision. `raw_json` is the authority; the
// other columns are projections for filtering. A review (accept, correct,
// reject) changes the status and appends its audit row in one BEGIN IMMEDIATE
// transaction, so two reviews of one draft are serialised and the audit chain
// cannot fork.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/evidence.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

using protocol::DraftStatus;
using protocol::ExtractorKind;
using protocol::SessionMemoryDraft;

namespace drafts {

// Loads the draft inside the transaction; refuses a missing one and one that
// was already reviewed.
Result<SessionMemoryDraft> require_unreviewed(Connection& tx, std::string_view draft_id);
// Writes the draft's status, the reviewer, the time and the JSON.
Result<void> stamp_draft(Connection& tx, const SessionMemoryDraft& draft, std::string_view reviewer,
                         std::string_view reviewed_at);
// Appends the review's audit row, chained to the newest row read in `tx`.
Result<void> append_draft_audit(Connection& tx, const SessionMemoryDraft& draft, protocol::AuditAction action,
                                std::string_view actor, std::string_view occurred_at);

// Compact JSON of the draft, refused when it would not read back.
Result<std::string> encode_draft(const SessionMemoryDraft& draft);
Result<SessionMemoryDraft> decode_draft(std::string_view text);

// "aud_draft_" + SHA-256 hex of "{action}|{draft id}|{time}".
std::string draft_audit_id(protocol::AuditAction action, std::string_view draft_id, std::string_view occurred_at);
// The draft's evidence as audit evidence, in order. Drafts keep plain ids:
// "art_" ids name session artifacts, every other id a session event.
std::vector<protocol::EvidenceRef> draft_evidence(const SessionMemoryDraft& draft);

// Refuses to accept a draft with a secret in any text the memory would carry.
Result<void> reject_if_secrets(const SessionMemoryDraft& draft);
// Refuses to accept a draft without content or without evidence.
Result<void> reject_if_not_memory_worthy(const SessionMemoryDraft& draft);

// The id read from the raw text of a row that does not decode: the text after
// the first `"id":"` up to the next double quote (escapes not interpreted).
std::optional<std::string> undecodable_draft_id(std::string_view raw);

std::string enum_token(ExtractorKind kind);

}  // namespace drafts

class DraftStore {
 public:
  explicit DraftStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<SessionMemoryDraft>> get(std::string_view id) const;
  // Oldest first (created_at, then id). Rows that do not decode are skipped
  // with a warning, so one bad row does not hide the rest.
  Result<std::vector<SessionMemoryDraft>> list(std::optional<DraftStatus> status) const;
  // The same drafts handed to `each` one at a time as they are read, none
  // of them kept; undecodable rows skipped with the same warning.
  Result<void> each_listed(std::optional<DraftStatus> status,
                           const std::function<void(SessionMemoryDraft&&)>& each) const;
  // Fails when a row with the draft's id exists.
  Result<void> insert(const SessionMemoryDraft& draft) const;
  // Replaces a row with the same id whole: reviewer and reviewed_at become NULL.
  Result<void> upsert(const SessionMemoryDraft& draft) const;

  // Correct or reject: the review transaction without the accept checks.
  Result<void> transition(std::string_view draft_id, std::string_view reviewer, std::string_view reviewed_at,
                          DraftStatus status, protocol::AuditAction action) const;
  // Returns the draft as stamped (status accepted). With `as_checked` (what
  // check_accept returned), a draft changed since is refused: the memory
  // stored from that copy must be the one accepted.
  Result<SessionMemoryDraft> accept(std::string_view draft_id, std::string_view reviewer,
                                    std::string_view reviewed_at,
                                    const SessionMemoryDraft* as_checked = nullptr) const;
  // The accept's checks without a write: the draft as it stands when it may
  // be accepted, so that its memory can be stored before the review commits.
  Result<SessionMemoryDraft> check_accept(std::string_view draft_id) const;

  // Sets the flag on a draft of any status; no audit row. The read and the
  // write share one transaction so a review committing in between is not
  // overwritten by a stale copy.
  Result<void> set_do_not_share(std::string_view draft_id, bool value, std::string_view at) const;

  // Deletes the draft of a session inside the caller's cascade transaction;
  // true when a row went.
  static Result<bool> delete_for_session_in_tx(Connection& tx, std::string_view session_id);

 private:
  Result<SessionMemoryDraft> review(std::string_view operation, std::string_view draft_id,
                                    std::string_view reviewer, std::string_view reviewed_at, DraftStatus status,
                                    protocol::AuditAction action, bool accept_checks,
                                    const SessionMemoryDraft* as_checked = nullptr) const;
  Result<void> write(std::string_view verb, std::string_view sql, const SessionMemoryDraft& draft) const;

  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
