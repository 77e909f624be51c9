/*
 * Keeps memory drafts as JSON records in one SQLite table and moves them through review. A reading
 * method decodes the JSON column, and a writing one updates it together with the plain columns the
 * queries filter and sort on, so both must change in the same statement. Accepting can take two
 * calls: check_accept tests the draft without writing, and accept loads it again inside a
 * transaction, repeats the tests, stamps the row and appends the audit row. The helpers in
 * `drafts` that take a Connection work on the caller's transaction and do not commit.
 */
#include "daemon/store/draft_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "dadid_redact/scanner.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO session_memory_drafts (id, session_id, status, extractor, redaction_policy_version, created_at, "
    "raw_json) VALUES (?, ?, ?, ?, ?, ?, ?)";
// SQLite deletes the conflicting row before it inserts the new one, so a column not named here
// falls back to its default instead of keeping its old value.
constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO session_memory_drafts (id, session_id, status, extractor, redaction_policy_version, "
    "created_at, raw_json) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSelectSql = "SELECT raw_json FROM session_memory_drafts WHERE id = ?";

std::string status_token(DraftStatus status) { return std::string(json::to_wire(status)); }

// Text made only of ASCII whitespace counts as missing: " \n" gives false, just like an absent
// field.
bool has_content(const std::optional<std::string>& text) {
  if (!text) return false;
  return text->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

bool flagged(std::string_view text) { return !redact::scan(text).empty(); }

// One draft row read on `conn`, decoded; none when absent.
Result<std::optional<SessionMemoryDraft>> select_draft(Connection& conn, std::string_view id) {
  // Runs on the connection it is given, so inside a transaction the row is read under the same
  // lock as the write that follows.
  DADID_ASSIGN_OR_RETURN(auto st, conn.prepare(kSelectSql, "select draft"));
  DADID_TRY(st.bind(1, id));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::optional<SessionMemoryDraft>{};
  DADID_ASSIGN_OR_RETURN(auto draft, drafts::decode_draft(st.column_text(0)));
  return std::optional<SessionMemoryDraft>(std::move(draft));
}

}  // namespace

namespace drafts {

Result<SessionMemoryDraft> decode_draft(std::string_view text) {
  auto draft = protocol::read_session_memory_draft(text);
  if (!draft) return fail(db_error("deserialize draft", draft.error().text()));
  return std::move(*draft);
}

Result<std::string> encode_draft(const SessionMemoryDraft& draft) {
  std::string text = protocol::write_session_memory_draft(draft);
  // A row the store cannot read back would vanish from every list, so it is
  // never written (for example a text over the record's caps).
  if (auto back = decode_draft(text); !back)
    return fail(DaemonError::database(
        fmt::format("refusing to persist undecodable draft {}: {}", draft.id, back.error().display())));
  return text;
}

std::string enum_token(ExtractorKind kind) { return std::string(json::to_wire(kind)); }

std::string draft_audit_id(protocol::AuditAction action, std::string_view draft_id, std::string_view occurred_at) {
  // The id depends only on its three inputs, so the same action on the same draft at the same time
  // yields the same id again, while a different time yields a new one.
  return "aud_draft_" + sha256_hex(fmt::format("{}|{}|{}", json::to_wire(action), draft_id, occurred_at));
}

std::vector<protocol::EvidenceRef> draft_evidence(const SessionMemoryDraft& draft) {
  std::vector<protocol::EvidenceRef> out;
  out.reserve(draft.evidence_refs.size());
  for (const auto& id : draft.evidence_refs) {
    if (id.starts_with("art_"))
      out.push_back({protocol::EvidenceRef::SessionArtifact{id}});
    else
      out.push_back({protocol::EvidenceRef::SessionEvent{id}});
  }
  return out;
}

// Scans each text field and collects the names of those with a finding. The error carries the
// names and not the matched text, so the secret is not copied into an error message.
Result<void> reject_if_secrets(const SessionMemoryDraft& draft) {
  std::vector<std::string_view> names;
  auto optional_field = [&](std::string_view name, const std::optional<std::string>& text) {
    if (text && flagged(*text)) names.push_back(name);
  };
  auto list_field = [&](std::string_view name, const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      if (flagged(t)) {
        names.push_back(name);
        // Stops at the first finding so that a list is named once: three flagged conventions still
        // add a single "conventions".
        return;
      }
    }
  };
  optional_field("problem", draft.problem);
  optional_field("workingApproach", draft.working_approach);
  optional_field("rationale", draft.rationale);
  optional_field("outcome", draft.outcome);
  list_field("failedApproaches", draft.failed_approaches);
  list_field("conventions", draft.conventions);
  if (names.empty()) return {};
  return fail(DaemonError::policy_rejected(
      fmt::format("draft {} blocked: secrets detected in fields [{}]", draft.id, fmt::join(names, ", "))));
}

Result<void> reject_if_not_memory_worthy(const SessionMemoryDraft& draft) {
  // Only these three fields count as content. A draft with a rationale and one evidence id, but
  // none of the three, is refused with "no problem/working_approach/outcome".
  const bool content = has_content(draft.problem) || has_content(draft.working_approach) || has_content(draft.outcome);
  const bool evidence = !draft.evidence_refs.empty();
  if (content && evidence) return {};
  std::string_view reason = !content && !evidence ? "no problem/working_approach/outcome and no evidence"
                            : !evidence           ? "no evidence_refs"
                                                  : "no problem/working_approach/outcome";
  return fail(DaemonError::policy_rejected(fmt::format("draft {} is not memory-worthy: {}", draft.id, reason)));
}

// Searches the raw text because the JSON may not parse. In `{"id":"draft_7"` the key is found at
// 1, the value starts at 7 and the closing quote is at 14, giving "draft_7". A space after the
// colon defeats the match and gives no id, which the caller logs as "<unknown>".
std::optional<std::string> undecodable_draft_id(std::string_view raw) {
  constexpr std::string_view kKey = "\"id\":\"";
  auto at = raw.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + kKey.size();
  auto end = raw.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(raw.substr(start, end - start));
}

Result<SessionMemoryDraft> require_unreviewed(Connection& tx, std::string_view draft_id) {
  DADID_ASSIGN_OR_RETURN(auto draft, select_draft(tx, draft_id));
  if (!draft) return fail(DaemonError::database(fmt::format("draft not found: {}", draft_id)));
  // The status tested here comes from the decoded JSON, not from the status column, which is why
  // writers have to keep the two equal.
  if (draft->status != DraftStatus::kUnreviewed)
    return fail(DaemonError::database(
        fmt::format("draft {} is not unreviewed (status: {})", draft_id, status_token(draft->status))));
  return std::move(*draft);
}

Result<void> stamp_draft(Connection& tx, const SessionMemoryDraft& draft, std::string_view reviewer,
                         std::string_view reviewed_at) {
  // The status goes into both the column and the JSON, whereas the reviewer and the review time
  // are bound to their columns only. The caller must set `draft.status` beforehand.
  const std::string text = protocol::write_session_memory_draft(draft);
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "UPDATE session_memory_drafts SET status = ?, reviewer = ?, reviewed_at = ?, raw_json = ? WHERE id = ?",
          "stamp draft"));
  DADID_TRY(st.bind_all(status_token(draft.status), reviewer, reviewed_at, text, draft.id));
  return st.run();
}

