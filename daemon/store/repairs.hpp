#pragma once

// Data repairs run at every ledger open, right after migrating, for columns
// that migrations added without filling. Both only read when nothing is left
// to repair; what they commit stays even when a later step fails.

#include <cstdint>

#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::store {

namespace pause_trials {

struct DayBackfill {
  std::uint64_t rows_stamped = 0;
  std::uint64_t days = 0;
};

// Stamps every pause trial whose local day is NULL with the machine-zone day
// of its assignment time, one whole day per UPDATE, earliest first.
Result<DayBackfill> backfill_local_day(const LedgerPool& pool);
// The same in a given zone.
Result<DayBackfill> backfill_local_day_in(const LedgerPool& pool, local_day::Zone zone);

}  // namespace pause_trials

struct SessionRepositoryRepair {
  std::uint64_t paths_examined = 0;
  std::uint64_t sessions_linked = 0;
  std::uint64_t paths_skipped = 0;
};

inline constexpr std::int64_t kRepositoryRepairLimit = 500;

// One pass of linking stored sessions (repository_id NULL, a worktree path in
// their JSON) to their repositories: at most `limit` distinct paths after the
// stored cursor; the cursor returns to the start once a pass reaches the end.
Result<SessionRepositoryRepair> repair_session_repositories_with_limit(const LedgerPool& pool, std::int64_t limit);

}  // namespace dadid::daemon::store
