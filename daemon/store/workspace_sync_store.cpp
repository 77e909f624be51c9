/*
 * Stores the upload state of workspace sync: health rows, parked items, the feedback outbox and
 * the cursors in sync_state. Events and feedback are tracked differently. An event waits while its
 * sequence number lies past the events cursor, so parking one has to move that cursor. Feedback
 * waits while it is in the outbox and not parked, so parking only hides it and an acknowledgement
 * deletes it. Where an operation changes two tables, both changes share one transaction.
 */
#include "daemon/store/workspace_sync_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// The order is a contract: health_row reads these columns by position and put_health binds its
// values in the same order. A new column needs a change in both, and one more question mark in
// put_health.
constexpr std::string_view kHealthColumns =
    "workspace_id, task, last_attempt_at, last_success_at, failures_in_a_row, failing_since, last_error, "
    "next_attempt_at, refused_item_id, refused_in_a_row";

// The statement must stand on a row selected with kHealthColumns. Columns read as optional may be
// NULL, which means nothing has been recorded.
SyncHealth health_row(const Statement& st) {
  SyncHealth h;
  h.workspace_id = st.column_text(0);
  h.task = st.column_text(1);
  h.last_attempt_at = st.column_optional_text(2);
  h.last_success_at = st.column_optional_text(3);
  h.failures_in_a_row = st.column_int64(4);
  h.failing_since = st.column_optional_text(5);
  h.last_error = st.column_optional_text(6);
  h.next_attempt_at = st.column_optional_text(7);
  h.refused_item_id = st.column_optional_text(8);
  h.refused_in_a_row = st.column_int64(9);
  return h;
}

// For COUNT(*) queries, which yield one row even when nothing matches; the 0 for a missing row is
// only a fallback.
Result<std::int64_t> single_count(Statement& st) {
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return 0;
  return st.column_int64(0);
}

// Works on the caller's connection, so park_event can run it inside its transaction while
// park_feedback runs it alone.
Result<void> insert_parked(Connection& tx, std::string_view workspace_id, std::string_view table,
                           std::string_view item_id, long status, std::string_view error, std::string_view at) {
  // A row that clashes on a unique key is replaced whole, so the latest status, error and time
  // win.
  DADID_ASSIGN_OR_RETURN(auto st, tx.prepare("INSERT OR REPLACE INTO workspace_sync_parked (workspace_id, table_name, "
                                             "item_id, status, error, parked_at) VALUES (?, ?, ?, ?, ?, ?)",
                                             "park sync item"));
  // `long` has 32 bits on some platforms, so the status is widened to the type that parked() reads
  // back.
  DADID_TRY(st.bind_all(workspace_id, table, item_id, static_cast<std::int64_t>(status), error, at));
  return st.run();
}

}  // namespace

Result<std::optional<SyncHealth>> WorkspaceSyncStore::health(std::string_view workspace_id,
                                                             std::string_view task) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "get sync health",
                          fmt::format("SELECT {} FROM workspace_sync_health WHERE workspace_id = ? AND task = ?",
                                      kHealthColumns),
                          workspace_id, task));
  DADID_ASSIGN_OR_RETURN(auto row, q.st.step());
  // No row is a success with an empty optional, so callers can tell a task without a record from a
  // failed read.
  if (!row) return std::optional<SyncHealth>{};
  return std::optional<SyncHealth>(health_row(q.st));
}

Result<std::vector<SyncHealth>> WorkspaceSyncStore::health_all(std::string_view workspace_id) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "list sync health",
                          fmt::format("SELECT {} FROM workspace_sync_health WHERE workspace_id = ? ORDER BY task",
                                      kHealthColumns),
                          workspace_id));
  std::vector<SyncHealth> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& st) { out.push_back(health_row(st)); }));
  return out;
}

