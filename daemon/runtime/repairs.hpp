#pragma once

// The two one-shot repairs each start runs after its long-running tasks:
// sessions judged before the origin gate go back to the scoring queue once,
// and stored prompts without an authorship verdict get one from what the
// ledger still knows. Both select only rows that still need work, so a run
// cut short (shutdown, failure) is finished by the next start.

#include <cstdint>
#include <functional>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::runtime {

inline constexpr std::int64_t kBackfillBatch = 500;

struct BackfillCounts {
  std::uint64_t visited = 0;
  std::uint64_t template_ = 0;
  std::uint64_t agent = 0;
  std::uint64_t unknown = 0;
  std::uint64_t batches = 0;
};

// Both log their own outcome (a line only when they did something, a warning
// on failure) and ask `stop` between batches.
Result<std::uint64_t> run_origin_gate_requeue(const store::LedgerPool& pool, const std::function<bool()>& stop);
Result<BackfillCounts> run_authorship_backfill(const store::LedgerPool& pool, const std::function<bool()>& stop);

}  // namespace dadid::daemon::runtime
