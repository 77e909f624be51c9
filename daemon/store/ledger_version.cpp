/*
 * Reads SQLite's data_version for the ledger through one lazily opened connection, which copies of
 * the object share under a mutex.
 */
#include "daemon/store/ledger_version.hpp"

#include <mutex>
#include <utility>

namespace dadid::daemon::store {

struct LedgerVersion::State {
  explicit State(LedgerPool p) : pool(std::move(p)) {}
  LedgerPool pool;
  std::mutex mu;
  std::unique_ptr<Connection> conn;
};

LedgerVersion::LedgerVersion(LedgerPool pool) : state_(std::make_shared<State>(std::move(pool))) {}

Result<std::int64_t> LedgerVersion::current() const {
  std::lock_guard lk(state_->mu);
  // The connection is kept between calls because data_version values can be compared only when
  // they were read on the same connection.
  if (!state_->conn) {
    DADID_ASSIGN_OR_RETURN(state_->conn, state_->pool.open_dedicated());
  }
  DADID_ASSIGN_OR_RETURN(auto st, state_->conn->prepare("PRAGMA data_version", "read the ledger's data version"));
  DADID_ASSIGN_OR_RETURN(const bool row, st.step());
  if (!row) return fail(db_error("read the ledger's data version", "no row"));
  return st.column_int64(0);
}

}  // namespace dadid::daemon::store
