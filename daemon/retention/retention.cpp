/*
 * Deletes ledger rows past their age one statement at a time, and repeats such passes until
 * shutdown. The loop passes its shutdown check down as the stop callback, so a shutdown takes
 * effect between two statements instead of after the whole pass.
 */
#include "daemon/retention/retention.hpp"

#include <spdlog/spdlog.h>

#include "daemon/store/retention_store.hpp"

namespace dadid::daemon::retention {

Result<std::uint64_t> prune_once(const store::LedgerPool& pool, std::uint32_t retention_days,
                                 const std::function<bool()>& stop, store::retention::KeepUnsent keep) {
  std::uint64_t total = 0;
  for (const auto& statement : store::retention::prune_statements(retention_days, keep)) {
    // An empty callback never stops the pass. A stop is not an error: the count so far is
    // returned.
    if (stop && stop()) break;
    auto deleted = store::retention::delete_where(pool, statement.sql, statement.table);
    if (!deleted) return fail(deleted.error());
    total += *deleted;
  }
  return total;
}

void run_retention_loop(const store::LedgerPool& pool, std::uint32_t retention_days, const ShutdownReceiver& shutdown,
                        std::chrono::milliseconds interval, store::retention::KeepUnsent keep) {
  spdlog::info("retention loop starting retention_days={} sweep_interval_secs={}", retention_days,
               std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  for (;;) {
    auto pruned = prune_once(pool, retention_days, [&] { return shutdown.should_stop(); }, keep);
    if (!pruned) {
      spdlog::warn("retention sweep failed; will retry error={}", pruned.error().display());
    } else if (*pruned > 0) {
      spdlog::info("retention pruned rows={}", *pruned);
    }
    // Waiting after the pass makes the first one immediate and counts the interval from its end.
    if (shutdown.wait_for(interval)) break;
  }
  spdlog::info("retention loop exiting");
}

}  // namespace dadid::daemon::retention
