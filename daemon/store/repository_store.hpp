#pragma once

// Local identities of the code the daemon watches: one opaque id per checkout
// (worktree root) and one per repository above its checkouts. Ids are random,
// minted on first sight, never derived from a path or key.

#include <optional>
#include <string>
#include <vector>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

class RepositoryStore {
 public:
  explicit RepositoryStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<std::string>> get_by_key(const std::string& repository_key) const;
  // The id stored for the key, minting and inserting one when it is new. When
  // another writer inserts the same key first, that writer's id is returned.
  Result<std::string> get_or_create(const std::string& repository_key, const std::string& display_label) const;
  Result<std::optional<std::string>> label_of(const std::string& repository_id) const;
  // Worktree roots of the checkouts linked to the repository, ascending.
  Result<std::vector<std::string>> worktree_roots(const std::string& repository_id) const;

 private:
  LedgerPool pool_;
};

class RepoInstanceStore {
 public:
  explicit RepoInstanceStore(LedgerPool pool) : pool_(std::move(pool)) {}

  Result<std::optional<std::string>> get_by_root(const std::string& worktree_root) const;
  // The checkout id stored for the root (minted when new); an existing
  // checkout is re-linked to `repository_id` when one is given.
  Result<std::string> get_or_create(const std::string& worktree_root, const std::string& display_label,
                                    const std::optional<std::string>& repository_id) const;
  // Points the checkout at `repository_id`; with none, leaves it as it is.
  Result<void> link_repository(const std::string& worktree_root,
                               const std::optional<std::string>& repository_id) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
