#pragma once

// The ledger's decisions table. `raw_json` holds the whole decision; the
// other columns are projections for filtering and ordering.

#include "dadid_protocol/decision.hpp"
#include "daemon/base/error.hpp"
#include "daemon/store/pool.hpp"

namespace dadid::daemon::store {

class DecisionStore {
 public:
  explicit DecisionStore(LedgerPool pool) : pool_(std::move(pool)) {}

  // Writes the decision unless its id is already stored (the stored row then
  // stays as it is). True when a row was written. No transaction, no audit.
  Result<bool> insert_if_absent(const protocol::Decision& decision) const;

 private:
  LedgerPool pool_;
};

}  // namespace dadid::daemon::store
