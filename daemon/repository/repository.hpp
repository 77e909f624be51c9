#pragma once

// Which repository a checkout belongs to: every checkout that shares one
// common Git directory (the main work tree and its linked worktrees) shares
// one repository, and the repository's ledger row is made on first sight.

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::repository {

struct RepositoryIdentity {
  std::string key;    // "gitcommondir:" + canonical common Git directory
  std::string label;  // display only, never identity
};

// Reads the file system and the repository's own files (blocking). Nothing
// when the path does not exist or is not itself a work tree root or Git
// directory (no search upwards); sensor errors for other Git failures.
Result<std::optional<RepositoryIdentity>> resolve_repository_identity(const std::filesystem::path& path);

class RepositoryLinker {
 public:
  explicit RepositoryLinker(store::LedgerPool pool) : pool_(std::move(pool)) {}

  // The repository id of the checkout at `path`, creating the repository's
  // row when its key is new; nothing when the path is not a Git checkout.
  // Blocking (Git and SQLite): callers run it on the blocking pool.
  Result<std::optional<std::string>> link(const std::filesystem::path& path) const;

 private:
  store::LedgerPool pool_;
};

}  // namespace dadid::daemon::repository
