/*
 * Reads one value from the `events` table over a pooled connection: the commit of the Git commit
 * or merge row with the highest rowid for a workspace.
 */
#include "daemon/store/sensor_watermark_store.hpp"

#include "daemon/store/store_rows.hpp"

namespace dadid::daemon::store {

Result<std::optional<std::string>> latest_git_commit_for_workspace(const LedgerPool& pool,
                                                                   std::string_view workspace_root) {
  constexpr std::string_view kContext = "latest_git_commit_for_workspace";
  DADID_ASSIGN_OR_RETURN(auto conn, rows::acquire(pool, kContext));
  // Newest goes by rowid, not by any time stored in the event; rows without a sha are passed over,
  // so an older row that has one can answer.
  DADID_ASSIGN_OR_RETURN(
      auto st,
      conn->prepare("SELECT commit_sha FROM events WHERE workspace_root = ? AND kind IN ('git_commit', 'git_merge') "
                    "AND commit_sha IS NOT NULL ORDER BY rowid DESC LIMIT 1",
                    std::string(kContext)));
  DADID_TRY(st.bind(1, workspace_root));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace dadid::daemon::store
