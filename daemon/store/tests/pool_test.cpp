/*
 * Exercises the connection pool and cached statements against a real SQLite file, a new one in
 * each test's temporary directory. Connections are taken with acquire() and go back when their
 * handle is destroyed, so the scopes and resets in these tests decide when a connection is free
 * again. The later tests check what a connection carries back with it: a transaction is kept,
 * undone or cleaned up, and a statement in use is not handed out twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/store/ledger.hpp"
#include "daemon/store/pool.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_int;
using testutil::query_texts;

// Holding both handles at once forces the pool to open a second connection. WAL mode is stored in
// the database file, but foreign_keys and busy_timeout belong to one connection, so each must be
// asked separately.
TEST(LedgerPool, EveryConnectionHasTheLedgerSettings) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  for (Connection* c : {&a->get(), &b->get()}) {
    EXPECT_EQ(query_texts(*c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(query_int(*c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(*c, "PRAGMA busy_timeout"), 5000);
  }
  EXPECT_EQ(pool.open_connections(), 2u);
}

TEST(LedgerPool, WaitsForAFreeConnectionAndTimesOut) {
  testing::TempDir dir;
  PoolOptions opts;
  opts.max_connections = 2;
  opts.acquire_timeout = std::chrono::milliseconds(100);
  auto pool = LedgerPool::create(dir / "l.sqlite", opts);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  // Both allowed connections are held on this same thread, so nothing can free one and the call
  // fails after its 100 ms.
  auto c = pool.acquire();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "database error: pool timed out while waiting for an open connection");

  // A waiter is handed the connection the moment it comes back.
  std::optional<PooledConnection> held(std::move(*a));
  // Declared before the thread starts so that it outlives it; the connection stays checked out in
  // it, and the count of 2 below covers it and b.
  std::optional<PooledConnection> got;
  std::thread waiter([&] {
    if (auto r = pool.acquire()) got.emplace(std::move(*r));
  });
  // Gives the waiter time to block first. The pause must stay well below the 100 ms limit, or the
  // waiter would give up before the connection is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(pool.open_connections(), 2u);
}

TEST(LedgerPool, ManyThreadsShareEightConnections) {
  testing::TempDir dir;
  auto pool_or = open_ledger(dir / "l.sqlite");
  ASSERT_TRUE(pool_or.has_value());
  auto pool = *pool_or;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = pool.with_transaction([&](Connection& c) -> Result<void> {
          auto st = c.prepare("INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, 'now')", "insert");
          if (!st) return fail(st.error());
          // Keys such as k3_17 are distinct across threads, so no insert can collide with another
          // and a failure can only come from sharing the ledger.
          if (auto b = st->bind_all("k" + std::to_string(t) + "_" + std::to_string(i), "v"); !b) return b;
          return st->run();
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.open_connections(), 8u);
  auto conn = pool.acquire();
  // 16 threads with 20 inserts each make 320 rows, which shows that no reported success was lost.
  EXPECT_EQ(query_int(**conn, "SELECT COUNT(*) FROM app_settings"), 320);
}

TEST(LedgerPool, TransactionCommitsOnSuccessAndRollsBackOnError) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  {
    auto c = pool.acquire();
    exec(**c, "CREATE TABLE t (x INTEGER)");
  }
  auto insert = [](Connection& c, int x) -> Result<void> {
    auto st = c.prepare("INSERT INTO t VALUES (?)", "insert t");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, x); !b) return b;
    return st->run();
  };
  ASSERT_TRUE(pool.with_transaction([&](Connection& c) { return insert(c, 1); }).has_value());
  // The insert of 2 succeeds and only then does the callback return an error, so the row is
  // missing at the end because of the rollback. The caller gets the callback's own error back
  // unchanged.
  auto failed = pool.with_transaction([&](Connection& c) -> Result<void> {
    if (auto r = insert(c, 2); !r) return r;
    return fail(DaemonError::database("later step: boom"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().payload(), "later step: boom");
  auto c = pool.acquire();
  EXPECT_EQ(query_texts(**c, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

TEST(LedgerPool, ConnectionReturnedMidTransactionIsRolledBack) {
  testing::TempDir dir;
  PoolOptions opts;
  // With a single connection, the second acquire() must return the one that was given back in the
  // middle of its transaction.
  opts.max_connections = 1;
  auto pool = LedgerPool::create(dir / "l.sqlite", opts);
  {
    auto c = pool.acquire();
    exec(**c, "CREATE TABLE t (x INTEGER)");
    // The table is created before the transaction begins, so it survives the rollback and the
    // count below can still query it.
    ASSERT_TRUE(begin_immediate(**c).has_value());
    exec(**c, "INSERT INTO t VALUES (1)");
  }
  auto c = pool.acquire();
  ASSERT_TRUE(c.has_value());
  // Had the transaction stayed open, this same connection would see its own uncommitted row and
  // count 1.
  EXPECT_TRUE((*c)->autocommit());
  EXPECT_EQ(query_int(**c, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Statement, SameSqlNestedGetsItsOwnStatementAndErrorsNameTheStep) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  auto c = pool.acquire();
  exec(**c, "CREATE TABLE t (x INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2)");
  auto outer = (*c)->prepare("SELECT x FROM t ORDER BY x", "outer");
  ASSERT_TRUE(outer && *outer->step());
  auto inner = (*c)->prepare("SELECT x FROM t ORDER BY x", "inner");
  ASSERT_TRUE(inner && *inner->step());
  // Moves inner to row 2 while outer stays on row 1. If both shared one cached statement, outer
  // would read 2 as well.
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(inner->column_int64(0), 2);
  EXPECT_EQ(outer->column_int64(0), 1);

  auto dup = (*c)->prepare("INSERT INTO t VALUES (?)", "insert thing");
  ASSERT_TRUE(dup.has_value());
  // The value 1 is already a primary key, so the statement prepares and binds normally and fails
  // only when run.
  ASSERT_TRUE(dup->bind(1, 1).has_value());
  auto r = dup->run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database error: insert thing: UNIQUE constraint failed: t.x");
  EXPECT_TRUE(dup->failed_on_unique());

  // Broken SQL is reported by prepare() itself, with the step's name in front of SQLite's message.
  auto bad = (*c)->prepare("SELEC nonsense", "list things");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(), "list things: near \"SELEC\": syntax error");
}

}  // namespace
}  // namespace dadid::daemon::store
