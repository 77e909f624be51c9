/*
 * Selects the sessions a workspace still has to receive and keeps their upload progress in
 * `stream_cursor`. kEligible is the filter shared by pending and counts, so both judge opt-ins and
 * earlier uploads alike; pending narrows it further to sessions that are due. A caller takes
 * sessions from pending and reports each outcome through mark_uploaded, which takes the session
 * out of the queue, or record_failure, which holds it back until a given time.
 */
#include "daemon/store/stream_queue.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

namespace {

// Sessions of a repository opted in for ?1 where no checkout of it is opted
// out for ?1, with their cursor row for ?1 (if any), never uploaded there.
constexpr std::string_view kEligible =
    "FROM agent_sessions s "
    "JOIN stream_optin o ON o.workspace_id = ?1 AND o.enabled = 1 AND o.scope_kind = 'repository' "
    "AND o.scope_id = s.repository_id "
    "LEFT JOIN stream_cursor c ON c.workspace_id = ?1 AND c.session_id = s.id "
    "WHERE s.repository_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM stream_optin w JOIN repo_instances ri ON ri.repo_instance_id = w.scope_id "
    "WHERE w.workspace_id = ?1 AND w.scope_kind = 'repo_instance' AND w.enabled = 0 "
    "AND ri.repository_id = s.repository_id) "
    "AND c.uploaded_at IS NULL ";

}  // namespace

// A session without a cursor row passes too: the LEFT JOIN gives NULL for uploaded_at and
// next_attempt_at, and COALESCE turns its progress and attempts into 0. Times are compared as
// text, so `now` and the stored times must share one format to sort correctly. SQLite reads a
// negative limit as no limit.
Result<std::vector<PendingSession>> StreamQueue::pending(std::string_view workspace_id, std::string_view now,
                                                         std::int64_t limit) const {
  constexpr std::string_view kContext = "read stream queue";
  // Only ended sessions: one sent while open would be marked uploaded with
  // its first events only. A session backing off waits for its time.
  const std::string sql = std::string(
                              "SELECT s.id, s.repository_id, s.agent, s.started_at, s.redaction_policy_version, "
                              "COALESCE(c.last_event_seq, 0), COALESCE(c.attempts, 0) ") +
                          std::string(kEligible) +
                          "AND s.ended_at IS NOT NULL "
                          "AND (c.next_attempt_at IS NULL OR c.next_attempt_at <= ?3) "
                          "ORDER BY s.started_at ASC LIMIT ?2";
  // Arguments follow the parameter numbers, not their order in the text: ?2 is the limit and ?3
  // the time. In counts, ?2 is the time.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, kContext, sql, workspace_id, limit, now));
  std::vector<PendingSession> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& st) {
    out.push_back(PendingSession{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                                 st.column_text(4), st.column_int64(5), st.column_int64(6)});
  }));
  return out;
}

// Setting uploaded_at is what drops the session from kEligible. The time comes from SQLite's
// clock, in UTC with milliseconds, not from the caller.
Result<void> StreamQueue::mark_uploaded(std::string_view workspace_id, std::string_view session_id,
                                        std::int64_t event_count, std::string_view body_sha256) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "advance stream cursor",
                          "INSERT INTO stream_cursor (workspace_id, session_id, last_event_seq, body_sha256, "
                          "uploaded_at) VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
                          "ON CONFLICT(workspace_id, session_id) DO UPDATE SET "
                          "last_event_seq = excluded.last_event_seq, body_sha256 = excluded.body_sha256, "
                          "uploaded_at = excluded.uploaded_at, attempts = 0, last_error = NULL, "
                          "next_attempt_at = NULL",
                          workspace_id, session_id, event_count, body_sha256));
  return q.st.run();
}

// The first failure inserts attempts = 1 and later ones add 1 to the stored row, so three in a row
// give 3. On conflict, uploaded_at and last_event_seq keep their values.
Result<void> StreamQueue::record_failure(std::string_view workspace_id, std::string_view session_id,
                                         std::string_view error, std::string_view next_attempt_at) const {
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "record stream failure",
                          "INSERT INTO stream_cursor (workspace_id, session_id, last_event_seq, attempts, last_error, "
                          "next_attempt_at) VALUES (?1, ?2, 0, 1, ?3, ?4) "
                          "ON CONFLICT(workspace_id, session_id) DO UPDATE SET attempts = stream_cursor.attempts + 1, "
                          "last_error = excluded.last_error, next_attempt_at = excluded.next_attempt_at",
                          workspace_id, session_id, error, next_attempt_at));
  return q.st.run();
}

Result<StreamQueueCounts> StreamQueue::counts(std::string_view workspace_id, std::string_view now) const {
  constexpr std::string_view kContext = "count stream queue";
  // Each comparison yields 0 or 1, so SUM counts the matches; over no rows SUM is NULL, hence
  // COALESCE. The `<=` and `>` tests exclude each other: a session whose next attempt equals `now`
  // counts as waiting, not as backing off.
  const std::string sql =
      std::string("SELECT "
                  "COALESCE(SUM(s.ended_at IS NOT NULL AND (c.next_attempt_at IS NULL OR c.next_attempt_at <= ?2)), 0), "
                  "COALESCE(SUM(s.ended_at IS NOT NULL AND c.next_attempt_at > ?2), 0), "
                  "COALESCE(SUM(s.ended_at IS NULL), 0), "
                  "(SELECT c2.last_error FROM stream_cursor c2 WHERE c2.workspace_id = ?1 AND c2.uploaded_at IS NULL "
                  "AND c2.next_attempt_at > ?2 ORDER BY c2.next_attempt_at DESC LIMIT 1) ") +
      std::string(kEligible);
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, kContext, sql, workspace_id, now));
  DADID_ASSIGN_OR_RETURN(const bool row, q.st.step());
  StreamQueueCounts out;
  if (row) {
    out.waiting = q.st.column_int64(0);
    out.backing_off = q.st.column_int64(1);
    out.waiting_for_end = q.st.column_int64(2);
    // The sub-select does not apply kEligible, so it can find an error while nothing is backing
    // off, for example after a repository is opted out; last_error then stays empty.
    if (out.backing_off > 0) out.last_error = q.st.column_optional_text(3);
  }
  return out;
}

}  // namespace dadid::daemon::store