// Nothing is merged with the old row: a field left unset in `h` loses its earlier value. To change
// one field, read the row with health(), alter it and store it whole.
Result<void> WorkspaceSyncStore::put_health(const SyncHealth& h) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "put sync health",
                          fmt::format("INSERT OR REPLACE INTO workspace_sync_health ({}) VALUES "
                                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      kHealthColumns),
                          h.workspace_id, h.task, h.last_attempt_at, h.last_success_at, h.failures_in_a_row,
                          h.failing_since, h.last_error, h.next_attempt_at, h.refused_item_id, h.refused_in_a_row));
  return q.st.run();
}

Result<void> WorkspaceSyncStore::park_event(std::string_view workspace_id, std::int64_t seq,
                                            const protocol::DadidEvent& event, long status, std::string_view error,
                                            std::string_view parked_at) const {
  // Both writes must succeed together. A cursor moved without the parked row would skip the event
  // with no trace; a parked row without the move would leave the event waiting.
  return rows::transaction(pool_, {"park event", "park event"}, [&](Connection& tx) -> Result<void> {
    DADID_TRY(insert_parked(tx, workspace_id, "events", event.id, status, error, parked_at));
    // The cursor only moves forward: with it at 12, parking seq 10 stores the parked row and
    // leaves 12, while seq 13 moves it to 13. An update held back by the WHERE is not an error.
    // The cursor row is keyed by table name, not by workspace.
    DADID_ASSIGN_OR_RETURN(
        auto st, tx.prepare("INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
                            "VALUES ('events', ?, ?, ?) ON CONFLICT(table_name) DO UPDATE SET "
                            "last_uploaded_id = excluded.last_uploaded_id, last_uploaded_at = excluded.last_uploaded_at, "
                            "last_uploaded_seq = excluded.last_uploaded_seq "
                            "WHERE excluded.last_uploaded_seq > sync_state.last_uploaded_seq",
                            "park event"));
    // last_uploaded_at receives the event's own observed_at, not the time of parking. Every event
    // at or below `seq` stops counting as waiting, so earlier ones must be dealt with first.
    DADID_TRY(st.bind_all(event.id, event.observed_at, seq));
    return st.run();
  });
}

Result<void> WorkspaceSyncStore::park_feedback(std::string_view workspace_id, const protocol::Feedback& feedback,
                                               long status, std::string_view error,
                                               std::string_view parked_at) const {
  // One statement is enough here, so there is no transaction. The outbox and the feedback cursor
  // stay untouched; feedback_outbox and feedback_waiting leave the row out by looking in the
  // parked table.
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool_, "park feedback"));
  return insert_parked(*conn, workspace_id, "feedback", feedback.id, status, error, parked_at);
}

Result<std::vector<ParkedItem>> WorkspaceSyncStore::parked(std::string_view workspace_id) const {
  // Table name and item id break ties, so items parked at the same time keep a stable order.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "list parked sync items",
                                             "SELECT table_name, item_id, status, error, parked_at FROM "
                                             "workspace_sync_parked WHERE workspace_id = ? "
                                             "ORDER BY parked_at, table_name, item_id",
                                             workspace_id));
  std::vector<ParkedItem> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& st) {
    // Filled by position, so the SELECT list must follow the member order of ParkedItem.
    out.push_back({st.column_text(0), st.column_text(1), st.column_int64(2), st.column_text(3), st.column_text(4)});
  }));
  return out;
}

Result<std::vector<protocol::Feedback>> WorkspaceSyncStore::feedback_outbox(std::string_view workspace_id,
                                                                            std::int64_t limit) const {
  constexpr std::string_view kContext = "list feedback outbox";
  // The parked test includes the workspace, so feedback parked for one workspace is still offered
  // for another. The id settles the order of rows created at the same time.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, kContext,
                          "SELECT f.raw_json FROM feedback_outbox o JOIN feedback f ON f.id = o.feedback_id "
                          "WHERE NOT EXISTS (SELECT 1 FROM workspace_sync_parked p WHERE p.workspace_id = ? AND "
                          "p.table_name = 'feedback' AND p.item_id = o.feedback_id) "
                          "ORDER BY o.created_at ASC, o.feedback_id ASC LIMIT ?",
                          workspace_id, limit));
  DADID_ASSIGN_OR_RETURN(auto stored, rows::texts(q.st));
  return rows::decode_all<protocol::Feedback>(stored, "deserialize feedback",
                                              [](const std::string& t) { return protocol::read_feedback(t); });
}

