/*
 * Checks day labels on a real ledger: writing a label for a day that has one overwrites the whole
 * row, the list comes back in date order, and the table's own constraint rejects an unknown label.
 */
#include <gtest/gtest.h>

#include "daemon/store/day_label_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class DayLabels : public testutil::LedgerTest {
 protected:
  DayLabelStore store() const { return DayLabelStore(pool()); }
};

TEST_F(DayLabels, RelabellingADayReplacesLabelNoteAndTime) {
  ASSERT_TRUE(store().upsert("2026-01-02", "good", std::string("shipped"), "2026-01-02T18:00:00.000Z").has_value());
  ASSERT_TRUE(store().upsert("2026-01-01", "bad", std::nullopt, "2026-01-01T18:00:00.000Z").has_value());
  // The same day again, now without a note: "shipped" must be cleared rather than kept, and the
  // day must still have a single row.
  ASSERT_TRUE(store().upsert("2026-01-02", "bad", std::nullopt, "2026-01-03T09:00:00.000Z").has_value());
  auto labels = store().list();
  ASSERT_TRUE(labels.has_value()) << labels.error().display();
  EXPECT_EQ(*labels, (std::vector<DayLabel>{{"2026-01-01", "bad", std::nullopt, "2026-01-01T18:00:00.000Z"},
                                            {"2026-01-02", "bad", std::nullopt, "2026-01-03T09:00:00.000Z"}}));
}

TEST_F(DayLabels, OnlyGoodOrBadCanBeStored) {
  auto r = store().upsert("2026-01-02", "meh", std::nullopt, "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(r.error().payload().starts_with("upsert day label: CHECK constraint failed")) << r.error().payload();
  // The refused write leaves no row behind.
  EXPECT_TRUE(store().list().value().empty());
}

}  // namespace
}  // namespace dadid::daemon::store
