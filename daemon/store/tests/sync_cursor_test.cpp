/*
 * Exercises the upload cursors kept in sync_state, one row per table name. A cursor goes in
 * through set and comes back through get, which has to tell a name without a cursor from a failed
 * read. The tests also close the ledger between write and read, and plant a value of the wrong
 * type with raw SQL.
 */
#include <gtest/gtest.h>

#include "daemon/store/sync_cursor.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using SyncCursors = testutil::LedgerTest;

TEST_F(SyncCursors, NeverWrittenIsNoneAndSecondSetReplacesTheRow) {
  SyncStateStore store(pool());
  // The outer result says whether the read worked and the inner optional whether a row exists, so
  // a name never written is a success holding nothing.
  auto none = store.get("events");
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.set("events", {"2026-03-01T10:00:00.000Z", "evt_1", 7}).has_value());
  ASSERT_TRUE(store.set("events", {"2026-03-01T11:00:00.000Z", "evt_9", 12}).has_value());
  ASSERT_TRUE(store.set("feedback", {"2026-03-01T09:00:00.000Z", "fb_a", 0}).has_value());

  // Three sets under two names leave two rows: the second set of events took over the first one's
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 2);
  auto events = store.get("events");
  ASSERT_TRUE(events.has_value() && events->has_value());
  EXPECT_EQ(**events, (SyncCursor{"2026-03-01T11:00:00.000Z", "evt_9", 12}));
  auto feedback = store.get("feedback");
  ASSERT_TRUE(feedback.has_value() && feedback->has_value());
  EXPECT_EQ(**feedback, (SyncCursor{"2026-03-01T09:00:00.000Z", "fb_a", 0}));
}

TEST_F(SyncCursors, SurviveReopeningTheLedger) {
  ASSERT_TRUE(SyncStateStore(pool()).set("events", {"t", "evt_3", 3}).has_value());
  // Drops the fixture's pool before the path is opened again, so the cursor is read from the file.
  pool_.reset();
  auto reopened = open_ledger(path());
  ASSERT_TRUE(reopened.has_value());
  auto got = SyncStateStore(*reopened).get("events");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->last_uploaded_seq, 3);
  EXPECT_EQ((*got)->last_uploaded_id, "evt_3");
}

TEST_F(SyncCursors, ColumnOfTheWrongTypeFailsTheRead) {
  sql("INSERT INTO sync_state (table_name, last_uploaded_id, last_uploaded_at, last_uploaded_seq) "
      "VALUES ('events', 'evt_1', 't', 'not a number')");
  auto got = SyncStateStore(pool()).get("events");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(got.error().payload(), "get sync_state events: column 2 (last_uploaded_seq) holds text, expected integer");
}

}  // namespace
}  // namespace dadid::daemon::store
