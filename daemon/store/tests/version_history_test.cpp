/*
 * Drives VersionHistoryStore over events written straight into the ledger. The fixture's add
 * stores one event in its own transaction, store builds a reader on the same pool, and times turns
 * the revisions it returns into second offsets from kT. With these the tests pin down which events
 * count as revisions, how far a window reaches, when no query runs, and what makes a whole read
 * fail. The last test follows a root to the other worktrees of its repository.
 */
#include <gtest/gtest.h>

#include "daemon/store/event_store.hpp"
#include "daemon/store/version_history.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::DadidEvent;
using protocol::DadidEventKind;

// 2026-03-01T10:00:00Z
constexpr std::int64_t kT = 1772359200;

class History : public testutil::LedgerTest {
 protected:
  // The id doubles as the summary and the first changed path, so add("z", ...) stores the paths
  // z.txt and shared.txt and a test can recognise the event by them. The assertion at the end
  // leaves add alone when it fails; the calling test carries on.
  void add(const std::string& id, const std::string& root, const std::string& occurred,
           DadidEventKind kind = DadidEventKind::kGitCommit) {
    DadidEvent e;
    e.id = id;
    e.kind = kind;
    e.occurred_at = occurred;
    e.observed_at = occurred;
    e.workspace_root = root;
    e.repo = "app";
    e.branch = "main";
    e.summary = id;
    e.changed_paths = {id + ".txt", "shared.txt"};
    auto r = pool().with_transaction([&](Connection& tx) {
      return EventStore::insert_event_row_with_sync_mode(tx, e, protocol::write_dadid_event(e), false);
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  VersionHistoryStore store() const { return VersionHistoryStore(pool()); }
  // Offsets keep the expectations short: 09:59:59 reads as -1. A failed read is recorded as a test
  // failure before the empty list is returned, so it cannot pass for an empty window.
  static std::vector<std::int64_t> times(const Result<std::vector<Revision>>& r) {
    std::vector<std::int64_t> out;
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (r) {
      for (const auto& rev : *r) out.push_back(rev.occurred_at - kT);
    }
    return out;
  }
};

TEST_F(History, WindowIsOneSecondWiderOnEachSide) {
  add("m2", "/a", "2026-03-01T09:59:58Z");
  add("m1", "/a", "2026-03-01T09:59:59Z");
  add("z", "/a", "2026-03-01T10:00:00Z", DadidEventKind::kGitMerge);
  add("p1", "/a", "2026-03-01T10:00:01Z");
  add("p2", "/a", "2026-03-01T10:00:02Z");
  add("other_root", "/b", "2026-03-01T10:00:00Z");
  add("manual", "/a", "2026-03-01T10:00:00Z", DadidEventKind::kManual);
  add("test", "/a", "2026-03-01T10:00:00Z", DadidEventKind::kTestRun);

  // Both bounds are kT, yet the window covers kT - 1 to kT + 1, which takes in m1 and p1 and
  // leaves out m2 and p2. Of the four events at 10:00:00 just z remains: other_root has another
  // root, and manual entries and test runs are not revisions, while commits and merges are.
  auto r = store().revisions_between("/a", kT, kT, 10);
  EXPECT_EQ(times(r), (std::vector<std::int64_t>{-1, 0, 1}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1], (Revision{{"z.txt", "shared.txt"}, kT}));
}

TEST_F(History, EmptyAnswersWithoutAQuery) {
  add("a", "/a", "2026-03-01T10:00:00Z");
  // No query runs, so even a missing table cannot fail these.
  sql("ALTER TABLE events RENAME TO events_away");
  // A limit of zero, a start after the end and a list of blank roots each settle the answer before
  // the table is touched.
  EXPECT_TRUE(times(store().revisions_between("/a", kT - 10, kT + 10, 0)).empty());
  EXPECT_TRUE(times(store().revisions_between("/a", kT + 1, kT, 10)).empty());
  EXPECT_TRUE(times(store().revisions_in({"", ""}, kT - 10, kT + 10, 10)).empty());
  // The same window with a real root and limit does query, which proves that the rename would have
  // been noticed above.
  auto fails = store().revisions_between("/a", kT - 10, kT + 10, 10);
  ASSERT_FALSE(fails.has_value());
  EXPECT_TRUE(fails.error().payload().starts_with("list version history: ")) << fails.error().payload();
}

TEST_F(History, CapIsStrict) {
  add("a", "/a", "2026-03-01T10:00:00Z");
  add("b", "/b", "2026-03-01T10:00:01Z");
  // The blank root is skipped, and two revisions against a cap of two still pass.
  EXPECT_EQ(times(store().revisions_in({"/a", "", "/b"}, kT, kT + 1, 2)), (std::vector<std::int64_t>{0, 1}));
  // This event is at kT + 2, inside the window only because the end is widened by a second. It
  // makes three revisions against a cap of two, which is an error and not a shortened list. The
  // message gives the bounds as asked for, without the widening, and leaves out the blank root.
  add("c", "/b", "2026-03-01T10:00:02Z");
  auto over = store().revisions_in({"/a", "", "/b"}, kT, kT + 1, 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(over.error().payload(),
            "version history for /a, /b between 1772359200 and 1772359201 exceeds the 2-revision cap; refusing to "
            "settle a pause trial from a truncated window");
}

TEST_F(History, BoundsNeverGoBelowTheEpoch) {
  add("epoch", "/a", "1970-01-01T00:00:00Z");
  add("later", "/a", "1970-01-01T00:00:02Z");
  // Widening the smallest 64-bit value by a second would overflow, so the lower bound has to stop
  // at zero. The upper bound 0 widens to 1, which leaves out the event at 2.
  auto r = store().revisions_between("/a", std::numeric_limits<std::int64_t>::min(), 0, 10);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).occurred_at, 0);
  // An until below -1 still reaches the epoch itself.
  auto before = store().revisions_between("/a", -100, -5, 10);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->at(0).changed_paths.front(), "epoch.txt");
}

TEST_F(History, BadStoredEventsFailTheWindow) {
  add("good", "/a", "2026-03-01T10:00:00Z");
  add("bad_time", "/a", "2026-03-01T10:00:01Z");
  // Just the JSON is altered, so the window still picks the row and the failure comes from reading
  // its content. One such event fails the whole read, although good is intact.
  sql("UPDATE events SET raw_json = json_set(raw_json, '$.occurredAt', 'soon') WHERE id = 'bad_time'");
  auto r = store().revisions_between("/a", kT, kT + 1, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload(), "version history event bad_time has an unparseable occurred_at: soon");
  // An empty object fails earlier, while decoding. The JSON no longer holds an id, so the one in
  // the message has to come from the row itself.
  sql("UPDATE events SET raw_json = '{}' WHERE id = 'bad_time'");
  r = store().revisions_between("/a", kT, kT + 1, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().payload().starts_with("decode version history event bad_time: missing field `id`"))
      << r.error().payload();
}

TEST_F(History, RepositoryRootsCoverEveryWorktree) {
  sql("INSERT INTO repositories (repository_id, repository_key, display_label) VALUES ('rrid_1', 'k', 'app')");
  sql("INSERT INTO repo_instances (repo_instance_id, worktree_root, display_label, repository_id) VALUES "
      "('rid_1', '/w/main', 'main', 'rrid_1'), ('rid_2', '/w/feature', 'feature', 'rrid_1'), "
      "('rid_3', '/w/b', 'b', 'rrid_1'), ('rid_4', '/w/loose', 'loose', NULL)");
  auto roots = store().repository_roots_of("/w/main");
  ASSERT_TRUE(roots.has_value()) << roots.error().display();
  // The roots come back sorted by path, not in the order they were inserted, and include the root
  // asked about.
  EXPECT_EQ(*roots, (std::vector<std::string>{"/w/b", "/w/feature", "/w/main"}));
  // A worktree without a repository, like a root the ledger does not know, stands for itself
  // alone.
  EXPECT_EQ(*store().repository_roots_of("/w/loose"), std::vector<std::string>{"/w/loose"});
  EXPECT_EQ(*store().repository_roots_of("/unknown"), std::vector<std::string>{"/unknown"});

  add("in_feature", "/w/feature", "2026-03-01T10:00:00Z");
  add("in_main", "/w/main", "2026-03-01T10:00:01Z");
  add("elsewhere", "/w/loose", "2026-03-01T10:00:01Z");
  // Asking from /w/main also finds the commit in /w/feature at offset 0, while the single-root
  // read below sees just its own at 1. The commit in /w/loose, also at 1, would show as a second 1
  // if it leaked in.
  EXPECT_EQ(times(store().revisions_in_repository_of("/w/main", kT, kT + 1, 10)), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(times(store().revisions_between("/w/main", kT, kT + 1, 10)), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace dadid::daemon::store
