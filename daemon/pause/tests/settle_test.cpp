// Settling pause trials on a real ledger with "now" fixed: the window's
// bounds, the three outcomes, the trials that are settled once or judged
// again, the repository's other worktrees and the revision cap.

#include <gtest/gtest.h>

#include "daemon/http/tests/pause_fixture.hpp"
#include "daemon/pause/settle.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::pause {
namespace {

using http::testfix::add_commits;
using http::testfix::Commit;
using http::testfix::insert_trial_sql;
using http::testfix::TrialRow;

constexpr std::int64_t kWindow = settle::kWindowSecs;
// 2026-03-01T10:00:00Z
constexpr std::int64_t kSettleNow = 1772359200;

// The ledger rows hold times as RFC 3339 text, so the tests calculate in seconds and convert at
// the edge.
std::string at(std::int64_t secs) { return time::unix_secs_to_rfc3339(secs); }

// Each test writes trials and commits into the fixture's ledger, runs a pass at a chosen time and
// reads the stored outcome back with SQL, so the checks do not depend on the stores' own reading
// code.
class Settle : public store::testutil::LedgerTest {
 protected:
  // Returns how many trials the pass wrote, not how many it looked at. A trial judged again with
  // the same result adds nothing.
  Result<std::uint64_t> run(std::int64_t now = kSettleNow) {
    return settle::settle(store::PauseTrialStore(pool()), store::VersionHistoryStore(pool()), at(now));
  }
  // paths is the raw JSON text of the column, which lets a test store an empty list. A root of
  // nullopt leaves the trial without a workspace.
  void trial(const std::string& session, std::int64_t assigned, const std::string& paths,
             const std::optional<std::string>& root, const std::string& assignment = "shown") {
    sql(insert_trial_sql({.session_id = session,
                          .assignment = assignment,
                          .touched_paths = paths,
                          .workspace_root = root,
                          .assigned_at = at(assigned),
                          .local_day = "2026-02-15"}));
  }
  // Folds outcome and time into one string, such as "clean@" followed by the time. A trial not yet
  // settled reads "pending@-", and "no row" keeps an absent trial apart from a pending one.
  std::string outcome(const std::string& session) {
    const auto got = texts("SELECT IFNULL(outcome, 'pending') || '@' || IFNULL(outcome_at, '-') FROM pause_trials "
                           "WHERE session_id = '" + session + "'");
    return got.empty() ? "no row" : got[0];
  }
};

// The window excludes its start and includes its end. Two revisions of one touched path inside it
// make the trial reworked, touched paths revised at most once each make it clean, and no revision
// of a touched path leaves it unmeasured.
TEST_F(Settle, OutcomesFromTheWindow) {
  const std::int64_t closed = kSettleNow - kWindow;  // the window ends exactly now
  struct Case {
    std::string name;
    std::int64_t assigned;
    std::string paths;
    std::vector<Commit> commits;  // offsets from `assigned`
    std::string assignment = "shown";
    std::string expected;
  };
  // In two_paths_once_each, a and b have one revision each, which is clean although two commits
  // landed; in same_path_twice, b alone reaches two. In untouched, a commit of p/q does not count
  // for p, so paths are compared whole and not by prefix.
  const std::vector<Case> cases{
      {"end_counts", closed, R"(["p"])", {{1, {"p"}}, {kWindow, {"p"}}}, "shown", "reworked"},
      {"one_second_younger", closed + 1, R"(["p"])", {{1, {"p"}}, {2, {"p"}}}, "shown", "pending"},
      {"start_excluded", closed, R"(["p"])", {{0, {"p"}}, {5, {"p"}}}, "shown", "clean"},
      {"after_end_excluded", closed, R"(["p"])", {{1, {"p"}}, {kWindow + 1, {"p"}}}, "shown", "clean"},
      {"two_paths_once_each", closed, R"(["a","b"])", {{1, {"a", "x"}}, {2, {"b"}}}, "shown", "clean"},
      {"same_path_twice", closed - 5, R"(["a","b"])", {{1, {"b"}}, {2, {"x", "b"}}}, "shown", "reworked"},
      {"untouched", closed, R"(["p"])", {{1, {"q"}}, {2, {"p/q"}}}, "shown", "unmeasured"},
      {"withheld", closed, R"(["p"])", {{1, {"p"}}, {2, {"p"}}}, "withheld", "reworked"},
      {"no_revisions", closed, R"(["p"])", {}, "shown", "unmeasured"},
  };
  for (const auto& c : cases) {
    // Every case gets a root of its own, since all are settled in one pass and the commits of one
    // must not count for another.
    trial(c.name, c.assigned, c.paths, "/r/" + c.name, c.assignment);
    std::vector<Commit> commits;
    // Turns the offsets of the table into absolute times: with an offset of kWindow the commit
    // lands on the last second that counts.
    for (const auto& commit : c.commits) commits.push_back({c.assigned + commit.at, commit.paths});
    ASSERT_TRUE(add_commits(pool(), "/r/" + c.name, commits, c.name + "_"));
  }
  // Nine trials are stored and eight written. The one assigned a second later has a window that
  // ends a second after now, so it stays pending.
  ASSERT_EQ(run().value(), 8u);
  for (const auto& c : cases) {
    const std::string got = outcome(c.name);
    EXPECT_EQ(got.substr(0, got.find('@')), c.expected) << c.name;
    if (c.expected != "pending") {
      EXPECT_EQ(got.substr(got.find('@') + 1), at(kSettleNow)) << c.name;
    }
  }
}

TEST_F(Settle, WhichTrialsAreJudgedAgain) {
  // Both windows closed 100 seconds before now, so only the lack of history keeps these trials
  // from a final outcome.
  const std::int64_t closed = kSettleNow - kWindow - 100;
  trial("rootless", closed, R"(["p"])", std::nullopt);
  trial("later_history", closed, R"(["p"])", "/r/late");
  ASSERT_EQ(run().value(), 2u);
  EXPECT_EQ(outcome("rootless"), "unmeasured@" + at(kSettleNow));
  EXPECT_EQ(outcome("later_history"), "unmeasured@" + at(kSettleNow));

  // Nothing new: neither is written again.
  ASSERT_EQ(run(kSettleNow + 10).value(), 0u);
  EXPECT_EQ(outcome("rootless"), "unmeasured@" + at(kSettleNow));
  EXPECT_EQ(outcome("later_history"), "unmeasured@" + at(kSettleNow));

  // History imported later turns the trial with a root into clean; the
  // final outcome then stays.
  ASSERT_TRUE(add_commits(pool(), "/r/late", {{closed + 50, {"p"}}}));
  // The commit at closed + 50 lies inside the window although it was imported after the first
  // pass. One revision of p gives clean, and the outcome time moves to this pass.
  ASSERT_EQ(run(kSettleNow + 20).value(), 1u);
  EXPECT_EQ(outcome("later_history"), "clean@" + at(kSettleNow + 20));
  EXPECT_EQ(outcome("rootless"), "unmeasured@" + at(kSettleNow));
  // A second revision of p would have made the trial reworked had it been there earlier. Clean is
  // final, so the pass writes nothing.
  ASSERT_TRUE(add_commits(pool(), "/r/late", {{closed + 60, {"p"}}}, "more"));
  ASSERT_EQ(run(kSettleNow + 30).value(), 0u);
  EXPECT_EQ(outcome("later_history"), "clean@" + at(kSettleNow + 20));
}

TEST_F(Settle, OtherWorktreesOfTheRepositoryCount) {
  // Both worktrees point to repo1, which is what lets commits under one root count for a trial
  // under the other.
  sql("INSERT INTO repositories (repository_id, repository_key, display_label) VALUES ('repo1', 'k', 'app');"
      "INSERT INTO repo_instances (repo_instance_id, worktree_root, display_label, repository_id) VALUES "
      "('i1', '/w/main', 'app', 'repo1'), ('i2', '/w/feature', 'app', 'repo1')");
  const std::int64_t closed = kSettleNow - kWindow;
  trial("s", closed, R"(["p"])", "/w/main");
  ASSERT_TRUE(add_commits(pool(), "/w/main", {{closed + 1, {"p"}}}, "m"));
  ASSERT_TRUE(add_commits(pool(), "/w/feature", {{closed + 2, {"p"}}}, "f"));
  ASSERT_TRUE(add_commits(pool(), "/w/unrelated", {{closed + 3, {"p"}}}, "u"));
  ASSERT_EQ(run().value(), 1u);
  // /w/main holds a single revision of p, which alone would be clean. The second one comes from
  // /w/feature, so reworked shows that the two worktrees were counted together.
  EXPECT_EQ(outcome("s"), "reworked@" + at(kSettleNow));
}

TEST_F(Settle, PathlessTrialNeverReadsAWindowOverTheCap) {
  const std::int64_t closed = kSettleNow - kWindow;
  // One revision more than the cap, all of path p, so any read of the whole window must go over
  // the limit.
  ASSERT_TRUE(add_commits(pool(), "/r/big", http::testfix::commit_run(closed + 1, settle::kWindowRevisionCap + 1, {"p"})));
  trial("pathless", closed, "[]", "/r/big");
  ASSERT_EQ(run().value(), 1u);
  EXPECT_EQ(outcome("pathless"), "unmeasured@" + at(kSettleNow));
  ASSERT_EQ(run(kSettleNow + 1).value(), 0u);  // selected again, and still no failure

  // A trial with paths over the same window is refused rather than settled
  // from part of it.
  trial("with_paths", closed, R"(["p"])", "/r/big");
  // The pass fails as a whole, and the trial stays pending, so it can still be judged later.
  const auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("exceeds the 50000-revision cap"), std::string::npos)
      << failed.error().display();
  EXPECT_EQ(outcome("with_paths"), "pending@-");
}

