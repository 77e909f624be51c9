/*
 * Keeps the one consent row of the reveal and reads the ledger history the reveal works from.
 * ConsentStore writes, reads and removes the row with id 1, and removes the turn scores along with
 * it. RevealHistoryStore only reads and does not look at the consent row, so that check is up to
 * its caller. Its text columns go through text_or_empty, so a NULL or non-text value becomes an
 * empty text and does not fail the read.
 */
#include "daemon/store/reveal_store.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {
namespace {

// This is the JSON form of a whole record. The table does not use it: read and grant map the
// columns one by one, and only the source list is stored as JSON.
constexpr auto kConsentRecord = json::record<ConsentRecord>(
    "ConsentRecord", json::required("grantedAt", &ConsentRecord::granted_at),
    json::required("disclosureVersion", &ConsentRecord::disclosure_version),
    json::required("sources", &ConsentRecord::sources));

// The column when it holds text, else the empty text.
std::string text_or_empty(const Statement& st, int col) { return st.column_is_text(col) ? st.column_text(col) : ""; }

}  // namespace

DADID_JSON_RECORD_IMPL(ConsentRecord, kConsentRecord)

Result<std::optional<ConsentRecord>> ConsentStore::read() const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "read reveal consent",
                                             "SELECT granted_at, disclosure_version, sources FROM reveal_consent "
                                             "WHERE id = 1"));
  DADID_ASSIGN_OR_RETURN(const bool row, q.st.step());
  // No row means consent was not given or has been revoked; that is a normal answer, not an error.
  if (!row) return std::nullopt;
  ConsentRecord record{q.st.column_text(0), q.st.column_int64(1), {}};
  // A source list that cannot be parsed leaves sources empty, and the consent itself is still
  // returned.
  if (auto sources = json::read_text<std::vector<std::string>>(q.st.column_text(2))) record.sources = *std::move(sources);
  return record;
}

Result<ConsentRecord> ConsentStore::grant(std::string_view now) const {
  // Version and sources come from the program's own constants, so the row shows which disclosure
  // was in force when consent was given. Granting again overwrites all three values.
  ConsentRecord record{std::string(now), reveal::kDisclosureVersion,
                       std::vector<std::string>(std::begin(reveal::kSources), std::end(reveal::kSources))};
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "record reveal consent",
                          "INSERT INTO reveal_consent (id, granted_at, disclosure_version, sources) VALUES (1, ?, ?, ?) "
                          "ON CONFLICT(id) DO UPDATE SET granted_at = excluded.granted_at, disclosure_version = "
                          "excluded.disclosure_version, sources = excluded.sources",
                          record.granted_at, record.disclosure_version, json::write(record.sources)));
  DADID_TRY(q.st.run());
  return record;
}

Result<std::int64_t> ConsentStore::revoke_and_delete() const {
  // Both deletes share one transaction, so consent cannot disappear while the scores stay behind.
  // The result counts both tables: the consent row and 12 scores give 13.
  return rows::transaction(
      pool_, TxTexts{.begin = "begin reveal delete", .commit = "commit reveal delete"},
      [](Connection& conn) -> Result<std::int64_t> {
        std::int64_t removed = 0;
        for (const std::string_view sql : {"DELETE FROM reveal_consent", "DELETE FROM turn_scores"}) {
          DADID_TRY(run_statement(conn, sql, "reveal delete"));
          // Added inside the loop because the next delete overwrites the connection's count.
          removed += conn.changes();
        }
        return removed;
      });
}

Result<std::vector<RevealPromptRecord>> RevealHistoryStore::prompts(std::int64_t limit) const {
  // Oldest first, so the limit keeps the oldest prompts and drops the newest. The left join keeps
  // prompts whose session row is missing, with an empty repo, and the id settles equal times so
  // the order is repeatable.
  DADID_ASSIGN_OR_RETURN(
      auto q, rows::query(pool_, "reveal prompts",
                          "SELECT e.session_id, e.observed_at, e.raw_json, COALESCE(s.repo, '') AS repo, e.id FROM "
                          "agent_session_events e LEFT JOIN agent_sessions s ON s.id = e.session_id WHERE e.kind = "
                          "'task_prompt' ORDER BY e.observed_at ASC, e.id ASC LIMIT ?",
                          limit));
  std::vector<RevealPromptRecord> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(RevealPromptRecord{text_or_empty(s, 0), text_or_empty(s, 1), text_or_empty(s, 2),
                                     text_or_empty(s, 3), text_or_empty(s, 4)});
  }));
  return out;
}

