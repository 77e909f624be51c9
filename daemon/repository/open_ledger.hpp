#pragma once

#include <filesystem>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::repository {

// What every command that touches the ledger calls: open it (create,
// preflight, migrate, backfill; see store::open_ledger), then link stored
// sessions to their repositories (one repair pass, which reads Git).
Result<store::LedgerPool> open_ledger(const std::filesystem::path& path);

}  // namespace dadid::daemon::repository
