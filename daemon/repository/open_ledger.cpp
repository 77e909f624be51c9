/*
 * Opens the ledger through the store, then runs one repair pass; when either step fails, its error
 * is returned instead of the pool.
 */
#include "daemon/repository/open_ledger.hpp"

#include "daemon/repository/repair.hpp"
#include "daemon/store/ledger.hpp"

namespace dadid::daemon::repository {

Result<store::LedgerPool> open_ledger(const std::filesystem::path& path) {
  auto pool = store::open_ledger(path);
  if (!pool) return pool;
  DADID_TRY(repair_session_repositories_with_limit(*pool, kRepositoryRepairLimit));
  return pool;
}

}  // namespace dadid::daemon::repository