Result<std::vector<RevealActionRecord>> RevealHistoryStore::actions(std::int64_t limit) const {
  // Takes events of every kind, grouped by session and in time order within each. The limit
  // applies to the whole list, so it can cut the last session short.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "reveal actions",
                                             "SELECT session_id, kind, observed_at, raw_json FROM agent_session_events "
                                             "ORDER BY session_id ASC, observed_at ASC, id ASC LIMIT ?",
                                             limit));
  std::vector<RevealActionRecord> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(
        RevealActionRecord{text_or_empty(s, 0), text_or_empty(s, 1), text_or_empty(s, 2), text_or_empty(s, 3)});
  }));
  return out;
}

Result<std::vector<RevealDecisionRecord>> RevealHistoryStore::decisions(std::int64_t limit) const {
  // Newest first, unlike prompts, so here the limit drops the oldest decisions.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "reveal decisions",
                                             "SELECT id, created_at, raw_json FROM decisions ORDER BY created_at DESC, "
                                             "id ASC LIMIT ?",
                                             limit));
  std::vector<RevealDecisionRecord> out;
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) {
    out.push_back(RevealDecisionRecord{text_or_empty(s, 0), text_or_empty(s, 1), text_or_empty(s, 2)});
  }));
  return out;
}

Result<std::vector<std::int64_t>> RevealHistoryStore::turn_scores() const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "reveal turn scores",
                                             "SELECT score FROM turn_scores ORDER BY session_id ASC, seq ASC"));
  std::vector<std::int64_t> out;
  // A score that is not an integer counts as 0 instead of being skipped, so the list keeps one
  // entry per row.
  DADID_TRY(rows::each_row(
      q.st, [&](const Statement& s) { out.push_back(s.column_is_integer(0) ? s.column_int64(0) : 0); }));
  return out;
}

Result<std::map<std::string, SessionEventsMark, std::less<>>> RevealHistoryStore::event_marks_through(
    const std::optional<std::string>& last_session) const {
  // Passes the bound on unchanged over the same pool, so the rules for the marks live in
  // AgentSessionStore alone.
  return AgentSessionStore(pool_).event_marks_through(last_session);
}

Result<std::map<std::string, std::string, std::less<>>> RevealHistoryStore::session_repos() const {
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "reveal session repos",
                                             "SELECT id, COALESCE(repo, '') FROM agent_sessions"));
  std::map<std::string, std::string, std::less<>> out;
  // A session without a repo is present with an empty text, which differs from a session that is
  // missing from the map.
  DADID_TRY(rows::each_row(q.st, [&](const Statement& s) { out.emplace(text_or_empty(s, 0), text_or_empty(s, 1)); }));
  return out;
}

Result<bool> RevealHistoryStore::has_prompt_through(std::string_view session_id, std::string_view observed_at,
                                                    std::string_view id) const {
  // The bound follows the order prompts uses, time and then id, and includes the named prompt. For
  // time t2 and id b, a prompt at t1 matches whatever its id, at t2 ids a and b match, and c does
  // not. observed_at is passed twice because each placeholder takes its own value.
  DADID_ASSIGN_OR_RETURN(auto q, rows::query(pool_, "reveal prompt bound",
                                             "SELECT 1 FROM agent_session_events WHERE session_id = ? AND kind = "
                                             "'task_prompt' AND (observed_at < ? OR (observed_at = ? AND id <= ?)) "
                                             "LIMIT 1",
                                             session_id, observed_at, observed_at, id));
  DADID_ASSIGN_OR_RETURN(const bool row, q.st.step());
  return row;
}

}  // namespace dadid::daemon::store
