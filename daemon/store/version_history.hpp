#pragma once

// Which commits and merges touched which files in a checkout, or in any
// checkout of the same repository, within a time window, as the daemon
// ingested them (the `git_commit` and `git_merge` rows of `events`). Windows
// are capped strictly: more revisions than the cap is an error, never a
// truncated answer, because a pause trial must not be settled from a partial
// history.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// One commit or merge: the paths it changed (in stored order) and when it
// occurred, in whole Unix seconds.
struct Revision {
  std::vector<std::string> changed_paths;
  std::int64_t occurred_at = 0;

  friend bool operator==(const Revision&, const Revision&) = default;
};

class VersionHistoryStore {
 public:
  explicit VersionHistoryStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Revisions of the given worktree roots from `since` - 1 through `until` + 1
  // seconds, ascending by time. Empty roots are dropped; a cap of 0 or less,
  // an `until` before `since` or no root left gives an empty list without a
  // query. More than `cap` revisions fails with the cap error.
  Result<std::vector<Revision>> revisions_in(const std::vector<std::string>& worktree_roots, std::int64_t since,
                                             std::int64_t until, std::int64_t cap) const;
  // The root and every other worktree of its repository, ascending; the root
  // alone when it is not linked to a repository.
  Result<std::vector<std::string>> repository_roots_of(const std::string& worktree_root) const;
  Result<std::vector<Revision>> revisions_in_repository_of(const std::string& worktree_root, std::int64_t since,
                                                           std::int64_t until, std::int64_t cap) const;
  Result<std::vector<Revision>> revisions_between(const std::string& worktree_root, std::int64_t since,
                                                  std::int64_t until, std::int64_t cap) const;

  // One stored event as a revision.
  static Result<Revision> revision(std::string_view event_id, std::string_view event_json);

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
