// The file layer that gathers a connection's log writes: what a commit
// wrote is in the file, whole, for every other connection once the commit
// returns; only the commit's own sync is left to the caller.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/sqlite/gathered_log.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::store {
namespace {

class GatheredLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionSettings gathered;
    gathered.gather_log_writes = true;
    auto w = Connection::open(path(), gathered);
    ASSERT_TRUE(w.has_value()) << w.error().display();
    writer_ = std::move(*w);
    auto r = Connection::open(path());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    reader_ = std::move(*r);
    exec(*writer_, "CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
  }

  std::filesystem::path path() const { return dir_.path() / "ledger.sqlite"; }

  static void exec(Connection& c, const std::string& sql) {
    auto r = c.exec_script(sql, "test");
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().display();
  }
  // `sql` stepped to its first row.
  static Statement first_row(Connection& c, const std::string& sql) {
    auto st = c.prepare(sql, "test");
    if (!st) throw std::runtime_error(sql + ": " + st.error().display());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    return std::move(*st);
  }
  static std::int64_t integer(Connection& c, const std::string& sql) { return first_row(c, sql).column_int64(0); }
  static std::string text(Connection& c, const std::string& sql) { return first_row(c, sql).column_text(0); }
  // Inserts `rows` rows of `bytes` bytes each, ids from `first`.
  void insert(int first, int rows, int bytes) {
    for (int i = 0; i < rows; ++i) {
      auto st = writer_->prepare("INSERT INTO t (id, body) VALUES (?, zeroblob(?))", "test");
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->bind_all(std::int64_t{first + i}, std::int64_t{bytes}).has_value());
      ASSERT_TRUE(st->run().has_value());
    }
  }
  void commit_handing_over() {
    HandOverCommitSync hand_over;
    exec(*writer_, "COMMIT");
  }

  testing::TempDir dir_;
  std::unique_ptr<Connection> writer_;
  std::unique_ptr<Connection> reader_;
};

TEST_F(GatheredLogTest, EveryCommitIsWholeInTheFileForOtherConnections) {
  // Rows and bytes per transaction: from one small row to more log than the
  // file below takes in one write (128 KiB), in many rows or in one.
  struct Case {
    int rows;
    int bytes;
  };
  const Case cases[] = {{1, 100}, {50, 600}, {400, 600}, {1, 300 * 1024}, {3, 200 * 1024}};
  int next = 1;
  std::int64_t total_bytes = 0;
  for (const auto& c : cases) {
    exec(*writer_, "BEGIN IMMEDIATE");
    insert(next, c.rows, c.bytes);
    commit_handing_over();
    next += c.rows;
    total_bytes += std::int64_t{c.rows} * c.bytes;
    EXPECT_EQ(integer(*reader_, "SELECT count(*) FROM t"), next - 1) << c.rows << "x" << c.bytes;
    EXPECT_EQ(integer(*reader_, "SELECT sum(length(body)) FROM t"), total_bytes) << c.rows << "x" << c.bytes;
  }
  EXPECT_EQ(text(*reader_, "PRAGMA integrity_check"), "ok");

  // And in the file once every connection is gone.
  writer_.reset();
  reader_.reset();
  auto again = Connection::open(path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(integer(**again, "SELECT count(*) FROM t"), next - 1);
  EXPECT_EQ(text(**again, "PRAGMA integrity_check"), "ok");
}

TEST_F(GatheredLogTest, SpilledAndUndoneFramesLeaveOnlyWhatWasCommitted) {
  // A ten-page cache makes the transaction write frames to the log before
  // its commit, and the undo then writes over them.
  exec(*writer_, "PRAGMA cache_size = 10");
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(1, 200, 600);
  exec(*writer_, "SAVEPOINT part");
  insert(1000, 200, 600);
  exec(*writer_, "ROLLBACK TO part");
  exec(*writer_, "RELEASE part");
  // The transaction reads back what it spilled.
  EXPECT_EQ(integer(*writer_, "SELECT sum(length(body)) FROM t"), 200 * 600);
  insert(2000, 10, 600);
  commit_handing_over();
  EXPECT_EQ(integer(*reader_, "SELECT count(*) FROM t"), 210);
  EXPECT_EQ(integer(*reader_, "SELECT count(*) FROM t WHERE id >= 1000 AND id < 2000"), 0);

  exec(*writer_, "BEGIN IMMEDIATE");
  insert(3000, 300, 600);
  exec(*writer_, "ROLLBACK");
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(4000, 5, 600);
  commit_handing_over();
  EXPECT_EQ(integer(*reader_, "SELECT count(*) FROM t"), 215);
  EXPECT_EQ(text(*reader_, "PRAGMA integrity_check"), "ok");
}

TEST_F(GatheredLogTest, OnlyTheCommitsOwnSyncIsLeftToTheCaller) {
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(1, 10, 600);
  commit_handing_over();

  // A commit under the hand-over: no sync reaches the disk.
  auto before = gathered_log_syncs();
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(100, 10, 600);
  commit_handing_over();
  EXPECT_EQ(gathered_log_syncs(), before);

  // A commit without it syncs as with synchronous FULL.
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(200, 10, 600);
  exec(*writer_, "COMMIT");
  EXPECT_EQ(gathered_log_syncs(), before + 1);

  // A checkpoint syncs the log before it copies.
  before = gathered_log_syncs();
  auto copied = writer_->checkpoint_passive();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->copied_frames, copied->log_frames);
  EXPECT_GT(gathered_log_syncs(), before);

  // The log then starts over: the new header is synced before the frames
  // that follow it, even under the hand-over, and nothing after it is.
  before = gathered_log_syncs();
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(300, 10, 600);
  commit_handing_over();
  EXPECT_EQ(gathered_log_syncs(), before + 1);
  exec(*writer_, "BEGIN IMMEDIATE");
  insert(400, 10, 600);
  commit_handing_over();
  EXPECT_EQ(gathered_log_syncs(), before + 1);
  EXPECT_EQ(integer(*reader_, "SELECT count(*) FROM t"), 50);
}

}  // namespace
}  // namespace dadid::daemon::store