// An error stops the pass where it occurs. Outcomes written before that point remain, so a pass is
// not one transaction.
TEST_F(Settle, FailuresEndThePass) {
  trial("first", kSettleNow - kWindow - 10, R"(["p"])", std::nullopt);
  // The text of assigned_at cannot be parsed, so no window can be derived from it. The error names
  // the trial and quotes the value, which lets the row be found.
  sql(insert_trial_sql({.session_id = "odd", .touched_paths = "[]", .assigned_at = "yesterday", .local_day = "d"}));
  auto failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "database error: pause trial pt_odd_accept_run_unread has an unparseable "
                                      "assigned_at: yesterday");
  EXPECT_EQ(outcome("first"), "unmeasured@" + at(kSettleNow));  // written before the failure, kept

  // The bad row has to go first, or it would end the next pass before the row under test could.
  sql("DELETE FROM pause_trials WHERE session_id = 'odd'");
  // This trial was assigned at the very time of the pass, so its window is still open. The pass
  // fails all the same, which shows that stored paths are decoded for open trials too.
  sql(insert_trial_sql({.session_id = "corrupt", .touched_paths = "{", .assigned_at = at(kSettleNow), .local_day = "d"}));
  failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("database error: decode pause trial paths")) << failed.error().display();

  sql("DELETE FROM pause_trials WHERE session_id = 'corrupt'");
  // Calls settle directly because run() formats its time from a number and could not pass on a
  // malformed one.
  failed = settle::settle(store::PauseTrialStore(pool()), store::VersionHistoryStore(pool()), "soon");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "database error: settle pause trials: unparseable now soon");
}

