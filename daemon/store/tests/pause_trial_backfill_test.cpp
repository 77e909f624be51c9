/*
 * Checks how pause trials without a local day are given one, worked out from `assigned_at` in a
 * time zone. Rows are inserted by raw SQL after the ledger has been opened, because opening it
 * runs the backfill too. Most tests then call the backfill with a named zone and compare the
 * stored days; the last one opens the ledger a second time instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/store/ledger.hpp"
#include "daemon/store/repairs.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

using testutil::exec;
using testutil::query_texts;

class Backfill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(tmp_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  // `day` is spliced into the SQL as it stands, so a date must bring its own single quotes; the
  // default leaves the column NULL.
  void trial(const std::string& id, const std::string& assigned_at, const char* day = "NULL") {
    auto c = pool_->acquire();
    exec(**c, "INSERT INTO pause_trials (id, session_id, trigger_kind, assignment, touched_paths, assigned_at, "
              "local_day) VALUES ('" + id + "', 's_" + id + "', 'k', 'shown', '[]', '" + assigned_at + "', " + day +
                  ")");
  }
  std::vector<std::string> days() {
    auto c = pool_->acquire();
    return query_texts(**c, "SELECT id || '=' || COALESCE(local_day, 'NULL') FROM pause_trials ORDER BY id");
  }
  local_day::Zone zone(const char* name) {
    auto z = local_day::zone_named(name);
    EXPECT_TRUE(z.has_value());
    return z.value_or(nullptr);
  }

  testing::TempDir tmp_;
  std::optional<LedgerPool> pool_;
};

TEST_F(Backfill, EachPassStampsOneWholeLocalDay) {
  // 23:30 and 23:50 on 2026-01-10 and 00:10 on 2026-01-11 in New York (UTC-5).
  trial("p1", "2026-01-11T04:30:00.000Z");
  trial("p2", "2026-01-11T04:50:00.000Z");
  trial("p3", "2026-01-11T05:10:00.000Z");
  // Already dated, so it is neither changed nor counted: three rows over two days are reported,
  // not four over three.
  trial("p0", "2026-01-01T00:00:00.000Z", "'2025-12-31'");
  auto r = pause_trials::backfill_local_day_in(*pool_, zone("America/New_York"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->rows_stamped, 3u);
  EXPECT_EQ(r->days, 2u);
  EXPECT_EQ(days(), (std::vector<std::string>{"p0=2025-12-31", "p1=2026-01-10", "p2=2026-01-10", "p3=2026-01-11"}));

  // A second run finds nothing undated and succeeds with zero rows.
  auto again = pause_trials::backfill_local_day_in(*pool_, zone("America/New_York"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rows_stamped, 0u);
}

TEST_F(Backfill, UndatableTimestampStopsWithItsTrial) {
  // Text that cannot be parsed has no day, so the backfill fails and names the trial instead of
  // skipping it.
  trial("p1", "yesterday-ish");
  auto r = pause_trials::backfill_local_day_in(*pool_, zone("UTC"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload().rfind("pause trial p1 has an undatable timestamp: malformed timestamp", 0), 0u)
      << r.error().payload();
}

TEST_F(Backfill, ATimestampThatStampsNothingStopsInsteadOfLoopingForever) {
  // The instant is 2026-01-01T20:00Z (day 2026-01-01 in UTC), but its text
  // sorts after that day's end, so the UPDATE can never reach it.
  trial("p1", "2026-01-01T10:00:00.000Z");
  // 01:00 at +05:00 is 20:00 UTC on the day before, yet the text begins with 2026-01-02. Without a
  // check for zero stamped rows, the same trial would be picked again and again.
  trial("p2", "2026-01-02T01:00:00+05:00");
  auto r = pause_trials::backfill_local_day_in(*pool_, zone("UTC"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "database error: backfill pause trial days for 2026-01-01: pause trial p2 was not stamped: its "
            "assigned_at 2026-01-02T01:00:00+05:00 is not in the ledger's UTC millisecond form");
  // What was stamped before stays.
  EXPECT_EQ(days(), (std::vector<std::string>{"p1=2026-01-01", "p2=NULL"}));
}

TEST_F(Backfill, OpeningTheLedgerStampsUndatedTrialsInTheMachineZone) {
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9; the zone is resolved once per process
  // 20:00 UTC is 05:00 the next morning in Tokyo, so the expected day is 2 March.
  trial("p1", "2026-03-01T20:00:00.000Z");
  ASSERT_TRUE(open_ledger(tmp_ / "ledger.sqlite").has_value());
  EXPECT_EQ(days(), std::vector<std::string>{"p1=2026-03-02"});
}

}  // namespace
}  // namespace dadid::daemon::store