Result<void> append_draft_audit(Connection& tx, const SessionMemoryDraft& draft, protocol::AuditAction action,
                                std::string_view actor, std::string_view occurred_at) {
  AuditRecord record;
  record.id = draft_audit_id(action, draft.id, occurred_at);
  record.occurred_at = std::string(occurred_at);
  record.actor = std::string(actor);
  record.action = action;
  record.target_id = draft.id;
  record.evidence = draft_evidence(draft);
  // The newest hash is read on the transaction that also inserts the new row. Were it read
  // outside, another writer could append in between and two rows would name the same predecessor.
  DADID_ASSIGN_OR_RETURN(auto prev, read_last_hash_with(tx));
  record.prev_record_hash = prev;
  // Hashed last, once the other fields have their final values; a field changed after this point
  // would no longer match the stored hash.
  DADID_ASSIGN_OR_RETURN(auto hash, canonical_record_hash(record));
  record.record_hash = hash;
  return insert_audit_row(tx, record);
}

}  // namespace drafts

Result<std::optional<SessionMemoryDraft>> DraftStore::get(std::string_view id) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "select draft"));
  return select_draft(conn.get(), id);
}

Result<std::vector<SessionMemoryDraft>> DraftStore::list(std::optional<DraftStatus> status) const {
  std::vector<SessionMemoryDraft> out;
  DADID_TRY(each_listed(status, [&](SessionMemoryDraft&& d) { out.push_back(std::move(d)); }));
  return out;
}

