// The built daemon on a temp HOME watching real repositories: events with
// audit rows, the merge review card, restarts that add only newer commits, a
// paged catch-up cut by SIGTERM, an ingest held up by a locked ledger, and
// every start-up refusal a configuration can reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include "dadid_testing/background_process.hpp"
#include "dadid_testing/ports.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/sensor/tests/sensor_test_util.hpp"
#include "daemon/store/sqlite/sqlite.hpp"

namespace dadid::daemon::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackgroundProcess;
using Stream = BackgroundProcess::Stream;
using sensor::testutil::commit_file;
using sensor::testutil::init_repo;
using sensor::testutil::rev_parse;

// Holds one repository, one config file and one ledger for a test, and runs the built program
// against them. start() and stop() may alternate within a test: the ledger and the repository
// stay, so a second start sees what the first one left. run_once() is for runs that are expected
// to exit by themselves and doesn't touch the process that start() keeps.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo_);
    // This commit is there before the daemon first starts and is not expected as an event: the
    // tests count 1 after the second commit.
    commit_file(repo_, "a.txt", "a", "first");
    write_config(watched(repo_, true, true));
  }

  static std::string watched(const fs::path& path, bool file_watcher, bool branch_watcher) {
    return fmt::format("[[watched_repos]]\npath = \"{}\"\npoll_interval_secs = 1\nfile_watcher = {}\nbranch_watcher = "
                       "{}\n",
                       path.string(), file_watcher, branch_watcher);
  }
  // Every start writes the file again with a freshly picked port.
  void write_config(const std::string& extra, const std::string& top = "") {
    // `top` has to come before `extra`: in TOML, a key written after a table header belongs to
    // that table, so a top-level key placed behind [[watched_repos]] would be read as part of it.
    body_ = "bearer_token = \"tok\"\nledger_path = \"" + ledger_.string() + "\"\n" + top + extra;
    write_file_on(testing::closed_loopback_port());
  }
  // The body is kept apart from the port line, so a new port can be written without building the
  // rest of the config again.
  void write_file_on(std::uint16_t port) { testing::write_file(config_, testing::bind_line(port) + body_); }
  std::map<std::string, std::string> env() const { return {{"NO_COLOR", "1"}, {"HOME", (dir_ / "home").string()}}; }

  void start() {
    // On a restart, emplace destroys the previous process object, so `proc_` must be pointed at
    // the new one before anything uses it.
    serve_.emplace(config_, [&](std::uint16_t port) { write_file_on(port); }, dir_ / "home");
    proc_ = &serve_->process();
    if (!proc_->wait_for_line(Stream::kErr, "file-sensor loop starting", 30s)) {
      // Throws instead of asserting, because a fatal assertion in a helper only leaves the helper
      // and the test would run on without a daemon.
      throw std::runtime_error("daemon did not start:\n" + stderr_text());
    }
    // The file watch registers its folders right after the loop starts.
    std::this_thread::sleep_for(300ms);
  }
  // SIGTERM, then the exit status.
  std::optional<int> stop() {
    proc_->send_signal(SIGTERM);
    // Callers compare the result with 0, and an empty optional is unequal to 0, so a missing exit
    // status fails the test too.
    return proc_->wait(20s);
  }
  // Needs an earlier start(): `proc_` is null until then.
  std::string stderr_text() const {
    std::string all;
    for (const auto& l : proc_->lines(Stream::kErr)) all += l + "\n";
    return all;
  }
  // One `serve` run to its exit; a port taken meanwhile is tried afresh.
  testing::RunResult run_once() {
    for (int attempt = 1;; ++attempt) {
      const auto port = testing::closed_loopback_port();
      write_file_on(port);
      auto r = testing::run_program(testing::bin_path("daziv-ivozer"), {"serve", "--config", config_.string()}, env());
      // Tries again only when the port was taken; the fifth result is returned whatever it is, so
      // the loop ends.
      if (attempt == 5 || !testing::port_was_taken(r.err, port)) return r;
    }
  }

  std::int64_t count(const std::string& sql) {
    // Opens a connection of its own for each query and closes it on return, so polling never holds
    // the ledger between checks.
    auto conn = store::Connection::open(ledger_);
    if (!conn) throw std::runtime_error(conn.error().display());
    auto st = (*conn)->prepare(sql, "test");
    if (!st) throw std::runtime_error(st.error().display());
    auto row = st->step();
    // An error while stepping and an empty result both throw; the query must yield a row whose
    // first column is a number.
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st->column_int64(0);
  }
  std::int64_t git_events() { return count("SELECT COUNT(*) FROM events WHERE kind IN ('git_commit', 'git_merge')"); }
  // Polls until `pred` holds or the limit passes.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // One last check after the limit, so a condition that came true during the final sleep still
    // counts, and a limit of zero still asks once.
    return pred();
  }
  // `count` of the lines in stderr, in this order.
  bool lines_in_order(const std::vector<std::string>& needles) const {
    std::size_t next = 0;
    for (const auto& l : proc_->lines(Stream::kErr)) {
      // A line can satisfy only one needle, and other lines may stand between them. For
      // {"termination signal received", "daemon shutdown complete"}, `next` goes from 0 to 1 at
      // the first and to 2 at a later line with the second; in the opposite order it stops at 1.
      if (next < needles.size() && l.find(needles[next]) != std::string::npos) ++next;
    }
    return next == needles.size();
  }

  testing::TempDir dir_;
  // The paths are built from `dir_`, so it must be declared first. Members are destroyed in
  // reverse order, so the process object goes before the folder it works in.
  fs::path repo_ = dir_ / "repo";
  fs::path config_ = dir_ / "config.toml";
  fs::path ledger_ = dir_ / "data" / "ledger.db";
  std::string body_;
  std::optional<testing::ServeProcess> serve_;
  BackgroundProcess* proc_ = nullptr;
};

