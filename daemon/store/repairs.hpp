#pragma once

// Data repairs run at every ledger open, right after migrating, for columns
// that migrations added without filling. They only read when nothing is left
// to repair; what they commit stays even when a later step fails. Linking
// sessions to repositories needs Git, so it runs one layer up
// (repository/open_ledger.hpp).

#include <cstdint>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"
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

}  // namespace dadid::daemon::store