Result<void> DraftStore::each_listed(std::optional<DraftStatus> status,
                                     const std::function<void(SessionMemoryDraft&&)>& each) const {
  DADID_ASSIGN_OR_RETURN(
      rows::Query q,
      status
          ? rows::query(pool_, "list drafts",
                        "SELECT raw_json FROM session_memory_drafts WHERE status = ? ORDER BY created_at ASC, id ASC",
                        status_token(*status))
          : rows::query(pool_, "list drafts",
                        "SELECT raw_json FROM session_memory_drafts ORDER BY created_at ASC, id ASC"));
  for (;;) {
    // A failed step ends the whole listing with an error, unlike a row that merely fails to
    // decode, which is skipped below. Drafts already handed to `each` are not taken back.
    DADID_ASSIGN_OR_RETURN(const bool row, q.st.step());
    if (!row) return {};
    const std::string raw = q.st.column_text(0);
    auto draft = drafts::decode_draft(raw);
    if (!draft) {
      spdlog::warn("skipping undecodable draft row; re-extract or delete it draft_id={} error={}",
                   drafts::undecodable_draft_id(raw).value_or("<unknown>"), draft.error().display());
      continue;
    }
    each(std::move(*draft));
  }
}

Result<void> DraftStore::write(std::string_view verb, std::string_view sql, const SessionMemoryDraft& d) const {
  // Encoding comes first, so a draft that would not read back is refused before a query is
  // prepared.
  DADID_ASSIGN_OR_RETURN(auto text, drafts::encode_draft(d));
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("{} draft", verb), sql, d.id, d.session_id, status_token(d.status),
                          drafts::enum_token(d.extractor), d.redaction_policy_version, d.created_at, text));
  return q.st.run();
}

Result<void> DraftStore::insert(const SessionMemoryDraft& draft) const { return write("insert", kInsertSql, draft); }

Result<void> DraftStore::upsert(const SessionMemoryDraft& draft) const { return write("upsert", kUpsertSql, draft); }

