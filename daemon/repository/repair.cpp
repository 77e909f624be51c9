/*
 * Reads a batch of unlinked paths after the stored cursor, links each to a repository id, then
 * moves the cursor. The cursor is written last, so a store error midway makes the next pass start
 * from the same place.
 */
#include "daemon/repository/repair.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "daemon/repository/repository.hpp"
#include "daemon/store/repository_repair_store.hpp"

namespace dadid::daemon::repository {

Result<SessionRepositoryRepair> repair_session_repositories_with_limit(const store::LedgerPool& pool,
                                                                       std::int64_t limit) {
  // With a limit of 0 an empty batch would count as full, and batch.back() would be undefined.
  if (limit < 1) limit = 1;
  SessionRepositoryRepair outcome;

  std::string stored_cursor;
  DADID_TRY(assign_to(stored_cursor, store::read_repository_repair_cursor(pool)));
  std::vector<std::string> batch;
  DADID_TRY(assign_to(batch, store::list_unlinked_worktrees(pool, stored_cursor, limit)));

  RepositoryLinker linker(pool);
  for (const auto& path : batch) {
    ++outcome.paths_examined;
    auto linked = linker.link(path);
    if (!linked) {
      spdlog::warn("repository repair: a captured checkout could not be read; its sessions stay their own scope error={}",
                   linked.error().display());
      ++outcome.paths_skipped;
      continue;
    }
    // Skipped paths still count towards the batch, so they cannot hold up the cursor; they come
    // round again after it resets.
    if (!*linked) {
      ++outcome.paths_skipped;
      continue;
    }
    std::int64_t changed = 0;
    DADID_TRY(assign_to(changed, store::link_worktree_sessions(pool, **linked, path)));
    outcome.sessions_linked += static_cast<std::uint64_t>(changed);
  }

  // A short batch proves the end was reached, so the cursor empties. Twelve paths with limit 5
  // give batches of 5, 5 and 2.
  const bool full = static_cast<std::int64_t>(batch.size()) == limit;
  const std::string next_cursor = full ? batch.back() : std::string();
  // An idle pass leaves the cursor equal and so writes nothing.
  if (next_cursor != stored_cursor) DADID_TRY(store::write_repository_repair_cursor(pool, next_cursor));

  if (full) {
    std::int64_t deferred = 0;
    DADID_TRY(assign_to(deferred, store::count_unlinked_worktrees_after(pool, next_cursor)));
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

}  // namespace dadid::daemon::repository
