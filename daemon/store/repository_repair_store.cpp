/*
 * Finds sessions that have no repository by their worktree path, links them, and keeps a cursor so
 * the work can go on in batches. A pass reads the cursor, lists the next paths, links the sessions
 * of each path and writes the new cursor; the count tells what is left beyond it. Each function
 * takes its own connection, so these steps share no transaction.
 */
#include "daemon/store/repository_repair_store.hpp"

#include "daemon/time/time.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kCursorKey = "repository_repair_cursor";

// Pages by value instead of by offset, because linked sessions drop out of the result and an
// offset would then skip paths. With paths /a, /b, /c, /d, cursor /b and limit 1 this gives /c,
// and /c as the next cursor gives /d. An empty cursor sorts before every path kept here.
constexpr std::string_view kUnlinkedAfter =
    "SELECT DISTINCT json_extract(raw_json, '$.worktreePath') AS worktree_path FROM agent_sessions "
    "WHERE repository_id IS NULL AND worktree_path IS NOT NULL AND worktree_path <> '' AND worktree_path > ? "
    "ORDER BY worktree_path ASC LIMIT ?";

// The filter has to stay the same as in kUnlinkedAfter, or the count no longer matches what the
// batches will return.
constexpr std::string_view kCountUnlinkedAfter =
    "SELECT COUNT(*) FROM (SELECT DISTINCT json_extract(raw_json, '$.worktreePath') AS worktree_path "
    "FROM agent_sessions WHERE repository_id IS NULL AND worktree_path IS NOT NULL AND worktree_path <> '' "
    "AND worktree_path > ?)";

}  // namespace

Result<std::string> read_repository_repair_cursor(const LedgerPool& pool) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error("read repository repair cursor", conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto read, (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?", "read repository repair cursor"));
  DADID_TRY(read.bind(1, kCursorKey));
  DADID_ASSIGN_OR_RETURN(auto row, read.step());
  // No stored cursor is a normal state, not an error, and reads the same as a stored empty one.
  if (!row) return std::string();
  return read.column_text(0);
}

Result<void> write_repository_repair_cursor(const LedgerPool& pool, std::string_view cursor) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error("write repository repair cursor", conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto write,
      (*conn)->prepare(
          "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
          "value = excluded.value, updated_at = excluded.updated_at",
          "write repository repair cursor"));
  DADID_TRY(write.bind_all(kCursorKey, cursor, time::now_rfc3339_millis()));
  return write.run();
}

Result<std::vector<std::string>> list_unlinked_worktrees(const LedgerPool& pool, std::string_view cursor,
                                                         std::int64_t limit) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error("list unlinked session checkouts", conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(auto list, (*conn)->prepare(kUnlinkedAfter, "list unlinked session checkouts"));
  DADID_TRY(list.bind_all(cursor, limit));
  std::vector<std::string> batch;
  for (;;) {
    // An error partway drops the paths already gathered, so a caller never takes a partial batch
    // for a full one.
    DADID_ASSIGN_OR_RETURN(auto row, list.step());
    if (!row) break;
    batch.push_back(list.column_text(0));
  }
  return batch;
}

Result<std::int64_t> count_unlinked_worktrees_after(const LedgerPool& pool, std::string_view cursor) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error("count remaining repair candidates", conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(auto count, (*conn)->prepare(kCountUnlinkedAfter, "count remaining repair candidates"));
  DADID_TRY(count.bind(1, cursor));
  DADID_ASSIGN_OR_RETURN(auto row, count.step());
  return row ? count.column_int64(0) : 0;
}

Result<std::int64_t> link_worktree_sessions(const LedgerPool& pool, std::string_view repository_id,
                                            std::string_view worktree_path) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error("link sessions to repository", conn.error().payload()));
  // Compares the same extracted value that the list query returns, so the path must be passed back
  // unchanged. Sessions that already have a repository are left alone, which makes a repeated call
  // harmless.
  DADID_ASSIGN_OR_RETURN(auto update,
                         (*conn)->prepare("UPDATE agent_sessions SET repository_id = ? WHERE repository_id IS NULL AND "
                                          "json_extract(raw_json, '$.worktreePath') = ?",
                                          "link sessions to repository"));
  DADID_TRY(update.bind_all(repository_id, worktree_path));
  DADID_TRY(update.run());
  // The count belongs to the connection, so it is read from the one that ran the update, before
  // that goes back to the pool.
  return (*conn)->changes();
}

}  // namespace dadid::daemon::store
