#pragma once

// The ledger pool: at most 8 SQLite connections to one file, opened on
// demand, handed out to waiting callers in arrival order. Every store, the
// pipeline and the workers hold a copy of the same `LedgerPool` handle.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "daemon/base/error.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {

struct PoolOptions {
  std::size_t max_connections = 8;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  ConnectionSettings connection;
};

class PoolState;

// A connection lent by the pool; it goes back when the handle goes away. A
// connection returned with a transaction still open is rolled back first.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection& get() const { return *conn_; }

 private:
  friend class LedgerPool;
  PooledConnection(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn);

  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

// The page cache of each shared connection, in KiB (a dedicated connection
// keeps SQLite's default).
inline constexpr int kSharedPageCacheKiB = 512;

class LedgerPool {
 public:
  // Builds the pool; no connection is opened yet.
  static LedgerPool create(std::filesystem::path path, PoolOptions options = {});

  // Waits (fairly, up to the acquire time-out) for a connection. Failures are
  // database errors with SQLite's text or the time-out's.
  Result<PooledConnection> acquire() const;

  // Runs `f(Connection&) -> Result<T>` inside one BEGIN IMMEDIATE transaction
  // on a pooled connection: committed when `f` succeeds, rolled back otherwise
  // (see `in_immediate_transaction`). A failure to get a connection is
  // returned as it came.
  template <class F>
  auto with_transaction(F&& f) const -> decltype(f(std::declval<Connection&>()));

  // A connection of the caller's own, with the pool's settings and outside
  // its limit: for one long-lived user that must not wait behind borrowers.
  // It gathers its log writes when asked to (see ConnectionSettings).
  Result<std::unique_ptr<Connection>> open_dedicated(bool gather_log_writes = false) const;

  const std::filesystem::path& path() const;
  // Connections currently open (lent or idle); for tests and diagnostics.
  std::size_t open_connections() const;

 private:
  explicit LedgerPool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<PoolState> state_;
};

template <class F>
auto LedgerPool::with_transaction(F&& f) const -> decltype(f(std::declval<Connection&>())) {
  DADID_ASSIGN_OR_RETURN(auto conn, acquire());
  return in_immediate_transaction(conn.get(), TxTexts{}, std::forward<F>(f));
}

}  // namespace dadid::daemon::store