TEST_F(Daemon, WatchesARepositoryAcrossARestart) {
  start();
  commit_file(repo_, "b.txt", "b", "second");
  // Waiting here keeps the steps apart: the second commit is stored before the branch changes.
  ASSERT_TRUE(eventually([&] { return git_events() == 1; })) << stderr_text();
  testing::git(repo_, {"checkout", "-q", "-b", "feat"});
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE id LIKE 'evt_branch_%'") >= 1; }));
  testing::write_file(repo_ / "notes.txt", "hello");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM events WHERE id LIKE 'evt_file_%'") >= 1; }));

  commit_file(repo_, "c.txt", "c", "feature work");
  testing::git(repo_, {"checkout", "-q", "main"});
  // main has not moved since feat was created, so a plain merge would only fast-forward. --no-ff
  // forces a merge commit, without which there would be no merge event and no review card.
  testing::git(repo_, {"merge", "-q", "--no-ff", "feat", "-m", "merge feat"});
  // The event and its card are checked by one joined query, and exactly one card is expected for
  // the merge.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM guidance g JOIN events e ON e.id = g.event_id WHERE e.kind = 'git_merge' AND "
                 "g.rule_id = 'process.review_before_merge'") == 1;
  })) << stderr_text();
  // Every event and every card has its audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events e WHERE NOT EXISTS (SELECT 1 FROM audit a WHERE a.target_id = e.id)"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM guidance g WHERE NOT EXISTS (SELECT 1 FROM audit a WHERE a.target_id = g.id)"),
            0);

  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(lines_in_order({"termination signal received", "daemon shutdown complete"})) << stderr_text();
  // Each loop is checked on its own against the signal line, because the order in which the loops
  // end among themselves is not fixed.
  for (const char* loop : {"daziv_ivozer: sensor loop exiting", "file-sensor loop exiting", "branch-sensor loop exiting"}) {
    EXPECT_TRUE(lines_in_order({"termination signal received", loop})) << loop;
  }

  // Commits made while the daemon was down are picked up; nothing twice.
  const auto before = git_events();
  commit_file(repo_, "d.txt", "d", "while down");
  start();
  ASSERT_TRUE(eventually([&] { return git_events() == before + 1; })) << stderr_text();
  // The poll interval is 1 s, so 1.5 s leaves time for another poll, which would show a commit
  // being stored twice.
  std::this_thread::sleep_for(1500ms);  // more polls find nothing new
  EXPECT_EQ(git_events(), before + 1);
  // As many distinct commits as events means that none was recorded twice.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT commit_sha) FROM events WHERE kind IN ('git_commit', 'git_merge')"),
            before + 1);
  EXPECT_EQ(stop(), 0);

  // Runs once the daemon has stopped, and checks that the audit chain held across both runs.
  const auto doctor =
      testing::run_program(testing::bin_path("daziv-ivozer"), {"doctor", "--config", config_.string()}, env());
  EXPECT_NE(doctor.out.find("hash chain intact"), std::string::npos) << doctor.out << doctor.err;
}

