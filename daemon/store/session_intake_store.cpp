#include "daemon/store/session_intake_store.hpp"

#include "dadid_json/record.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<void> link_session_repository(const LedgerPool& pool, std::string_view session_id,
                                     std::string_view repository_id) {
  auto q = rows::query(pool, "link session repository", "UPDATE agent_sessions SET repository_id = ? WHERE id = ?",
                       repository_id, session_id);
  if (!q) return fail(q.error());
  return q->st.run();
}

Result<std::vector<UserTurnRow>> list_user_turn_rows(const LedgerPool& pool, std::string_view session_id) {
  auto q = rows::query(pool, "list agent events",
                       // Number every row from the index and the small columns only,
                       // then read the stored JSON of the user rows alone.
                       "SELECT w.seq, e.kind, e.observed_at, json_extract(e.raw_json, '$.summary'), "
                       "json_extract(e.raw_json, '$.authorship.authorship') FROM (SELECT id, kind, ROW_NUMBER() OVER "
                       "(ORDER BY observed_at ASC, id ASC) AS seq FROM agent_session_events WHERE session_id = ?) AS w "
                       "JOIN agent_session_events AS e ON e.id = w.id WHERE w.kind IN ('task_prompt', "
                       "'user_decision') ORDER BY w.seq ASC",
                       session_id);
  if (!q) return fail(q.error());
  std::vector<UserTurnRow> out;
  std::optional<DaemonError> bad;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    UserTurnRow row;
    row.seq = s.column_int64(0);
    row.kind = s.column_text(1) == "user_decision" ? protocol::AgentSessionEventKind::kUserDecision
                                                   : protocol::AgentSessionEventKind::kTaskPrompt;
    row.observed_at = s.column_text(2);
    row.summary = s.column_optional_text(3);
    if (auto a = s.column_optional_text(4)) {
      auto parsed = ::dadid::json::from_wire<protocol::Authorship>(*a);
      if (!parsed && !bad) bad = db_error("list agent events", "unknown authorship " + *a);
      row.authorship = parsed ? std::optional(*parsed) : std::nullopt;
    }
    out.push_back(std::move(row));
  });
  if (!r) return fail(r.error());
  if (bad) return fail(*bad);
  return out;
}

Result<std::optional<bool>> event_no_sync(const LedgerPool& pool, std::string_view event_id) {
  auto q = rows::query(pool, "read no_sync", "SELECT no_sync FROM events WHERE id = ?", event_id);
  if (!q) return fail(q.error());
  auto row = q->st.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>(q->st.column_int64(0) != 0);
}

}  // namespace dadid::daemon::store
