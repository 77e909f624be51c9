/*
 * Stores in the ledger the codify proposals and their outcomes, the decision gate's state per
 * session and day, and the upload and approval records for shared memories. Most calls run one
 * statement through the store's pool, while the calls ending in _in_tx use the caller's connection
 * and so join its transaction. Writes that can meet an existing row are upserts or ignored
 * inserts, so a repeated call succeeds and no order between calls is required. Lookups return an
 * empty optional for a missing row, which keeps it apart from a failed query.
 */
#include "daemon/store/codify_proposal_store.hpp"

#include <fmt/format.h>

#include <set>

#include "daemon/base/ids.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace codify_proposals {

// The set both sorts and removes duplicates, so "Run tests, run!" and "tests run" both reduce to
// {run, tests}. Text without any word hashes the label alone, so all such texts share one key.
std::string pattern_key(std::string_view text) {
  std::set<std::string> tokens;
  for (auto piece : unicode::split_alphanumeric(text)) tokens.insert(unicode::to_lower(piece));
  // Stored rows are found by this hash, so a change to the label, the separator or the tokenizing
  // orphans the existing ones.
  std::string material = "dadid:codify-pattern:v1";
  // The separator is not alphanumeric and so cannot occur inside a token; without it {ab, c} and
  // {a, bc} would hash alike.
  for (const auto& t : tokens) {
    material += '\x1f';
    material += t;
  }
  return sha256_hex(material).substr(0, 32);
}

}  // namespace codify_proposals

// The column indexes below follow the order of the SELECT list, so change the two together.
Result<std::optional<CodifyProposalRow>> CodifyProposalStore::get(std::string_view key) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "read codify proposal",
                          "SELECT last_proposed_at, proposal_count, dismissed_at, accepted_at FROM codify_proposals "
                          "WHERE pattern_key = ?1",
                          key));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<CodifyProposalRow>{};
  return std::optional<CodifyProposalRow>(CodifyProposalRow{
      q.st.column_optional_text(0), q.st.column_int64(1), q.st.column_optional_text(2), q.st.column_optional_text(3)});
}

// A first showing inserts a count of 1, and a second finds the row and makes it 2. The increment
// reads the stored count through the table name, since excluded.proposal_count is the 1 just
// offered. Earlier outcome times stay as they are.
Result<void> CodifyProposalStore::record_shown(std::string_view key, std::string_view rule_text,
                                               std::string_view now) const {
  DADID_ASSIGN_OR_RETURN(
      auto q,
      rows::query(pool_, "record codify proposal",
                  "INSERT INTO codify_proposals (pattern_key, rule_text, last_proposed_at, proposal_count) "
                  "VALUES (?1, ?2, ?3, 1) ON CONFLICT(pattern_key) DO UPDATE SET rule_text = excluded.rule_text, "
                  "last_proposed_at = excluded.last_proposed_at, proposal_count = "
                  "codify_proposals.proposal_count + 1",
                  key, rule_text, now));
  return q.st.run();
}

Result<void> CodifyProposalStore::set_outcome(CodifyOutcome outcome, std::string_view key,
                                              std::string_view rule_text, std::string_view now) const {
  // The column comes from the enum, never from caller text.
  const std::string_view column = outcome == CodifyOutcome::kAccepted ? "accepted_at" : "dismissed_at";
  // SQL parameters can stand for values but not for column names, hence the formatting. Only the
  // chosen column is written: a dismissal followed by an acceptance leaves both times set. The
  // insert branch records an outcome even for a key that was never shown.
  const std::string sql = fmt::format(
      "INSERT INTO codify_proposals (pattern_key, rule_text, {0}) VALUES (?1, ?2, ?3) ON CONFLICT(pattern_key) DO "
      "UPDATE SET rule_text = excluded.rule_text, {0} = excluded.{0}",
      column);
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, fmt::format("record codify {}", column), sql, key, rule_text, now));
  return q.st.run();
}

// No row means nothing was recorded for that session and day; a row with an empty answered_at
// means the gate fired and still waits for an answer.
Result<std::optional<GateSuppressionRow>> GateSuppressionStore::get(std::string_view session_id,
                                                                    std::string_view local_day) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("get gate_suppression {}/{}", session_id, local_day),
                          "SELECT answered_at, declined_reason FROM gate_suppression WHERE session_id = ? AND "
                          "local_day = ?",
                          session_id, local_day));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<GateSuppressionRow>{};
  return std::optional<GateSuppressionRow>(
      GateSuppressionRow{q.st.column_optional_text(0), q.st.column_optional_text(1)});
}