TEST_F(Daemon, CatchUpCutBySigtermStoresEveryCommitOnce) {
  write_config(watched(repo_, false, false));
  start();
  commit_file(repo_, "b.txt", "b", "known");
  // One commit is stored before the stop, so the next start has a known point to catch up from.
  ASSERT_TRUE(eventually([&] { return git_events() == 1; }));
  ASSERT_EQ(stop(), 0);

  // 2,500 commits on top of the known one, made while the daemon is down.
  std::string stream;
  for (int i = 0; i < 2500; ++i) {
    const std::string msg = fmt::format("bulk {}", i);
    const std::string content = std::to_string(i);
    // In a fast-import stream, each `data` line gives the exact byte length of what follows: for i
    // = 0 the message is `bulk 0`, so the line reads `data 6`. A wrong length would make git
    // misread the rest of the stream.
    stream += fmt::format("commit refs/heads/main\ncommitter t <t@example.com> {} +0000\ndata {}\n{}\n",
                          1'700'000'000 + i, msg.size(), msg);
    // Only the first commit names its parent, since the import doesn't know the branch's tip yet;
    // each later one follows the commit before it. The line must stand between the message and the
    // file changes.
    if (i == 0) stream += fmt::format("from {}\n", rev_parse(repo_, "HEAD"));
    // Twenty files are rewritten in turn with the commit's number, so each commit changes
    // something: f0.txt gets 0, then 20, then 40.
    stream += fmt::format("M 100644 inline f{}.txt\ndata {}\n{}\n", i % 20, content.size(), content);
  }
  const auto imported = testing::run_program("/usr/bin/git", {"-C", repo_.string(), "fast-import", "--quiet"},
                                             {{"MALLOC_TOP_PAD_", "67108864"}}, stream);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;

  start();
  ASSERT_TRUE(proc_->wait_for_line(Stream::kErr, "sensor catch-up paging", 10s)) << stderr_text();
  // Waits until part of the backlog is stored, so the signal falls inside the catch-up and not
  // before it.
  ASSERT_TRUE(eventually([&] { return git_events() > 50; }));
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(lines_in_order({"termination signal received", "daemon shutdown complete"})) << stderr_text();
  // The full total is 2501: the known commit and the 2500 imported ones.
  EXPECT_LT(git_events(), 2501) << "the catch-up was meant to be cut short";

  start();
  ASSERT_TRUE(eventually([&] { return git_events() == 2501; }, 60s)) << git_events();
  // Together with the total above, this shows that the second run left no gap and stored no commit
  // again where the first was cut.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT commit_sha) FROM events WHERE kind IN ('git_commit', 'git_merge')"), 2501);
  EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, AnIngestHeldUpByALockedLedgerIsStoredOnceTheLockGoes) {
  write_config(watched(repo_, false, false));
  start();
  {
    auto conn = store::Connection::open(ledger_);
    ASSERT_TRUE(conn.has_value());
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the daemon's own writes fail until the
    // rollback.
    ASSERT_TRUE((*conn)->exec_script("BEGIN IMMEDIATE", "lock"));
    commit_file(repo_, "b.txt", "b", "during the lock");
    // The lock is held until the daemon reports the rejection; releasing it earlier could let the
    // first attempt succeed and test nothing.
    ASSERT_TRUE(proc_->wait_for_line(Stream::kErr, "pipeline rejected sensor event", 15s)) << stderr_text();
    ASSERT_TRUE((*conn)->exec_script("ROLLBACK", "unlock"));
  }
  // The daemon is not restarted and no further commit is made, so the event can only come from a
  // later attempt at the same commit.
  EXPECT_TRUE(eventually([&] { return git_events() == 1; }, 10s)) << stderr_text();
  EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, StartUpRefusalsExitOneWithTheirLine) {
  // A real file for the slm-llm case, whose expected refusal is about the build and not about the
  // artifact.
  testing::write_file(dir_ / "artifact.json", "{}");
  // A plain folder inside the repository: it exists, but it must not be accepted as a repository
  // itself.
  fs::create_directories(repo_ / "sub");
  struct Case {
    std::string config;
    std::string line;
    // Watched repositories are resolved after the listener is bound.
    bool bound = false;
  };
  // The first three configurations fail on the watched repository and so after the listener is up;
  // the other three fail on the memory backend or the scorer, before it.
  const std::vector<Case> cases = {
      {"[[watched_repos]]\npath = \"repo\"\npoll_interval_secs = 1\n",
       "daziv-ivozer: config error: watched repo path repo is relative; the daemon is started by launchd with an "
       "arbitrary working directory, so a relative path does not resolve the way it does in your shell. Use an "
       "absolute path in config.toml.",
       true},
      {watched(dir_ / "missing", false, false),
       "daziv-ivozer: config error: cannot canonicalize watched repo " + (dir_ / "missing").string() +
           ": No such file or directory",
       true},
      {watched(repo_ / "sub", false, false),
       "daziv-ivozer: sensor error: cannot open repo at " + (repo_ / "sub").string(), true},
      {"memory_backend = \"Sqlite\"\n",
       "daziv-ivozer: config error: unknown memory_backend: Sqlite; valid values are \"stub\", \"sqlite\", or "
       "\"vivuzedirivu\""},
      {"memory_backend = \"vivuzedirivu\"\n",
       "daziv-ivozer: config error: memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section"},
      {"[whisper.scorer]\nkind = \"slm-llm\"\nartifact_path = \"" + (dir_ / "artifact.json").string() + "\"\n",
       "daziv-ivozer: config error: whisper.scorer.kind = \"slm-llm\" requires building daziv-ivozer with "
       "`--features slm-llm` (the LM-head inference runtime is opt-in). See docs: run-0.5b-cloud.md."},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    const auto r = run_once();
    EXPECT_EQ(r.exit_code, 1) << c.config << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    // Compares the presence of the listening line with `bound`, so it fails if a refusal moves to
    // the other side of the bind.
    EXPECT_EQ(r.err.find("http server listening") != std::string::npos, c.bound) << r.err;
  }

  // A stored "block" mode without a control token stops the start even when
  // the configuration asks for another mode; the stored mode is kept.
  {
    auto conn = store::Connection::open(ledger_);
    ASSERT_TRUE(conn.has_value());
    // OR REPLACE makes the seed work whether or not an earlier run in this test has already stored
    // a mode.
    ASSERT_TRUE((*conn)->exec_script("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES "
                                     "('merge_guard.mode', 'block', '2026-01-01T00:00:00.000Z')",
                                     "seed"));
  }
  write_config("[review_before_merge]\nmode = \"advisory\"\n");
  const auto r = run_once();
  EXPECT_EQ(r.exit_code, 1);
  // This line names the configured mode and appears although a mode is already stored, so it
  // doesn't show which mode is in force; the query at the end does.
  EXPECT_NE(r.err.find("merge-guard: seeded initial enforcement mode from config mode=Advisory"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("daziv-ivozer: config error: persisted merge-guard mode is \"block\" but no control_token is "
                       "configured; block enforcement requires privilege separation. Set control_token, or change "
                       "the mode away from block (via a control-token PUT /settings/merge-guard) before removing the "
                       "control_token."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key = 'merge_guard.mode' AND value = 'block'"), 1);
}

TEST_F(Daemon, ServeRunsTheScoringWorkerAndStopsIt) {
  // No repository is watched here, and start() still waits for the file-sensor line, so that line
  // must appear without one.
  write_config("", "[scoring]\nenabled = true\npoll_interval_secs = 1\n");
  start();
  // start() reads up to the file-sensor line, which the worker's line may precede.
  const auto already = proc_->lines(Stream::kErr);
  const bool seen = std::ranges::any_of(
      already, [](const std::string& l) { return l.find("scoring worker starting") != std::string::npos; });
  ASSERT_TRUE(seen || proc_->wait_for_line(Stream::kErr, "scoring worker starting", 30s)) << stderr_text();
  EXPECT_EQ(stop(), 0);
  int starting = 0;
  int stopped = 0;
  // Read after the stop, so the lines cover the worker's whole life: one start and one end,
  // neither missing nor repeated.
  for (const auto& l : proc_->lines(Stream::kErr)) {
    EXPECT_EQ(l.find("not available yet"), std::string::npos) << l;
    if (l.find("scoring worker starting poll_interval_secs=1") != std::string::npos) ++starting;
    if (l.find("scoring worker stopped") != std::string::npos) ++stopped;
  }
  EXPECT_EQ(starting, 1);
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace dadid::daemon::runtime
