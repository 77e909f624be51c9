// The pause engine over evidence gathered by the built daemon: the session's
// events come in through the session-event intake, the repository's commits
// through the Git sensor, and both are read back from the ledger as the pause
// route would read them.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/pause/triggers.hpp"
#include "daemon/pause/workspace.hpp"
#include "daemon/sensor/tests/sensor_test_util.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/version_history.hpp"

namespace dadid::daemon::pause {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls pred every 50 ms until limit runs out. The extra call after the loop catches a condition
// that came true during the last sleep, and it means pred runs at least once even with a zero
// limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(PauseServe, MigrationRevisedTwiceFiresUnwatchedConsequence) {
  testing::TempDir dir;
  // fs::canonical fails on a path that does not exist, so it resolves the temporary directory
  // first and "repo" is appended afterwards. Resolving symbolic links here keeps the watched path
  // in the daemon's config in its real form.
  const fs::path repo = fs::canonical(dir.path()) / "repo";
  sensor::testutil::init_repo(repo);
  sensor::testutil::commit_file(repo, "README.md", "app", "start");

  http::testfix::DaemonProcess daemon(
      dir.path(), "[[watched_repos]]\npath = \"" + repo.string() + "\"\npoll_interval_secs = 1\n");
  // The commits below wait until the sensor reports its loop on stderr, so they arrive while the
  // daemon is running. Only the README commit precedes the daemon.
  ASSERT_TRUE(daemon.process().wait_for_line(http::testfix::DaemonProcess::Stream::kErr, "sensor loop starting", 30s));

  // Two commits of the same migration and one of src/app.rs give the revision counts of 2 and 1
  // that are checked further down.
  sensor::testutil::commit_file(repo, "db/migrations/001_init.sql", "create table a (id int);", "add table a");
  sensor::testutil::commit_file(repo, "db/migrations/001_init.sql", "create table a (id int, b int);", "widen a");
  sensor::testutil::commit_file(repo, "src/app.rs", "fn main() {}", "app");

  // One root string serves both as the session's worktreePath and as the key of the revision
  // query, so events and commits are looked up under the same spelling.
  const std::string root = workspace::canonical_workspace_root(repo.string()).value();
  const std::string session = R"({"id":"ses_pause","agent":"claude_code","worktreePath":")" + root +
                              R"(","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})";
  auto opened = daemon.post("/sessions", session, "cap");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The migration is named only by e2, a file touch. The acceptance in e3 names just README.md, so
  // the session holds no decision about db/migrations.
  const std::string events[] = {
      R"({"id":"e1","sessionId":"ses_pause","kind":"task_prompt","observedAt":"2026-03-01T10:00:01.000Z","summary":"widen table a"})",
      R"({"id":"e2","sessionId":"ses_pause","kind":"file_touch","observedAt":"2026-03-01T10:00:02.000Z","filesTouched":["db/migrations/001_init.sql","src/app.rs"]})",
      R"({"id":"e3","sessionId":"ses_pause","kind":"user_decision","observedAt":"2026-03-01T10:00:03.000Z","decision":"accepted","filesTouched":["README.md"]})",
  };
  for (const auto& e : events) {
    auto posted = daemon.post("/sessions/ses_pause/events", e, "cap");
    ASSERT_EQ(posted.status, 200) << posted.body;
  }

  // The test reads the ledger through its own pool while the daemon is still running, so it sees
  // only what the daemon has committed.
  auto pool = store::LedgerPool::create(daemon.ledger());
  const store::VersionHistoryStore history_store(pool);
  std::vector<store::Revision> revisions;
  // The upper bound lies an hour ahead of the clock, so commits stamped while the test runs fall
  // inside the range that starts at 0.
  const auto until = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Ingestion lags behind the commits because the sensor polls once a second. A failed read counts
  // as "not yet" and is tried again, and revisions keeps the last successful answer for the checks
  // below.
  ASSERT_TRUE(eventually([&] {
    auto r = history_store.revisions_in_repository_of(root, 0, until, 1000);
    if (!r) return false;
    revisions = *r;
    return revisions.size() >= 3;
  })) << "the sensor did not ingest the commits";

  const store::AgentSessionStore sessions(pool);
  auto session_events = sessions.list_events("ses_pause");
  ASSERT_TRUE(session_events.has_value()) << session_events.error().display();
  ASSERT_EQ(session_events->size(), 3u);
  auto prior = sessions.behaviour_before("ses_pause", 2000);
  ASSERT_TRUE(prior.has_value()) << prior.error().display();

  // The history joins the files the session named with the ledger's revisions: the migration was
  // committed twice and src/app.rs once.
  const auto change_history = ChangeHistory::of_session(*session_events, revisions);
  EXPECT_EQ(change_history.revisions_of("db/migrations/001_init.sql"), 2u);
  EXPECT_EQ(change_history.revisions_of("src/app.rs"), 1u);
  const auto checkpoints = Checkpoints::discover(*prior);
  const std::vector<protocol::Decision> decisions;
  // The row carries the same day as today and nothing fired. A row of another day, or one with
  // three pauses fired, would make decide_pause return nothing.
  const store::NudgeBudgetRow budget{"2026-03-01", 0, {}, ""};
  const std::string today = "2026-03-01";
  const std::vector<PauseTriggerKind> fired;
  const std::string session_id = "ses_pause";
  // The last field is the trial consent. It is true here so that the assignment check below means
  // something: without consent a pause is shown anyway.
  const PauseContext context{session_id, *session_events, decisions, change_history, checkpoints,
                             budget,     today,           fired,     true};
  const auto decision = decide_pause(context);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->candidate.kind, PauseTriggerKind::kUnwatchedConsequence);
  EXPECT_EQ(decision->candidate.statement,
            "db/migrations/001_init.sql has been revised 2 times in version history, and this change touches it with "
            "no check of yours in db/migrations.");
  EXPECT_EQ(decision->candidate.touched_paths, std::vector<std::string>{"db/migrations/001_init.sql"});
  // No other trigger has evidence: there is one acceptance, one prompt, no failed result and no
  // team decision.
  EXPECT_TRUE(decision->also_matched.empty());
  // A migration is high-consequence: shown even with the trial's consent.
  EXPECT_EQ(decision->assignment, trial::Assignment::kShown);
  // A withheld decision yields no pause, so a value here confirms the shown arm from the caller's
  // side too.
  ASSERT_TRUE(decision->to_pause().has_value());

  // The daemon must also end in order: SIGTERM has to lead to exit code 0 within 30 seconds.
  daemon.process().send_signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(30s), 0);
}

}  // namespace
}  // namespace dadid::daemon::pause
