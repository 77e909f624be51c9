/*
 * Streams a session's decoded events to a callback in (observed_at, id) order, optionally starting
 * past a given key. Each row carries the event JSON, the two mark values and the key, so a caller
 * can keep the last key it got and resume from there.
 */
#include "daemon/store/session_events_after.hpp"

#include <utility>

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<void> for_each_event_after(
    const LedgerPool& pool, std::string_view session_id, const std::optional<EventOrderKey>& after,
    const std::function<void(const SessionEventsMark&, EventOrderKey&&, protocol::AgentSessionEvent&&)>& each) {
  constexpr std::string_view kContext = "list agent events";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, kContext));
  // The counter and the count are constant subqueries, worked out once on
  // the statement's own snapshot, so they describe the rows it gives.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare(std::string("SELECT raw_json, IFNULL((SELECT rewrites FROM agent_session_event_versions WHERE "
                                "session_id = ?1), 0), (SELECT COUNT(*) FROM agent_session_events WHERE session_id = "
                                "?1), observed_at, id FROM agent_session_events WHERE session_id = ?1") +
                        (after ? " AND (observed_at, id) > (?2, ?3)" : "") + " ORDER BY observed_at ASC, id ASC",
                    std::string(kContext)));
  DADID_TRY(st.bind(1, session_id));
  // ?2 and ?3 are in the SQL only when `after` is set, so they are bound under the same condition.
  // The comparison is strict: after (T, b), event (T, b) is left out and (T, c) comes.
  if (after) {
    DADID_TRY(st.bind(2, after->observed_at));
    DADID_TRY(st.bind(3, after->id));
  }
  return rows::each_decoded(st, "deserialize agent event", protocol::read_agent_session_event,
                            [&](const Statement& row, protocol::AgentSessionEvent&& event) {
                              // The first mark value is 0 for a session without a versions row.
                              // The mark travels only with events, so when no row matches the
                              // caller gets no mark.
                              each(SessionEventsMark{row.column_int64(1), row.column_int64(2)},
                                   EventOrderKey{row.column_text(3), row.column_text(4)}, std::move(event));
                            });
}

}  // namespace dadid::daemon::store