// A pass that wrote nothing is not made again while nothing is committed
// and no window it passed over closes; every step writes what a whole pass
// would.
TEST_F(Settle, QuietPassesSkipOnlyWhatWouldFindTheSame) {
  // One object is kept for the whole test, since it remembers the ledger version and the outcome
  // of the last pass. passes() tells a skipped call from a pass that ran and wrote nothing, as
  // both return 0.
  settle::QuietPasses quiet{store::LedgerVersion(pool())};
  const auto go = [&](std::int64_t now) {
    return quiet.settle(store::PauseTrialStore(pool()), store::VersionHistoryStore(pool()), at(now)).value();
  };
  const std::int64_t closed = kSettleNow - kWindow - 100;
  // Judged again on every pass while it stays unmeasured.
  trial("rooted", closed, R"(["p"])", "/r/q");
  // Its window closes 50 s after now.
  trial("open", kSettleNow - kWindow + 50, R"(["p"])", "/r/o");
  // Ten seconds after the open trial was assigned, so it counts once the window closes. It is
  // added before the first pass so that it cannot be what triggers a later one.
  ASSERT_TRUE(add_commits(pool(), "/r/o", {{kSettleNow - kWindow + 60, {"p"}}}, "o"));

  // Only the rooted trial is written, as unmeasured. The open one is passed over, and its closing
  // time, now + 50, becomes the next moment that matters.
  EXPECT_EQ(go(kSettleNow), 1u);
  EXPECT_EQ(outcome("rooted"), "unmeasured@" + at(kSettleNow));
  // Its own write is a commit: one more pass, which finds nothing.
  EXPECT_EQ(go(kSettleNow + 1), 0u);
  EXPECT_EQ(quiet.passes(), 2u);
  // Nothing was committed since the second pass and the open window still has at least a second to
  // run, so both calls are skipped and the count stays at 2.
  EXPECT_EQ(go(kSettleNow + 2), 0u);
  EXPECT_EQ(go(kSettleNow + 49), 0u);
  EXPECT_EQ(quiet.passes(), 2u);

  // History committed for the rooted trial.
  ASSERT_TRUE(add_commits(pool(), "/r/q", {{closed + 50, {"p"}}}, "q"));
  // The time is the same as in the skipped call above, so only the new commit can have caused this
  // pass.
  EXPECT_EQ(go(kSettleNow + 49), 1u);
  EXPECT_EQ(outcome("rooted"), "clean@" + at(kSettleNow + 49));
  // The write of the third pass causes a fourth, which finds nothing. The call after it is
  // skipped, hence 4 passes.
  EXPECT_EQ(go(kSettleNow + 49), 0u);
  EXPECT_EQ(go(kSettleNow + 49), 0u);
  EXPECT_EQ(quiet.passes(), 4u);

  // The open trial's window closes.
  EXPECT_EQ(outcome("open"), "pending@-");
  // No commit has happened since the fourth pass. The clock alone brings on the fifth, at the
  // exact second the window ends.
  EXPECT_EQ(go(kSettleNow + 50), 1u);
  EXPECT_EQ(outcome("open"), "clean@" + at(kSettleNow + 50));
  EXPECT_EQ(quiet.passes(), 5u);
}

}  // namespace
}  // namespace dadid::daemon::pause
