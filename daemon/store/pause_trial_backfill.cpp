#include <fmt/format.h>

#include "daemon/store/repairs.hpp"

namespace dadid::daemon::store::pause_trials {

namespace {

struct Undated {
  std::string id;
  std::string assigned_at;
};

Result<std::optional<Undated>> earliest_undated(const LedgerPool& pool) {
  constexpr std::string_view kContext = "probe undated pause trials";
  auto conn = pool.acquire();
  if (!conn) return fail(db_error(kContext, conn.error().payload()));
  DADID_ASSIGN_OR_RETURN(
      auto st,
      (*conn)->prepare(
          "SELECT id, assigned_at FROM pause_trials WHERE local_day IS NULL ORDER BY assigned_at ASC, id ASC LIMIT 1",
          std::string(kContext)));
  DADID_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return std::optional<Undated>();
  return std::optional<Undated>(Undated{st.column_text(0), st.column_text(1)});
}

}  // namespace

Result<DayBackfill> backfill_local_day(const LedgerPool& pool) {
  // Only resolve the zone when there is work: a ledger with nothing undated
  // must open even where the machine's zone cannot be read.
  DADID_ASSIGN_OR_RETURN(auto first, earliest_undated(pool));
  if (!first) return DayBackfill{};
  auto zone = local_day::zone();
  if (!zone) return fail(DaemonError::database(zone.error()));
  return backfill_local_day_in(pool, *zone);
}

Result<DayBackfill> backfill_local_day_in(const LedgerPool& pool, local_day::Zone zone) {
  DayBackfill done;
  for (;;) {
    DADID_ASSIGN_OR_RETURN(auto next, earliest_undated(pool));
    if (!next) return done;
    const auto& trial = *next;

    auto day = local_day::day_of(trial.assigned_at, zone);
    if (!day) {
      return fail(DaemonError::database(
          fmt::format("pause trial {} has an undatable timestamp: {}", trial.id, day.error())));
    }
    auto window = local_day::utc_window_of(*day, zone);
    if (!window) {
      return fail(DaemonError::database(fmt::format("backfill pause trial days for {}: {}", *day, window.error())));
    }

    const std::string context = fmt::format("backfill pause trial days for {}", *day);
    auto conn = pool.acquire();
    if (!conn) return fail(db_error(context, conn.error().payload()));
    DADID_ASSIGN_OR_RETURN(
        auto st,
        (*conn)->prepare("UPDATE pause_trials SET local_day = ? WHERE local_day IS NULL AND assigned_at < ?", context));
    DADID_TRY(st.bind_all(*day, window->second));
    DADID_TRY(st.run());
    const auto stamped = (*conn)->changes();
    if (stamped == 0) {
      // The probed row does not compare as text below the end of its own day
      // (a timestamp not in the ledger's one form): repeating would find the
      // same row forever.
      return fail(db_error(context, fmt::format("pause trial {} was not stamped: its assigned_at {} is not in the "
                                                "ledger's UTC millisecond form",
                                                trial.id, trial.assigned_at)));
    }
    done.rows_stamped += static_cast<std::uint64_t>(stamped);
    ++done.days;
  }
}

}  // namespace dadid::daemon::store::pause_trials
