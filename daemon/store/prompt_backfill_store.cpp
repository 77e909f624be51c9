#include "daemon/store/prompt_backfill_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store::prompt_backfill {

Result<std::vector<UnclassifiedPrompt>> list_unclassified(const LedgerPool& pool, std::string_view kind,
                                                          const std::optional<std::string>& after_id,
                                                          std::int64_t limit) {
  constexpr std::string_view kContext = "query unclassified prompts";
  auto q = after_id
               ? rows::query(pool, kContext,
                             "SELECT id, json_extract(raw_json, '$.authorSignals.parentSessionId') FROM "
                             "agent_session_events WHERE kind = ? AND authorship IS NULL AND id > ? ORDER BY id ASC "
                             "LIMIT ?",
                             kind, *after_id, limit)
               : rows::query(pool, kContext,
                             "SELECT id, json_extract(raw_json, '$.authorSignals.parentSessionId') FROM "
                             "agent_session_events WHERE kind = ? AND authorship IS NULL ORDER BY id ASC LIMIT ?",
                             kind, limit);
  if (!q) return fail(q.error());
  std::vector<UnclassifiedPrompt> out;
  auto r = rows::each_row(q->st, [&](const Statement& s) {
    out.push_back({s.column_text(0), s.column_optional_text(1)});
  });
  if (!r) return fail(r.error());
  return out;
}

Result<bool> write_verdict(const LedgerPool& pool, std::string_view id, std::string_view verdict_json,
                           std::string_view authorship) {
  auto q = rows::query(pool, "backfill authorship",
                       "UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.authorship', json(?)), "
                       "authorship = ? WHERE id = ? AND authorship IS NULL AND "
                       "COALESCE(json_extract(raw_json, '$.authorship.declared'), 0) <> 1",
                       verdict_json, authorship, id);
  if (!q) return fail(q.error());
  if (auto r = q->st.run(); !r) return fail(r.error());
  return q->conn->changes() > 0;
}

}  // namespace dadid::daemon::store::prompt_backfill
