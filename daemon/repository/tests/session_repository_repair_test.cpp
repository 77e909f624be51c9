/*
 * Runs the repair pass over session rows inserted by hand and checks what it leaves behind: links
 * in the session table, the stored cursor, and log lines caught in a ring buffer. The fixture
 * opens the ledger while it is empty, so the pass inside that open finds nothing. Tests then add
 * checkouts and call the pass, some with small limits so that a few directories fill a batch.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "daemon/repository/open_ledger.hpp"
#include "daemon/repository/repair.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::repository {
namespace {

namespace fs = std::filesystem;
using store::testutil::exec;
using store::testutil::query_int;
using store::testutil::query_texts;

class SessionRepositoryRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(tmp_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The default logger is shared by the whole process, and TearDown removes whichever sink is
    // last, so a test must not leave another one behind this.
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  void TearDown() override { spdlog::default_logger()->sinks().pop_back(); }

  // A Git repository at tmp/<name>, and `sessions` unlinked sessions in it.
  fs::path checkout(const std::string& name, int sessions = 1, bool make_repo = true) {
    const auto dir = tmp_ / name;
    fs::create_directories(dir);
    if (make_repo) {
      auto r = testing::run_program("/usr/bin/git", {"init", "-q", dir.string()});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    auto c = pool_->acquire();
    for (int i = 0; i < sessions; ++i) {
      const std::string id = name + "_" + std::to_string(i);
      // repository_id is left out and stays NULL, which together with worktreePath makes the
      // session a candidate for repair. Names are pasted into the SQL, so they must not contain a
      // single quote.
      exec(**c, "INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES ('" +
                    id + "', 'codex', 't', 'v1', json_object('id', '" + id + "', 'worktreePath', '" + dir.string() +
                    "'))");
    }
    return dir;
  }
  std::int64_t sql_int(const std::string& q) {
    auto c = pool_->acquire();
    return query_int(**c, q);
  }
  // The list tells a cursor that was never stored, {}, from one reset to the start, {""}.
  std::vector<std::string> cursor() {
    auto c = pool_->acquire();
    return query_texts(**c, "SELECT value FROM app_settings WHERE key = 'repository_repair_cursor'");
  }
  std::vector<std::string> logs() {
    auto lines = sink_->last_formatted();
    std::vector<std::string> repair;
    for (auto& l : lines)
      if (l.find("repository repair") != std::string::npos) repair.push_back(l);
    return repair;
  }

  testing::TempDir tmp_;
  std::optional<store::LedgerPool> pool_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(SessionRepositoryRepairTest, NothingToRepairOnlyReads) {
  auto r = repair_session_repositories_with_limit(*pool_, 500);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->paths_examined, 0u);
  // An empty batch leaves the empty cursor as it was, so not even a settings row appears.
  EXPECT_TRUE(cursor().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(SessionRepositoryRepairTest, PassesWalkTheCheckoutsInBatchesAfterTheCursor) {
  // Zero padding makes text order match creation order; unpadded, "c10" would sort before "c2".
  for (int i = 0; i < 12; ++i) checkout("c" + std::string(i < 10 ? "0" : "") + std::to_string(i), 2);

  auto first = repair_session_repositories_with_limit(*pool_, 5);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->paths_examined, 5u);
  // Five paths with two sessions each give 10, as the count is of sessions, not paths.
  EXPECT_EQ(first->sessions_linked, 10u);
  EXPECT_EQ(cursor(), std::vector<std::string>{(tmp_ / "c04").string()});
  ASSERT_EQ(logs().size(), 1u);
  // Of 12 checkouts, 5 are done and 7 lie after the cursor; the second pass leaves 2.
  EXPECT_NE(logs()[0].find("deferred=7 limit=5"), std::string::npos) << logs()[0];

  ASSERT_TRUE(repair_session_repositories_with_limit(*pool_, 5).has_value());
  EXPECT_EQ(cursor(), std::vector<std::string>{(tmp_ / "c09").string()});
  EXPECT_NE(logs().back().find("deferred=2 limit=5"), std::string::npos);

  auto last = repair_session_repositories_with_limit(*pool_, 5);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->paths_examined, 2u);
  EXPECT_EQ(cursor(), std::vector<std::string>{""});
  // The last batch holds 2 of 5 possible paths, so it is not full and logs nothing more.
  EXPECT_EQ(logs().size(), 2u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM agent_sessions WHERE repository_id IS NULL"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM repositories"), 12);
}

// Three paths at limit 3 fill the batch, so the pass cannot tell from its size that it reached the
// end. It stores "c" as the cursor, finds nothing deferred and stays silent; the next pass gets an
// empty batch and resets.
TEST_F(SessionRepositoryRepairTest, ExactlyAFullBatchThenResetsTheCursor) {
  for (const char* n : {"a", "b", "c"}) checkout(n);
  ASSERT_TRUE(repair_session_repositories_with_limit(*pool_, 3).has_value());
  EXPECT_EQ(cursor(), std::vector<std::string>{(tmp_ / "c").string()});
  EXPECT_TRUE(logs().empty());
  auto next = repair_session_repositories_with_limit(*pool_, 3);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->paths_examined, 0u);
  EXPECT_EQ(cursor(), std::vector<std::string>{""});
}

TEST_F(SessionRepositoryRepairTest, UnreadableCheckoutsAreSkippedAndTriedAgainLater) {
  const auto gone = checkout("gone", 1, false);
  // The session row outlives its directory, so the pass still gets this path and finds nothing
  // there.
  fs::remove_all(gone);
  checkout("plain", 1, false);
  checkout("real", 3);
  auto r = repair_session_repositories_with_limit(*pool_, 500);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->paths_examined, 3u);
  // The missing directory and the plain folder both resolve to no repository, which counts as
  // skipped and does not stop "real" from being linked.
  EXPECT_EQ(r->paths_skipped, 2u);
  EXPECT_EQ(r->sessions_linked, 3u);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM agent_sessions WHERE repository_id IS NULL"), 2);

  // Once the plain folder becomes a repository, the next open links it.
  auto g = testing::run_program("/usr/bin/git", {"init", "-q", (tmp_ / "plain").string()});
  ASSERT_EQ(g.exit_code, 0);
  // The earlier batch of 3 was far below 500, so the cursor stayed at the start and this open sees
  // "plain" again. Only the session of the removed directory remains unlinked.
  ASSERT_TRUE(open_ledger(tmp_ / "ledger.sqlite").has_value());
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM agent_sessions WHERE repository_id IS NULL"), 1);
}

}  // namespace
}  // namespace dadid::daemon::repository
