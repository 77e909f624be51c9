/*
 * Pages through prompt events that have no authorship verdict and writes verdicts back one row at
 * a time. The caller passes the last id of a page as after_id for the next, so rows left
 * unclassified do not come up again.
 */
#include "daemon/store/prompt_backfill_store.hpp"

#include "daemon/store/authorship_store.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store::prompt_backfill {

Result<std::vector<UnclassifiedPrompt>> list_unclassified(const LedgerPool& pool, std::string_view kind,
                                                          const std::optional<std::string>& after_id,
                                                          std::int64_t limit) {
  constexpr std::string_view kContext = "query unclassified prompts";
  const auto term = kind_term("kind", kind);
  std::string sql = "SELECT id, json_extract(raw_json, '$.authorSignals.parentSessionId') FROM agent_session_events "
                    "WHERE " +
                    term.sql + " AND authorship IS NULL";
  if (after_id) sql += " AND id > ?";
  sql += " ORDER BY id ASC LIMIT ?";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, kContext));
  DADID_ASSIGN_OR_RETURN(auto st, conn->prepare(sql, std::string(kContext)));
  // Positions depend on which placeholders the SQL received: the limit is parameter 3 with both a
  // bound kind and after_id, and 1 with neither. The binding order must follow the order of the
  // appended clauses.
  int at = 1;
  if (term.bound) DADID_TRY(st.bind(at++, kind));
  if (after_id) DADID_TRY(st.bind(at++, *after_id));
  DADID_TRY(st.bind(at, limit));
  std::vector<UnclassifiedPrompt> out;
  DADID_TRY(rows::each_row(st, [&](const Statement& s) {
    out.push_back({s.column_text(0), s.column_optional_text(1)});
  }));
  return out;
}

Result<bool> write_verdict(const LedgerPool& pool, std::string_view id, std::string_view verdict_json,
                           std::string_view authorship) {
  // One UPDATE sets the record and the column, so they cannot disagree. json(?) stores the verdict
  // as JSON rather than as a quoted string. COALESCE is needed because a missing declared flag
  // extracts as NULL, and NULL <> 1 would not be true, leaving the row out.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool, "backfill authorship",
                          "UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.authorship', json(?)), "
                          "authorship = ? WHERE id = ? AND authorship IS NULL AND "
                          "COALESCE(json_extract(raw_json, '$.authorship.declared'), 0) <> 1",
                          verdict_json, authorship, id));
  DADID_TRY(q.st.run());
  return q.conn->changes() > 0;
}

}  // namespace dadid::daemon::store::prompt_backfill
