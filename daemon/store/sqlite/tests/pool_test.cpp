/*
 * Exercises the ledger pool, the immediate-transaction helper and prepared statements against real
 * SQLite files. Every test makes its own temporary directory and declares it before the pool or
 * connection, so the database is closed before the directory object is destroyed. Pool tests
 * observe reuse and limits by holding connections in scoped variables, since a connection goes
 * back when its holder is destroyed. Transaction tests check both the returned result and what a
 * later query still sees in the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daemon/store/ledger.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_int;
using testutil::query_texts;

TEST(LedgerPool, EveryConnectionHasTheLedgerSettings) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  // Both connections are held at once, so the pool has to open two. SQLite keeps foreign_keys and
  // busy_timeout per connection, so checking only the first would not show that the second was
  // configured.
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
  auto c = pool.acquire();
  // Both permitted connections are still held here, so the third acquire can only end by running
  // out its 100 ms.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "database error: pool timed out while waiting for an open connection");

  // A waiter is handed the connection the moment it comes back.
  std::optional<PooledConnection> held(std::move(*a));
  // The optional lets reset() give the connection back at a chosen moment. The waiter writes got
  // and the main thread reads it only after join, so no lock is needed.
  std::optional<PooledConnection> got;
  std::thread waiter([&] {
    if (auto r = pool.acquire()) got.emplace(std::move(*r));
  });
  // Gives the waiter time to block while staying well under the 100 ms acquire timeout. If the
  // thread starts late it simply finds a free connection, so the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.has_value());
  // Still two: the waiter received the returned connection rather than a newly opened third one.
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
    // t is captured by value because the loop changes it while the threads run. Keys such as k3_7
    // are unique per thread and step, so no insert can fail on a duplicate key.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = pool.with_transaction([&](Connection& c) -> Result<void> {
          DADID_ASSIGN_OR_RETURN(
              auto st, c.prepare("INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, 'now')", "insert"));
          DADID_TRY(st.bind_all("k" + std::to_string(t) + "_" + std::to_string(i), "v"));
          return st.run();
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.open_connections(), 8u);
  auto conn = pool.acquire();
  // 16 threads times 20 inserts gives 320 rows, so a lost commit would show here even if no call
  // reported failure.
  EXPECT_EQ(query_int(**conn, "SELECT COUNT(*) FROM app_settings"), 320);
}

TEST(LedgerPool, TransactionCommitsOnSuccessAndRollsBackOnError) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  {
    // The inner scope returns the connection before the transactions below ask the pool for one.
    auto c = pool.acquire();
    exec(**c, "CREATE TABLE t (x INTEGER)");
  }
  auto insert = [](Connection& c, int x) -> Result<void> {
    DADID_ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO t VALUES (?)", "insert t"));
    DADID_TRY(st.bind(1, x));
    return st.run();
  };
  ASSERT_TRUE(pool.with_transaction([&](Connection& c) { return insert(c, 1); }).has_value());
  auto failed = pool.with_transaction([&](Connection& c) -> Result<void> {
    // This insert succeeds, so the missing 2 in the final query proves a rollback and not a failed
    // write.
    DADID_TRY(insert(c, 2));
    return fail(DaemonError::database("later step: boom"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().payload(), "later step: boom");
  auto c = pool.acquire();
  EXPECT_EQ(query_texts(**c, "SELECT x FROM t"), std::vector<std::string>{"1"});
}

// The one transaction helper: its begin and commit failures read with the
// caller's texts, a body the keep test refuses is rolled back, and a failed
// commit leaves nothing open.
TEST(ImmediateTransaction, FailuresReadWithTheCallersTextsAndKeepDecidesTheCommit) {
  testing::TempDir dir;
  const auto path = dir / "l.sqlite";
  // With a zero busy timeout, the blocked begin at the end fails at once instead of waiting for
  // the lock.
  auto opened = Connection::open(path, {.busy_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  Connection& conn = **opened;
  // The deferred reference moves the foreign key check from the insert to the commit, which is how
  // the test makes a commit fail.
  exec(conn,
       "CREATE TABLE t (x INTEGER); CREATE TABLE p (id INTEGER PRIMARY KEY); "
       "CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  const TxTexts texts{"begin my step", "commit my step"};
  // The fixed 7 makes it visible that the body's value travels back through the helper, even when
  // the write is rolled back.
  const auto insert = [](Connection& c, std::string_view sql) -> Result<int> {
    DADID_TRY(run_statement(c, sql, "insert"));
    return 7;
  };

  // Kept: committed, and the body's value comes back.
  auto kept =
      in_immediate_transaction(conn, texts, [&](Connection& c) { return insert(c, "INSERT INTO t VALUES (1)"); });
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(*kept, 7);

  // Refused by the keep test: the value comes back, the write does not stay.
  auto refused = in_immediate_transaction(
      conn, texts, [&](Connection& c) { return insert(c, "INSERT INTO t VALUES (2)"); }, [](int) { return false; });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, 7);
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(query_texts(conn, "SELECT x FROM t"), std::vector<std::string>{"1"});

  // A commit the deferred key check refuses reads with the commit text and
  // is rolled back.
  auto orphan =
      in_immediate_transaction(conn, texts, [&](Connection& c) { return insert(c, "INSERT INTO c VALUES (5)"); });
  // Table p is empty, so pid 5 has no parent. The insert passes and the commit is refused; SQLite
  // leaves the transaction open in that case, so autocommit is true again only after an explicit
  // rollback.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), DaemonError::database("commit my step: FOREIGN KEY constraint failed"));
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM c"), 0);

  // Another writer holds the lock: the begin fails with the begin text and
  // the body never runs.
  auto holder = Connection::open(path);
  ASSERT_TRUE(holder.has_value());
  // BEGIN IMMEDIATE takes the write lock straight away, without needing a write first.
  exec(**holder, "BEGIN IMMEDIATE");
  bool ran = false;
  auto blocked = in_immediate_transaction(conn, texts, [&](Connection&) -> Result<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), DaemonError::database("begin my step: database is locked"));
  EXPECT_FALSE(ran);
  exec(**holder, "ROLLBACK");
}

TEST(LedgerPool, ConnectionReturnedMidTransactionIsRolledBack) {
  testing::TempDir dir;
  PoolOptions opts;
  // With a single connection, the second acquire must return the same one that was given back with
  // its transaction open.
  opts.max_connections = 1;
  auto pool = LedgerPool::create(dir / "l.sqlite", opts);
  {
    auto c = pool.acquire();
    exec(**c, "CREATE TABLE t (x INTEGER)");
    // The table is created before this begin and so is already committed; only the insert belongs
    // to the abandoned transaction.
    ASSERT_TRUE(begin_immediate(**c).has_value());
    exec(**c, "INSERT INTO t VALUES (1)");
  }
  auto c = pool.acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE((*c)->autocommit());
  EXPECT_EQ(query_int(**c, "SELECT COUNT(*) FROM t"), 0);
}

TEST(Statement, SameSqlNestedGetsItsOwnStatementAndErrorsNameTheStep) {
  testing::TempDir dir;
  auto pool = LedgerPool::create(dir / "l.sqlite");
  auto c = pool.acquire();
  exec(**c, "CREATE TABLE t (x INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2)");
  // Two live statements with identical SQL need separate cursors. Outer stops on row 1 while inner
  // moves to row 2; a shared statement would make outer read 2 as well.
  auto outer = (*c)->prepare("SELECT x FROM t ORDER BY x", "outer");
  ASSERT_TRUE(outer && *outer->step());
  auto inner = (*c)->prepare("SELECT x FROM t ORDER BY x", "inner");
  ASSERT_TRUE(inner && *inner->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(inner->column_int64(0), 2);
  EXPECT_EQ(outer->column_int64(0), 1);

  auto dup = (*c)->prepare("INSERT INTO t VALUES (?)", "insert thing");
  ASSERT_TRUE(dup.has_value());
  // The first argument is the parameter position, counted from 1, and the second is the value,
  // which already exists in t.
  ASSERT_TRUE(dup->bind(1, 1).has_value());
  auto r = dup->run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database error: insert thing: UNIQUE constraint failed: t.x");
  EXPECT_TRUE(dup->failed_on_unique());

  // SQLite parses while preparing, so the syntax error appears here, before any step, and still
  // carries the step name.
  auto bad = (*c)->prepare("SELEC nonsense", "list things");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(), "list things: near \"SELEC\": syntax error");
}

}  // namespace
}  // namespace dadid::daemon::store
