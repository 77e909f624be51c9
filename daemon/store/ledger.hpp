#pragma once

#include <filesystem>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Turns the configured ledger path into a ready pool: creates the folder and
// the file when missing, refuses a ledger whose rows would break a constraint
// a pending migration adds, applies the pending migrations and runs the
// post-migration repairs that need no Git. Commands open the ledger through
// repository::open_ledger, which adds the repository repair.
// Errors: io kind when the folder cannot be made, database kind otherwise.
Result<LedgerPool> open_ledger(const std::filesystem::path& path);

// The two checks run before migrating; exposed for tests.
Result<void> preflight_rule_candidate_uniqueness(Connection& conn);
Result<void> preflight_day_label_values(Connection& conn);

}  // namespace dadid::daemon::store
