#pragma once

// Linking stored sessions to their repositories, run at every ledger open
// right after migrating (see open_ledger.hpp). Only reads when nothing is
// left to repair; what a pass commits stays even when a later step fails.

#include <cstdint>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::repository {

struct SessionRepositoryRepair {
  std::uint64_t paths_examined = 0;
  std::uint64_t sessions_linked = 0;
  std::uint64_t paths_skipped = 0;
};

inline constexpr std::int64_t kRepositoryRepairLimit = 500;

// One pass of linking stored sessions (repository_id NULL, a worktree path in
// their JSON) to their repositories: at most `limit` distinct paths after the
// stored cursor; the cursor returns to the start once a pass reaches the end.
Result<SessionRepositoryRepair> repair_session_repositories_with_limit(const store::LedgerPool& pool,
                                                                       std::int64_t limit);

}  // namespace dadid::daemon::repository