Result<void> WorkspaceSyncStore::feedback_acknowledged(const protocol::Feedback& feedback) const {
  return rows::transaction(pool_, {"acknowledge feedback", "acknowledge feedback"}, [&](Connection& tx) -> Result<void> {
    // Deleting an id that is no longer in the outbox changes no row and still succeeds, so
    // acknowledging the same feedback twice does no harm.
    DADID_ASSIGN_OR_RETURN(auto drop, tx.prepare("DELETE FROM feedback_outbox WHERE feedback_id = ?",
                                                 "acknowledge feedback"));
    DADID_TRY(drop.bind(1, feedback.id));
    DADID_TRY(drop.run());
    // The cursor row keeps its meaning (the furthest pair acknowledged); a
    // late row sent from the outbox never moves it back.
    DADID_ASSIGN_OR_RETURN(
        auto st,
        tx.prepare("INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
                   "VALUES ('feedback', ?, ?, 0) ON CONFLICT(table_name) DO UPDATE SET "
                   "last_uploaded_id = excluded.last_uploaded_id, last_uploaded_at = excluded.last_uploaded_at, "
                   "last_uploaded_seq = 0 WHERE (excluded.last_uploaded_at, excluded.last_uploaded_id) > "
                   "(sync_state.last_uploaded_at, sync_state.last_uploaded_id)",
                   "acknowledge feedback"));
    // The pair compares time first, then id. With the cursor at (t2, b), feedback (t2, c) moves
    // it, while (t2, a) and (t1, z) do not. The sequence number is written as 0 and plays no part
    // in this order.
    DADID_TRY(st.bind_all(feedback.id, feedback.created_at));
    return st.run();
  });
}

Result<std::int64_t> WorkspaceSyncStore::events_waiting(std::int64_t cap) const {
  // Without a cursor row the start is 0, so events with a sequence number above 0 count. The inner
  // LIMIT ends the scan early: with cap 100 and 5000 waiting the result is 100, to be read as "at
  // least 100". SQLite takes a negative LIMIT as no limit, so `cap` must not be negative.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "count waiting events",
                          "SELECT COUNT(*) FROM (SELECT 1 FROM event_ingest_seq s JOIN events e ON e.id = s.event_id "
                          "WHERE s.seq > COALESCE((SELECT last_uploaded_seq FROM sync_state WHERE table_name = "
                          "'events'), 0) AND e.no_sync = 0 LIMIT ?)",
                          cap));
  return single_count(q.st);
}

Result<std::int64_t> WorkspaceSyncStore::feedback_waiting(std::string_view workspace_id, std::int64_t cap) const {
  // Uses the same parked test as feedback_outbox; change the two together, or the count will not
  // match what is offered.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "count waiting feedback",
                          "SELECT COUNT(*) FROM (SELECT 1 FROM feedback_outbox o WHERE NOT EXISTS (SELECT 1 FROM "
                          "workspace_sync_parked p WHERE p.workspace_id = ? AND p.table_name = 'feedback' AND "
                          "p.item_id = o.feedback_id) LIMIT ?)",
                          workspace_id, cap));
  return single_count(q.st);
}

Result<std::int64_t> WorkspaceSyncStore::parked_count(std::string_view workspace_id, std::string_view table_name,
                                                      std::int64_t cap) const {
  // Parking writes the table names "events" and "feedback"; another name simply counts 0.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "count parked sync items",
                                             "SELECT COUNT(*) FROM (SELECT 1 FROM workspace_sync_parked WHERE "
                                             "workspace_id = ? AND table_name = ? LIMIT ?)",
                                             workspace_id, table_name, cap));
  return single_count(q.st);
}

}  // namespace dadid::daemon::store