// A second firing on the same day also returns success, so the result does not tell a caller
// whether the row is new.
Result<void> GateSuppressionStore::mark_fired(std::string_view session_id, std::string_view local_day) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("mark_fired gate_suppression {}/{}", session_id, local_day),
                          "INSERT OR IGNORE INTO gate_suppression (session_id, local_day) VALUES (?, ?)", session_id,
                          local_day));
  return q.st.run();
}

// Creates the row if mark_fired has not run. A later answer replaces the earlier time, and
// declined_reason is left untouched.
Result<void> GateSuppressionStore::mark_answered(std::string_view session_id, std::string_view local_day,
                                                 std::string_view answered_at) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("mark_answered gate_suppression {}/{}", session_id, local_day),
                          "INSERT INTO gate_suppression (session_id, local_day, answered_at) VALUES (?, ?, ?) ON "
                          "CONFLICT(session_id, local_day) DO UPDATE SET answered_at = excluded.answered_at",
                          session_id, local_day, answered_at));
  return q.st.run();
}

// One row per memory and workspace: sharing again moves shared_at forward to the given time
// instead of adding a row.
Result<void> SharedMemoryStore::mark_shared(std::string_view memory_id, std::string_view workspace_id,
                                            std::string_view shared_at) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("mark_shared {}", memory_id),
                          "INSERT INTO shared_memories (memory_id, workspace_id, shared_at) VALUES (?, ?, ?) ON "
                          "CONFLICT(memory_id, workspace_id) DO UPDATE SET shared_at = excluded.shared_at",
                          memory_id, workspace_id, shared_at));
  return q.st.run();
}

Result<bool> SharedMemoryStore::is_shared(std::string_view memory_id, std::string_view workspace_id) const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, fmt::format("is_shared {}", memory_id),
                                             "SELECT 1 FROM shared_memories WHERE memory_id = ? AND workspace_id = ?",
                                             memory_id, workspace_id));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  // The row's existence is the answer; the selected 1 is never read.
  return row;
}

// Removes the memory's rows for every workspace, and succeeds when there are none. On the caller's
// connection the deletion commits or rolls back with the rest of its transaction.
Result<void> SharedMemoryStore::delete_for_memory_in_tx(Connection& tx, std::string_view memory_id) {
  DADID_ASSIGN_OR_RETURN(auto st, tx.prepare("DELETE FROM shared_memories WHERE memory_id = ?",
                                             fmt::format("delete shared_memories {}", memory_id)));
  DADID_TRY(st.bind(1, memory_id));
  return st.run();
}

// A renewed approval replaces approver, time, hash and policy version together, so a stored hash
// is never paired with an earlier approver.
Result<void> ShareApprovalStore::approve_in_tx(Connection& tx, const ShareApproval& a) {
  DADID_ASSIGN_OR_RETURN(
      auto st,
      tx.prepare(
          "INSERT INTO share_approvals (memory_id, workspace_id, approver, approved_at, memory_hash, "
          "redaction_policy_version) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(memory_id, workspace_id) DO UPDATE SET "
          "approver = excluded.approver, approved_at = excluded.approved_at, memory_hash = excluded.memory_hash, "
          "redaction_policy_version = excluded.redaction_policy_version",
          fmt::format("approve_share {}", a.memory_id)));
  // The order must match the column list of the INSERT, as the placeholders are positional.
  DADID_TRY(
      st.bind_all(a.memory_id, a.workspace_id, a.approver, a.approved_at, a.memory_hash, a.redaction_policy_version));
  return st.run();
}

Result<std::optional<std::optional<std::string>>> ShareApprovalStore::approved_hash(
    std::string_view memory_id, std::string_view workspace_id) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, fmt::format("approved_hash {}", memory_id),
                          "SELECT memory_hash FROM share_approvals WHERE memory_id = ? AND workspace_id = ?", memory_id,
                          workspace_id));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  if (!row) return std::optional<std::optional<std::string>>{};
  // The outer optional says an approval exists, the inner one whether it has a hash. Callers must
  // test both levels: an approval with a NULL hash returns a set outer value holding an empty
  // inner one.
  return std::optional<std::optional<std::string>>(q.st.column_optional_text(0));
}

// Drops the approvals for all workspaces; upload records are a separate table, cleared by
// SharedMemoryStore's own deletion.
Result<void> ShareApprovalStore::delete_for_memory_in_tx(Connection& tx, std::string_view memory_id) {
  DADID_ASSIGN_OR_RETURN(auto st, tx.prepare("DELETE FROM share_approvals WHERE memory_id = ?",
                                             fmt::format("delete share_approvals {}", memory_id)));
  DADID_TRY(st.bind(1, memory_id));
  return st.run();
}

}  // namespace dadid::daemon::store
