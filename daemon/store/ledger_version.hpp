#pragma once

// The ledger's data version: a number that moves whenever a connection
// commits a change to the file, from this process or another. A reader can
// keep what it derived from the ledger for as long as the number stays.

#include <cstdint>
#include <memory>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::store {

// Copies share one connection.
class LedgerVersion {
 public:
  explicit LedgerVersion(LedgerPool pool);

  // The version now. Read on a connection of its own, opened at first use,
  // that never writes: SQLite moves a connection's data version only for
  // commits made by the others, so none can go unseen.
  Result<std::int64_t> current() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dadid::daemon::store
