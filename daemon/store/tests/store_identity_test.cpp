/*
 * Checks that a ledger file carries one identity of 32 lowercase hex digits that survives
 * reopening and differs between files, and that reading it gives a database error once its row is
 * gone.
 */
#include <gtest/gtest.h>

#include <regex>

#include "daemon/store/ledger.hpp"
#include "daemon/store/store_identity.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

TEST(StoreIdentity, MintedOncePerLedgerAndStableAcrossOpens) {
  testing::TempDir dir;
  std::string first;
  {
    auto pool = open_ledger(dir / "one.sqlite");
    ASSERT_TRUE(pool.has_value());
    first = store_identity(*pool).value();
  }
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}")));
  // The first pool went out of scope with the block above, so this identity has to come from the
  // file and not from anything that pool held.
  auto again = open_ledger(dir / "one.sqlite");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(store_identity(*again).value(), first);
  auto other = open_ledger(dir / "two.sqlite");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(store_identity(*other).value(), first);
}

TEST(StoreIdentity, MissingRowIsAnError) {
  testing::TempDir dir;
  auto pool = open_ledger(dir / "l.sqlite");
  ASSERT_TRUE(pool.has_value());
  {
    auto c = pool->acquire();
    // Once the row is gone the read must report the loss; it may not quietly mint a new identity.
    testutil::exec(**c, "DELETE FROM store_identity");
  }
  auto id = store_identity(*pool);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().display(),
            "database error: select store_identity: no rows returned by a query that expected to return at least "
            "one row");
}

}  // namespace
}  // namespace dadid::daemon::store
