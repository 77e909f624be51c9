/*
 * Hands out lasting ids for repositories and checkouts and keeps the link from a checkout to its
 * repository. Both classes run most statements through lookup and execute, which take a connection
 * for a single statement, so get_or_create is not one transaction. It looks up, inserts while
 * ignoring a conflict, then looks up again, and this relies on the key and root columns being
 * unique.
 */
#include "daemon/store/repository_store.hpp"

#include <spdlog/spdlog.h>

#include "daemon/base/ids.hpp"

namespace dadid::daemon::store {

namespace {

// One optional text from a single-parameter lookup.
Result<std::optional<std::string>> lookup(const LedgerPool& pool, std::string_view sql, const std::string& arg,
                                          std::string_view context) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(context, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(auto st, (*conn)->prepare(sql, std::string(context)));
  DADID_TRY(st.bind(1, arg));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  // A missing row and a NULL column both come back as no value, so callers cannot tell them apart.
  if (!row) return std::optional<std::string>();
  return st.column_optional_text(0);
}

// The arguments are bound in order, so they must follow the order of the placeholders in the SQL.
template <class... Args>
Result<void> execute(const LedgerPool& pool, std::string_view sql, std::string_view context, const Args&... args) {
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(context, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(auto st, (*conn)->prepare(sql, std::string(context)));
  DADID_TRY(st.bind_all(args...));
  return st.run();
}

}  // namespace

// ---- RepositoryStore --------------------------------------------------------

Result<std::optional<std::string>> RepositoryStore::get_by_key(const std::string& repository_key) const {
  return lookup(pool_, "SELECT repository_id FROM repositories WHERE repository_key = ?", repository_key,
                "get repository");
}

Result<std::string> RepositoryStore::get_or_create(const std::string& repository_key,
                                                   const std::string& display_label) const {
  DADID_ASSIGN_OR_RETURN(auto found, get_by_key(repository_key));
  // A known key keeps its stored label; display_label counts only when the row is first inserted.
  if (found) return *found;
  const std::string id = "rrid_" + new_uuid_v4_hex();
  DADID_TRY(execute(pool_,
                    "INSERT INTO repositories (repository_id, repository_key, display_label) VALUES (?, ?, ?) "
                    "ON CONFLICT(repository_key) DO NOTHING",
                    "insert repository", id, repository_key, display_label));
  // The minted id may not be the stored one. If two callers both find nothing and mint ids X and
  // Y, and X is inserted first, the second insert does nothing and this read gives X to both.
  DADID_ASSIGN_OR_RETURN(auto stored, get_by_key(repository_key));
  if (!stored) return fail(DaemonError::database("repository missing immediately after insert"));
  return *stored;
}

Result<std::optional<std::string>> RepositoryStore::label_of(const std::string& repository_id) const {
  return lookup(pool_, "SELECT display_label FROM repositories WHERE repository_id = ?", repository_id,
                "get repository label");
}

Result<std::vector<std::string>> RepositoryStore::worktree_roots(const std::string& repository_id) const {
  constexpr std::string_view kContext = "list repository worktrees";
  auto conn = pool_.acquire();
  if (!conn) return fail(db_error(kContext, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      (*conn)->prepare("SELECT worktree_root FROM repo_instances WHERE repository_id = ? ORDER BY worktree_root ASC",
                       std::string(kContext)));
  DADID_TRY(st.bind(1, repository_id));
  std::vector<std::string> roots;
  // A repository with no checkouts, or an unknown id, gives an empty list and no error.
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    roots.push_back(st.column_text(0));
  }
  return roots;
}

// ---- RepoInstanceStore ------------------------------------------------------

Result<std::optional<std::string>> RepoInstanceStore::get_by_root(const std::string& worktree_root) const {
  return lookup(pool_, "SELECT repo_instance_id FROM repo_instances WHERE worktree_root = ?", worktree_root,
                "get repo_instance");
}

Result<std::string> RepoInstanceStore::get_or_create(const std::string& worktree_root, const std::string& display_label,
                                                     const std::optional<std::string>& repository_id) const {
  DADID_ASSIGN_OR_RETURN(auto found, get_by_root(worktree_root));
  if (found) {
    // Linking comes before the id is returned, so a failed link fails the whole call even though
    // the id is already known.
    DADID_TRY(link_repository(worktree_root, repository_id));
    return *found;
  }
  const std::string id = "rid_" + new_uuid_v4_hex();
  // The repository goes in with the new row, so a fresh checkout needs no separate call to
  // link_repository.
  DADID_TRY(execute(pool_,
                    "INSERT INTO repo_instances (repo_instance_id, worktree_root, display_label, repository_id) "
                    "VALUES (?, ?, ?, ?) ON CONFLICT(worktree_root) DO NOTHING",
                    "insert repo_instance", id, worktree_root, display_label, repository_id));
  // Read back for the same reason as in RepositoryStore: another writer may have inserted this
  // root first, and its id is the one that stands.
  DADID_ASSIGN_OR_RETURN(auto stored, get_by_root(worktree_root));
  if (!stored) return fail(DaemonError::database("repo_instance missing immediately after insert"));
  return *stored;
}

Result<void> RepoInstanceStore::link_repository(const std::string& worktree_root,
                                                const std::optional<std::string>& repository_id) const {
  // No repository means nothing is known about it now, so an existing link is not cleared.
  if (!repository_id) return {};
  DADID_ASSIGN_OR_RETURN(auto current, lookup(pool_, "SELECT repository_id FROM repo_instances WHERE worktree_root = ?",
                                              worktree_root, "get checkout repository"));
  // repository_id holds a value from here on, so this matches only an equal stored link and saves
  // a needless write; an unlinked checkout goes on to the update.
  if (current == repository_id) return {};
  // Only replacing one repository with another is logged; a first link is silent.
  if (current) {
    spdlog::warn(
        "repo_instance: checkout now resolves to a different repository; re-linking it, captured history keeps its "
        "original scope worktree_root={} previous_repository={} new_repository={}",
        worktree_root, *current, *repository_id);
  }
  // For a root without a row the update matches nothing and still succeeds.
  return execute(pool_, "UPDATE repo_instances SET repository_id = ? WHERE worktree_root = ?",
                 "link repo_instance repository", *repository_id, worktree_root);
}

}  // namespace dadid::daemon::store
