/*
 * Builds the deletes of one retention pass as SQL text and runs them one at a time.
 * prune_statements decides what may go and in which order, and the caller passes each text to
 * delete_where in that order. Every statement commits by itself, so rows already deleted stay
 * deleted when a later one fails.
 */
#include "daemon/store/retention_store.hpp"

#include <fmt/format.h>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store::retention {

// For 30 days the modifier is '-30 days'. The result is UTC text with milliseconds and is compared
// with the columns as text, so stored times need the same form.
std::string cutoff_expr(std::uint32_t days) {
  return fmt::format("strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-{} days')", days);
}

std::vector<PruneStatement> prune_statements(std::uint32_t days, KeepUnsent keep) {
  const std::string c = cutoff_expr(days);
  const std::string keep_feedback =
      keep.feedback ? " AND NOT EXISTS (SELECT 1 FROM feedback_outbox o WHERE o.feedback_id = feedback.id)" : "";
  // An old event may go if it is marked no_sync, or if it was uploaded and is not parked. With
  // last_uploaded_seq at 40, seq 40 may go and 41 stays. An event without a seq row also stays,
  // and a missing sync_state row counts as 0.
  const std::string keep_events =
      keep.events ? " AND (no_sync = 1 OR (EXISTS (SELECT 1 FROM event_ingest_seq s WHERE s.event_id = events.id AND "
                    "s.seq <= COALESCE((SELECT last_uploaded_seq FROM sync_state WHERE table_name = 'events'), 0)) "
                    "AND NOT EXISTS (SELECT 1 FROM workspace_sync_parked p WHERE p.table_name = 'events' AND "
                    "p.item_id = events.id)))"
                  : "";
  // A session still running has a NULL ended_at, which is never below the cutoff, so neither it
  // nor its events are deleted.
  return {
      {"feedback", fmt::format("DELETE FROM feedback WHERE created_at < {}{}", c, keep_feedback)},
      {"guidance", fmt::format("DELETE FROM guidance WHERE created_at < {} AND NOT EXISTS "
                               "(SELECT 1 FROM feedback f WHERE f.guidance_id = guidance.id)",
                               c)},
      {"events", fmt::format("DELETE FROM events WHERE occurred_at < {} AND NOT EXISTS "
                             "(SELECT 1 FROM guidance g WHERE g.event_id = events.id){}",
                             c, keep_events)},
      {"nudge_events", fmt::format("DELETE FROM nudge_events WHERE created_at < {}", c)},
      {"merge_guard_hook_heartbeats", fmt::format("DELETE FROM merge_guard_hook_heartbeats WHERE last_seen < {}", c)},
      {"agent_session_events",
       fmt::format("DELETE FROM agent_session_events WHERE observed_at < {0} AND session_id IN (SELECT id FROM "
                   "agent_sessions WHERE ended_at IS NOT NULL AND ended_at < {0})",
                   c)},
      {"agent_sessions", fmt::format("DELETE FROM agent_sessions WHERE ended_at < {} AND NOT EXISTS "
                                     "(SELECT 1 FROM agent_session_events e WHERE e.session_id = agent_sessions.id) "
                                     "AND NOT EXISTS (SELECT 1 FROM session_artifacts a WHERE a.session_id = "
                                     "agent_sessions.id)",
                                     c)},
      {"session_memory_drafts",
       fmt::format("DELETE FROM session_memory_drafts WHERE created_at < {} AND status != 'accepted'", c)},
  };
}

Result<std::uint64_t> delete_where(const LedgerPool& pool, std::string_view sql, std::string_view table) {
  const std::string context = fmt::format("retention delete from {}", table);
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, context));
  DADID_TRY(conn->exec_script(sql, context));
  // changes() reports only the latest delete on this connection, so sql should hold a single
  // statement.
  return static_cast<std::uint64_t>(conn->changes());
}

}  // namespace dadid::daemon::store::retention
