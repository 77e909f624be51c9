/*
 * Gives sessions that have no repository the one their checkout path resolves to, in passes of at
 * most `limit` distinct paths. A pass loads a path cursor from app_settings, lists the unlinked
 * paths after it in order, asks the linker about each one, updates the sessions stored under that
 * path, and then saves where the next pass resumes. The cursor also moves past paths that could
 * not be linked, so they do not hold up later ones. If a database step fails, the cursor stays
 * where it was, while links already written remain.
 */
#include <spdlog/spdlog.h>

#include <vector>

#include "daemon/repository/repository.hpp"
#include "daemon/store/repairs.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::store {

namespace {

constexpr std::string_view kCursorKey = "repository_repair_cursor";

// DISTINCT makes the limit count paths, not sessions, as one checkout can have many. The strict
// `>` keeps the path that ended the last pass from being listed again.
constexpr std::string_view kUnlinkedAfter =
    "SELECT DISTINCT json_extract(raw_json, '$.worktreePath') AS worktree_path FROM agent_sessions "
    "WHERE repository_id IS NULL AND worktree_path IS NOT NULL AND worktree_path <> '' AND worktree_path > ? "
    "ORDER BY worktree_path ASC LIMIT ?";

constexpr std::string_view kCountUnlinkedAfter =
    "SELECT COUNT(*) FROM (SELECT DISTINCT json_extract(raw_json, '$.worktreePath') AS worktree_path "
    "FROM agent_sessions WHERE repository_id IS NULL AND worktree_path IS NOT NULL AND worktree_path <> '' "
    "AND worktree_path > ?)";

}  // namespace

Result<SessionRepositoryRepair> repair_session_repositories_with_limit(const LedgerPool& pool, std::int64_t limit) {
  // A full batch is read with `batch.back()` below, so the limit must be at least 1: with 0, an
  // empty batch would count as full.
  if (limit < 1) limit = 1;
  SessionRepositoryRepair outcome;

  std::string cursor;
  std::vector<std::string> batch;
  {
    auto conn = pool.acquire();
    if (!conn) return fail(db_error("read repository repair cursor", conn.error().payload()));
    auto read = (*conn)->prepare("SELECT value FROM app_settings WHERE key = ?", "read repository repair cursor");
    if (!read) return fail(read.error());
    if (auto b = read->bind(1, kCursorKey); !b) return fail(b.error());
    auto row = read->step();
    if (!row) return fail(row.error());
    if (*row) cursor = read->column_text(0);
  }
  const std::string stored_cursor = cursor;
  {
    // The batch is read to its end before any update runs, since the updates change the very
    // column this query filters on.
    auto conn = pool.acquire();
    if (!conn) return fail(db_error("list unlinked session checkouts", conn.error().payload()));
    auto list = (*conn)->prepare(kUnlinkedAfter, "list unlinked session checkouts");
    if (!list) return fail(list.error());
    if (auto b = list->bind_all(cursor, limit); !b) return fail(b.error());
    for (;;) {
      auto row = list->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      batch.push_back(list->column_text(0));
    }
  }

  repository::RepositoryLinker linker(pool);
  for (const auto& path : batch) {
    ++outcome.paths_examined;
    auto linked = linker.link(path);
    if (!linked) {
      spdlog::warn("repository repair: a captured checkout could not be read; its sessions stay their own scope error={}",
                   linked.error().display());
      ++outcome.paths_skipped;
      continue;
    }
    // The linker worked but has no repository for this path, so its sessions stay unlinked and the
    // path counts as skipped.
    if (!*linked) {
      ++outcome.paths_skipped;
      continue;
    }
    auto conn = pool.acquire();
    if (!conn) return fail(db_error("link sessions to repository", conn.error().payload()));
    // The NULL test is repeated here so that a session linked since the listing keeps its link.
    auto update = (*conn)->prepare(
        "UPDATE agent_sessions SET repository_id = ? WHERE repository_id IS NULL AND "
        "json_extract(raw_json, '$.worktreePath') = ?",
        "link sessions to repository");
    if (!update) return fail(update.error());
    if (auto b = update->bind_all(**linked, path); !b) return fail(b.error());
    if (auto r = update->run(); !r) return fail(r.error());
    outcome.sessions_linked += static_cast<std::uint64_t>((*conn)->changes());
  }

  // With limit 2 and paths a, b, c, the first pass stores b. The next finds just c, which is not
  // full, and clears the cursor, so a later pass starts over and tries skipped paths again.
  const bool full = static_cast<std::int64_t>(batch.size()) == limit;
  const std::string next_cursor = full ? batch.back() : std::string();
  if (next_cursor != stored_cursor) {
    auto conn = pool.acquire();
    if (!conn) return fail(db_error("write repository repair cursor", conn.error().payload()));
    auto write = (*conn)->prepare(
        "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value, updated_at = excluded.updated_at",
        "write repository repair cursor");
    if (!write) return fail(write.error());
    if (auto b = write->bind_all(kCursorKey, next_cursor, time::now_rfc3339_millis()); !b) return fail(b.error());
    if (auto r = write->run(); !r) return fail(r.error());
  }

  // The count starts after the new cursor, so paths this pass skipped are not reported as
  // deferred.
  if (full) {
    auto conn = pool.acquire();
    if (!conn) return fail(db_error("count remaining repair candidates", conn.error().payload()));
    auto count = (*conn)->prepare(kCountUnlinkedAfter, "count remaining repair candidates");
    if (!count) return fail(count.error());
    if (auto b = count->bind(1, next_cursor); !b) return fail(b.error());
    auto row = count->step();
    if (!row) return fail(row.error());
    const std::int64_t deferred = *row ? count->column_int64(0) : 0;
    // Nothing deferred means this pass did reach the end; saying "more
    // checkouts than one pass resolves" would be untrue then.
    if (deferred > 0) {
      spdlog::info(
          "repository repair: more checkouts than one pass resolves; the next pass resumes where this one stopped "
          "deferred={} limit={}",
          deferred, limit);
    }
  }
  return outcome;
}

}  // namespace dadid::daemon::store