// The shared body of accept and transition. Any early return inside the lambda is an error result,
// so the status change and its audit row depend on every step before them succeeding.
Result<SessionMemoryDraft> DraftStore::review(std::string_view operation, std::string_view draft_id,
                                              std::string_view reviewer, std::string_view reviewed_at,
                                              DraftStatus status, protocol::AuditAction action,
                                              bool accept_checks, const SessionMemoryDraft* as_checked) const {
  const std::string commit = fmt::format("commit {} tx", operation);
  return rows::transaction(pool_, {"begin draft tx", commit}, [&](Connection& tx) -> Result<SessionMemoryDraft> {
    DADID_ASSIGN_OR_RETURN(auto draft, drafts::require_unreviewed(tx, draft_id));
    // Has to run before the status is changed: the copy from check_accept is still unreviewed, so
    // a later comparison would find a difference every time.
    if (as_checked != nullptr && draft != *as_checked) {
      return fail(DaemonError::database(
          fmt::format("draft {} changed while it was being accepted; accept it again", draft_id)));
    }
    // Repeated even if check_accept has passed, because that call held no transaction and a caller
    // may also accept without having made it.
    if (accept_checks) {
      DADID_TRY(drafts::reject_if_secrets(draft));
      DADID_TRY(drafts::reject_if_not_memory_worthy(draft));
    }
    // Stamping takes the new status from this object, and the same object is returned, so the
    // caller receives the draft as it was written.
    draft.status = status;
    DADID_TRY(drafts::stamp_draft(tx, draft, reviewer, reviewed_at));
    DADID_TRY(drafts::append_draft_audit(tx, draft, action, reviewer, reviewed_at));
    return draft;
  });
}

Result<void> DraftStore::transition(std::string_view draft_id, std::string_view reviewer,
                                    std::string_view reviewed_at, DraftStatus status,
                                    protocol::AuditAction action) const {
  // Passes false for the accept checks, so a draft that holds secrets or lacks evidence can still
  // be corrected or rejected.
  DADID_TRY(review("transition", draft_id, reviewer, reviewed_at, status, action, false));
  return {};
}

Result<SessionMemoryDraft> DraftStore::accept(std::string_view draft_id, std::string_view reviewer,
                                              std::string_view reviewed_at,
                                              const SessionMemoryDraft* as_checked) const {
  return review("accept", draft_id, reviewer, reviewed_at, DraftStatus::kAccepted, protocol::AuditAction::kDraftAccepted,
                true, as_checked);
}

Result<SessionMemoryDraft> DraftStore::check_accept(std::string_view draft_id) const {
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "select draft"));
  // This read takes no write transaction, so the answer holds only for this moment. Handing the
  // returned draft to accept as `as_checked` is what detects a change made afterwards.
  DADID_ASSIGN_OR_RETURN(auto draft, drafts::require_unreviewed(conn.get(), draft_id));
  DADID_TRY(drafts::reject_if_secrets(draft));
  DADID_TRY(drafts::reject_if_not_memory_worthy(draft));
  return draft;
}

Result<void> DraftStore::set_do_not_share(std::string_view draft_id, bool value, std::string_view at) const {
  return pool_.with_transaction([&](Connection& conn) -> Result<void> {
    DADID_ASSIGN_OR_RETURN(auto draft, select_draft(conn, draft_id));
    if (!draft) return fail(DaemonError::database(fmt::format("draft not found: {}", draft_id)));
    draft->do_not_share = value;
    // The flag has no column in this update and lives in the JSON, so the whole record is encoded
    // again, including the check that it reads back.
    DADID_ASSIGN_OR_RETURN(auto text, drafts::encode_draft(*draft));
    DADID_ASSIGN_OR_RETURN(auto st,
                           conn.prepare("UPDATE session_memory_drafts SET raw_json = ?, reviewed_at = ? WHERE id = ?",
                                        "set do_not_share"));
    DADID_TRY(st.bind_all(text, at, draft_id));
    return st.run();
  });
}

Result<bool> DraftStore::delete_for_session_in_tx(Connection& tx, std::string_view session_id) {
  DADID_ASSIGN_OR_RETURN(auto st, tx.prepare("DELETE FROM session_memory_drafts WHERE id = ?", "delete draft"));
  // Finds the row by its id, built as "draft_" plus the session id, and not by the session_id
  // column: session "s1" removes the row "draft_s1". A draft stored under an id of another form is
  // not matched.
  DADID_TRY(st.bind(1, "draft_" + std::string(session_id)));
  DADID_TRY(st.run());
  // The count belongs to the latest write on this connection, so it must be read before another
  // statement changes rows.
  return tx.changes() > 0;
}

}  // namespace dadid::daemon::store
