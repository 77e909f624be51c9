/*
 * Checks how the newest Git commit of one checkout is read back from stored events. The helper
 * writes events through the event store in a transaction, and the tests then ask for the commit by
 * workspace root. A root without a matching row gives an empty result, while a failed query gives
 * a database error.
 */
#include "daemon/store/sensor_watermark_store.hpp"

#include <gtest/gtest.h>

#include "daemon/store/event_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::DadidEvent;
using protocol::DadidEventKind;

class SensorWatermarkStoreTest : public testutil::LedgerTest {
 protected:
  void insert(const std::string& id, DadidEventKind kind, const std::string& root, std::optional<std::string> commit) {
    DadidEvent e;
    e.id = id;
    e.kind = kind;
    // Every event has the same time, so the times cannot decide which one is newest.
    e.occurred_at = "2026-01-01T00:00:00Z";
    e.observed_at = "2026-01-01T00:00:00Z";
    e.workspace_root = root;
    e.repo = "r";
    e.commit = std::move(commit);
    auto r = pool().with_transaction([&](Connection& tx) {
      return EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), false);
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

TEST_F(SensorWatermarkStoreTest, NewestGitEventOfTheCheckoutWins) {
  EXPECT_EQ(latest_git_commit_for_workspace(pool(), "/w/a").value(), std::nullopt);
  insert("e1", DadidEventKind::kGitCommit, "/w/a", "c1");
  insert("e2", DadidEventKind::kGitMerge, "/w/a", "c2");
  // Neither another checkout, a non-Git event nor a commit-less row counts.
  insert("e3", DadidEventKind::kGitCommit, "/w/b", "b1");
  insert("e4", DadidEventKind::kManual, "/w/a", "m1");
  // This is the last row for /w/a, but it has no commit, so the answer falls back to c2 from the
  // merge.
  insert("e5", DadidEventKind::kGitCommit, "/w/a", std::nullopt);
  EXPECT_EQ(latest_git_commit_for_workspace(pool(), "/w/a").value(), "c2");
  EXPECT_EQ(latest_git_commit_for_workspace(pool(), "/w/b").value(), "b1");
  // The root is compared as plain text. Pasted into the SQL, its OR would match every row.
  EXPECT_EQ(latest_git_commit_for_workspace(pool(), "/w/a' OR '1'='1").value(), std::nullopt);
}

TEST_F(SensorWatermarkStoreTest, FailureNamesTheStep) {
  sql("ALTER TABLE events RENAME TO moved_away");
  auto r = latest_git_commit_for_workspace(pool(), "/w/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(r.error().payload().starts_with("latest_git_commit_for_workspace: ")) << r.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::store
