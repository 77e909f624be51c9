// Discovery and backfill over real HTTP on the built daemon, with a temp
// agent projects directory of generated transcripts next to temp Git repos.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "dadid_capture/discover.hpp"
#include "dadid_testing/git_repo.hpp"
#include "daemon/backfill/backfill.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testfix::DaemonProcess;
using namespace std::chrono_literals;

// The agent's directory name for a project at `path`.
std::string encoded(const fs::path& path) {
  // Every path component is encoded by itself and led by a dash, and the root is dropped, so /a/b
  // becomes "-a-b". Tests use the result both to create directories and to look projects up in a
  // report.
  std::string out;
  for (const auto& part : path.relative_path()) out += "-" + capture::encode_project_path(part.native());
  return out;
}

// A small Claude Code transcript: two prompts and an answer.
std::string transcript(const std::string& cwd, const std::string& day = "2026-03-01") {
  // The cwd and day are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes. Each record ends in a newline. The two user records are what later makes the
  // prompt count per session 2.
  return R"({"type":"user","timestamp":")" + day + R"(T10:00:00.000Z","cwd":")" + cwd +
         R"(","message":{"role":"user","content":"Please add caching"}})"
         "\n"
         R"({"type":"assistant","timestamp":")" + day +
         R"(T10:00:02.000Z","message":{"role":"assistant","content":[{"type":"text","text":"Done."}]}})"
         "\n"
         R"({"type":"user","timestamp":")" + day + R"(T10:00:05.000Z","message":{"role":"user","content":"thanks"}})"
         "\n";
}

// Gives each test an empty projects directory and an empty tree for repositories. Tests lay out
// their files first and then call start(), which launches the daemon; the status and count helpers
// need that daemon object to exist.
class CaptureDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(projects_);
    fs::create_directories(tree_);
  }
  DaemonProcess& start(bool with_projects = true, const std::string& extra_config = "") {
    // Emplacing destroys any earlier daemon before the new one is built, so references from a
    // previous start() are dead afterwards. Without projects the setting is left out of the config
    // altogether, not set to an empty value.
    daemon_.emplace(tmp_.path(),
                    (with_projects ? "claude_projects_dir = \"" + projects_.string() + "\"\n" : "") + extra_config);
    return *daemon_;
  }
  // A Git repository under the tree and its project directory.
  fs::path repo(const std::string& name) {
    const fs::path path = tree_ / name;
    fs::create_directories(path);
    testing::make_repo_with_one_commit(path);
    return path;
  }
  // Takes the real path a project stands for and creates the directory whose name encodes it. The
  // real path itself is not created here.
  fs::path project_dir(const fs::path& decoded) {
    const fs::path dir = projects_ / encoded(decoded);
    fs::create_directories(dir);
    return dir;
  }
  json status() { return json::parse(daemon_->get("/capture/backfill/status").body); }
  json wait_done() {
    // Polls up to 1000 times at 10 ms, so about ten seconds plus request time. On running out it
    // returns the last status instead of failing, which leaves the caller's check on the state to
    // report it.
    for (int i = 0; i < 1000; ++i) {
      auto s = status();
      if (s["state"] != "running") return s;
      std::this_thread::sleep_for(10ms);
    }
    return status();
  }
  static std::string selection(const fs::path& project, const std::vector<std::string>& ids) {
    return json{{"projectPath", project.string()}, {"sessionIds", ids}}.dump();
  }
  // Reads the first column of the first row through a pool of its own on the ledger file, so it
  // sees what the daemon has committed and also works after the process has exited.
  std::int64_t count(const std::string& sql) {
    auto pool = store::LedgerPool::create(daemon_->ledger());
    auto conn = pool.acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(sql, "count");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }

  testing::TempDir tmp_;
  // Canonical, so that paths compare equal even where the temp directory lies behind a symlink.
  // Members initialise in declaration order, so tmp_ must stay above these two; daemon_ comes last
  // and is therefore destroyed before the directory it runs in.
  fs::path projects_ = fs::canonical(tmp_.path()) / "projects";
  fs::path tree_ = fs::canonical(tmp_.path()) / "tree";
  std::optional<DaemonProcess> daemon_;
};

// Compared with the raw body, so the key order matters here. A status that has never run carries
// no current project, current session or last failure.
constexpr char kIdle[] = R"({"state":"idle","sessionsTotal":0,"sessionsDone":0,"sessionsFailed":0,"draftsCreated":0})";

TEST_F(CaptureDisk, WithoutTheSettingBothRoutesAre503) {
  auto& d = start(false);
  const std::string text = "discovery not configured: set claude_projects_dir in the daemon config";
  auto r = d.get("/capture/discover");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, text);
  r = d.post("/capture/backfill", R"({"selections":[]})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, text);
  // The status route does not depend on the setting and still answers.
  EXPECT_EQ(d.get("/capture/backfill/status").body, kIdle);
}

TEST_F(CaptureDisk, AMissingDirectoryIsAnEmptyReport) {
  // SetUp created the directory, so it has to go before the daemon starts.
  fs::remove_all(projects_);
  auto& d = start();
  auto r = d.get("/capture/discover");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"projects":[],"rootPresent":false,"truncated":false})");
}

TEST_F(CaptureDisk, DiscoveryListsProjectsSessionsAndInstalledAgents) {
  const fs::path app = repo("app");
  // This directory alone is what makes codex show as detected below, although it has no sessions.
  fs::create_directories(app / ".codex");
  const fs::path app_dir = project_dir(app);
  testing::write_file(app_dir / "s1.jsonl", transcript(app.string()));
  // One byte that is no transcript: discovery still lists the file, with a size of 1, so listing
  // does not require parseable content.
  testing::write_file(app_dir / "s2.jsonl", "x");
  // A subdirectory of a repository has no ".git" of its own.
  fs::create_directories(app / "sub");
  project_dir(app / "sub");
  fs::create_directories(projects_ / "-no-such-place-anywhere");
  // More sessions than a project lists.
  const fs::path many = tree_ / "many";
  fs::create_directories(many);
  const fs::path many_dir = project_dir(many);
  // Makes m1000 to m1259, which is 260 files against the 256 that a project lists.
  for (int i = 0; i < 260; ++i) testing::write_file(many_dir / ("m" + std::to_string(1000 + i) + ".jsonl"), "");

  auto& d = start();
  auto r = d.get("/capture/discover");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto report = json::parse(r.body);
  EXPECT_EQ(report["rootPresent"], true);
  EXPECT_EQ(report["truncated"], false);
  std::map<std::string, json> by_name;
  for (const auto& p : report["projects"]) by_name[p["encodedName"]] = p;
  // The four are the repository, its subdirectory, the plain directory and the name that matches
  // no path.
  ASSERT_EQ(by_name.size(), 4u) << r.body;

  // A name that cannot be turned back into an existing path is still reported, but with null for
  // the path and commit count and without agent rows.
  const auto& undecoded = by_name.at("-no-such-place-anywhere");
  EXPECT_EQ(undecoded.dump(), R"({"agents":[],"commitCount":null,"decodedOk":false,)"
                              R"("encodedName":"-no-such-place-anywhere","isGitRepo":false,"projectPath":null,)"
                              R"("sessions":[],"sessionsTruncated":false})");

  const auto& a = by_name.at(encoded(app));
  EXPECT_EQ(a["projectPath"], app.string());
  EXPECT_EQ(a["isGitRepo"], true);
  EXPECT_EQ(a["commitCount"], 1);
  ASSERT_EQ(a["sessions"].size(), 2u);
  EXPECT_EQ(a["sessions"][0]["sessionId"], "s1");
  EXPECT_EQ(a["sessions"][1]["sizeBytes"], 1);
  EXPECT_TRUE(a["sessions"][0]["modified"].is_number_unsigned());
  EXPECT_EQ(a["agents"].dump(), R"([{"agent":"claude_code","detected":false,"sessionCount":2},)"
                                R"({"agent":"codex","detected":true,"sessionCount":0},)"
                                R"({"agent":"hermes","detected":false,"sessionCount":0},)"
                                R"({"agent":"opencode","detected":false,"sessionCount":0}])");

  const auto& sub = by_name.at(encoded(app / "sub"));
  EXPECT_EQ(sub["isGitRepo"], false);
  EXPECT_TRUE(sub["commitCount"].is_null());
  // Agent rows depend on the decoded path, not on Git: a directory that is no repository still
  // gets all four.
  EXPECT_EQ(sub["agents"].size(), 4u);

  const auto& m = by_name.at(encoded(many));
  EXPECT_EQ(m["sessionsTruncated"], true);
  EXPECT_EQ(m["sessions"].size(), 256u);
  // The agent's count is taken after the cap, so it says 256 and not 260. The cut shows in the
  // project's own flag, while the report's top-level "truncated" stays false.
  EXPECT_EQ(m["agents"][0]["sessionCount"], 256);

  // Keys in ascending order in every object, as sent.
  EXPECT_NE(r.body.find(R"({"agents":[{"agent":"claude_code","detected":false,"sessionCount":2})"), std::string::npos);
  // Matching from the opening brace shows that "modified" is the first key of a session as sent;
  // the parsed report could not show that.
  EXPECT_NE(r.body.find(R"({"modified":)"), std::string::npos);
}

TEST_F(CaptureDisk, SelectionsThatResolveToNothingAre400AndLeaveTheStatusIdle) {
  const fs::path app = repo("app");
  testing::write_file(project_dir(app) / "s1.jsonl", transcript(app.string()));
  auto& d = start();
  const std::string p = app.string();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"selections":[]})", "selections must be non-empty"},
      {R"({"selections":[)" + selection(app, {"s1"}) + "," + selection("/nope", {"s1"}) + "]}",
       R"(unknown project "/nope": not present in discovery)"},
      {R"({"selections":[)" + selection(app, {"../etc", "a b"}) + "]}",
       R"(no selected session could be resolved: invalid session id "../etc")"},
      {R"({"selections":[)" + selection(app, {"zz"}) + "]}",
       R"(no selected session could be resolved: unknown session "zz" in project ")" + p + "\""},
      {R"({"selections":[)" + selection(app, {}) + "]}", "no selected session could be resolved"},
  };
  // One unknown project refuses the whole request, even next to a valid selection. When several
  // ids fail, the message names the first, so "../etc" is reported and "a b" is not. An empty id
  // list has no reason to append.
  for (const auto& [body, text] : cases) {
    auto r = d.post("/capture/backfill", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, text) << body;
  }
  // Bodies the record reader refuses, naming the records.
  for (const auto& [body, needle] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "missing field `selections`"},
           {R"("x")", "struct BackfillRequest"},
           {R"({"selections":[7]})", "struct BackfillSelection"},
       }) {
    // A body of the wrong shape gets 422, in contrast to the 400 for well-formed selections that
    // resolve to nothing.
    auto r = d.post("/capture/backfill", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_NE(r.body.find(needle), std::string::npos) << body << " -> " << r.body;
  }
  // None of the refusals above may have started a run or left a trace in the status.
  EXPECT_EQ(d.get("/capture/backfill/status").body, kIdle);
}

TEST_F(CaptureDisk, ABackfillImportsInOrderCountsDraftsOnceAndSurvivesAnOversizedFile) {
  const fs::path app = repo("app");
  const fs::path dir = project_dir(app);
  testing::write_file(dir / "s1.jsonl", transcript(app.string()));
  testing::write_file(dir / "s2.jsonl", transcript(app.string(), "2026-03-02"));
  // One byte over the cap, sparse so it costs no disk.
  { std::ofstream(dir / "big.jsonl").put('x'); }
  // The cap is 67108864 bytes, so this size is the smallest that must fail. Resizing only extends
  // the file's length.
  fs::resize_file(dir / "big.jsonl", 67'108'865);
  auto& d = start();

  auto r = d.post("/capture/backfill",
                  R"({"selections":[)" + selection(app, {"s1", "big", "nope", "s2"}) + "]}");
  ASSERT_EQ(r.status, 202) << r.body;
  // Four ids were chosen and "nope" does not resolve, so it is dropped before the total is fixed.
  // "big" does resolve and counts, and fails only when its turn comes.
  EXPECT_EQ(r.body, R"({"accepted":true,"sessionsTotal":3})");
  auto s = wait_done();
  // Two done and one failed add up to the total of 3, and s2, chosen after the oversized file, is
  // still imported. Both sides pass through the parser, so key order does not matter here.
  EXPECT_EQ(s.dump(), json::parse(R"({"state":"done","sessionsTotal":3,"sessionsDone":2,"sessionsFailed":1,)"
                                  R"("draftsCreated":2,"lastFailure":"session file exceeds 67108864-byte cap: )"
                                  R"(67108865 bytes"})")
                          .dump());
  EXPECT_TRUE(d.process().wait_for_line(DaemonProcess::Stream::kErr, "backfill skipped unresolvable sessions", 5s));
  EXPECT_TRUE(d.logged("skipped=1"));
  EXPECT_TRUE(d.logged("backfill session failed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE id IN ('sess_claude_s1', 'sess_claude_s2')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts WHERE id IN ('draft_sess_claude_s1', 'draft_sess_claude_s2')"), 2);
  // Backfilled prompts carry the history verdict.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id = 'sess_claude_s1' AND kind = 'task_prompt' AND "
                  "authorship = 'unknown' AND json_extract(raw_json, '$.authorship.basis') = "
                  "'unrecoverable_history'"),
            2);
  // Kept as the baseline for the repeated import below.
  const auto events = count("SELECT COUNT(*) FROM agent_session_events");

  // Again, positionally and with an id twice: imported twice, no new draft,
  // no new event.
  r = d.post("/capture/backfill", "[[[\"" + app.string() + "\",[\"s1\",\"s1\"]]]]");
  ASSERT_EQ(r.status, 202) << r.body;
  // The repeated id is not collapsed, so the total is 2 although only one file is involved.
  EXPECT_EQ(r.body, R"({"accepted":true,"sessionsTotal":2})");
  EXPECT_EQ(wait_done().dump(), json::parse(R"({"state":"done","sessionsTotal":2,"sessionsDone":2,)"
                                            R"("sessionsFailed":0,"draftsCreated":0})")
                                    .dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), events);
}

TEST_F(CaptureDisk, ASecondStartWhileRunningIs409AndChangesNothing) {
  const fs::path app = repo("app");
  const fs::path dir = project_dir(app);
  testing::write_file(dir / "s1.jsonl", transcript(app.string()));
  testing::write_file(dir / "s2.jsonl", transcript(app.string(), "2026-03-02"));
  auto& d = start();
  // Holding the ledger's write lock keeps the run on its first import.
  auto pool = store::LedgerPool::create(d.ledger());
  auto holder = pool.acquire();
  ASSERT_TRUE(holder.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock at once rather than at the first write, so the
  // import is blocked before the run is even requested.
  ASSERT_TRUE((*holder)->exec_script("BEGIN IMMEDIATE", "hold").has_value());
  auto r = d.post("/capture/backfill", R"({"selections":[)" + selection(app, {"s1", "s2", "s1"}) + "]}");
  ASSERT_EQ(r.status, 202) << r.body;
  // The 202 can arrive before the run has reached its first session, so wait up to about two
  // seconds for it to appear. Comparing sooner would catch a status without the current fields.
  for (int i = 0; i < 200 && !status().contains("currentSession"); ++i) std::this_thread::sleep_for(10ms);
  const auto running = status();
  EXPECT_EQ(running.dump(), json::parse(R"({"state":"running","sessionsTotal":3,"sessionsDone":0,)"
                                        R"("sessionsFailed":0,"draftsCreated":0,"currentProject":"app",)"
                                        R"("currentSession":"s1"})")
                                .dump());
  r = d.post("/capture/backfill", R"({"selections":[)" + selection(app, {"s2"}) + "]}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "a backfill run is already in progress");
  // The refused start must not touch the counters or the current session of the run in progress.
  EXPECT_EQ(status(), running);
  ASSERT_TRUE((*holder)->exec_script("ROLLBACK", "release").has_value());
  const auto done = wait_done();
  EXPECT_EQ(done["state"], "done");
  // s1 was selected twice, so three imports complete but only two drafts are new.
  EXPECT_EQ(done["sessionsDone"], 3);
  EXPECT_EQ(done["draftsCreated"], 2);
  // The current fields are removed at the end, not left at their last value.
  EXPECT_FALSE(done.contains("currentProject"));
  EXPECT_FALSE(done.contains("currentSession"));
}


// A run a request started ends with the daemon: a SIGTERM while one waits on
// the ledger stops it before its next session, the shutdown joins it, and the
// process ends cleanly after it, not under it.
TEST_F(CaptureDisk, ASignalStopsARunningBackfillOrReextractAndJoinsIt) {
  const fs::path app = repo("app");
  const fs::path dir = project_dir(app);
  testing::write_file(dir / "s1.jsonl", transcript(app.string()));
  testing::write_file(dir / "s2.jsonl", transcript(app.string(), "2026-03-02"));
  // The run name is also the word the daemon's log lines use, and the token differs because the
  // re-extract request is sent with the control token from the config below.
  struct Case {
    std::string run;
    std::string target;
    std::string token;
    std::string body;
  };
  const std::vector<Case> cases{
      {"backfill", "/capture/backfill", "tok", R"({"selections":[)" + selection(app, {"s1", "s2"}) + "]}"},
      {"reextract", "/capture/reextract", "ctl", R"({"sessionIds":["sess_claude_s1","sess_claude_s2"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    // Each case begins on an empty ledger. The WAL and shared-memory files must go along with the
    // database, since SQLite would otherwise find them beside a new file they do not belong to.
    fs::remove(tmp_.path() / "ledger.sqlite");
    fs::remove(tmp_.path() / "ledger.sqlite-wal");
    fs::remove(tmp_.path() / "ledger.sqlite-shm");
    auto& d = start(true, "control_token = \"ctl\"\n");
    if (c.run == "reextract") {
      // The sessions to re-extract.
      ASSERT_EQ(d.post("/capture/backfill", R"({"selections":[)" + selection(app, {"s1", "s2"}) + "]}").status, 202);
      // The setup run has to be finished before the lock is taken, or it would block on the lock
      // itself.
      ASSERT_EQ(wait_done()["sessionsDone"], 2);
    }
    // Holding the ledger's write lock keeps the run on its first session.
    auto pool = store::LedgerPool::create(d.ledger());
    auto holder = pool.acquire();
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE((*holder)->exec_script("BEGIN IMMEDIATE", "hold").has_value());
    auto r = d.post(c.target, c.body, c.token);
    ASSERT_EQ(r.status, 202) << r.body;

    d.process().send_signal(SIGTERM);
    // The log line shows that the shutdown is already waiting while the run is still held. Only
    // then is the lock released; releasing it earlier could let the run move on to s2 before the
    // signal takes effect.
    ASSERT_TRUE(d.process().wait_for_line(DaemonProcess::Stream::kErr, "waiting for the " + c.run + " run to stop", 5s));
    ASSERT_TRUE((*holder)->exec_script("ROLLBACK", "release").has_value());
    EXPECT_EQ(d.process().wait(20s), 0);

    const auto lines = d.process().lines(DaemonProcess::Stream::kErr);
    // Gives the first line containing the text, or the end iterator when there is none, so results
    // can be compared for order as well as presence.
    const auto at = [&](const std::string& needle) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    const auto stopped = at(c.run + " run stopped by the shutdown");
    ASSERT_NE(stopped, lines.end());
    EXPECT_NE(stopped->find("sessions_total=2"), std::string::npos) << *stopped;
    const auto complete = at("daemon shutdown complete");
    ASSERT_NE(complete, lines.end());
    // Iterators into the same vector compare by position, so this says the run stopped before the
    // shutdown was reported complete.
    EXPECT_LT(stopped, complete);
    EXPECT_EQ(at("tasks still running after the shutdown grace"), lines.end());
    // Only the backfill can be checked by a missing session; in the other case both sessions were
    // imported during setup.
    if (c.run == "backfill") {
      EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE id = 'sess_claude_s2'"), 0);
    }
    // After the last count, which still needs the ledger path from this object, and before the
    // next round deletes the ledger files.
    daemon_.reset();
  }
}

// A FIFO (or any other non-regular file) put where a transcript was is
// refused at once, never waited on: opening it blocking would hang the run.
TEST(BackfillRead, OnlyARegularFileIsRead) {
  testing::TempDir tmp;
  const fs::path fifo = tmp.path() / "swapped.jsonl";
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would wait forever
  // and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::write_file(tmp.path() / "ok.jsonl", "{}\n");
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so this file can be read but its content
  // is refused.
  testing::write_file(tmp.path() / "bad.jsonl", std::string("\xff\xfe"));
  const std::vector<std::pair<fs::path, std::expected<std::string, std::string>>> cases{
      {tmp.path() / "ok.jsonl", "{}\n"},
      {fifo, std::unexpected("not a regular file")},
      {tmp.path(), std::unexpected("Is a directory")},
      {tmp.path() / "missing.jsonl", std::unexpected("No such file or directory")},
      {tmp.path() / "bad.jsonl", std::unexpected("stream did not contain valid UTF-8")},
  };
  // Comparing the whole expected value checks content and error text alike. A directory gets the
  // system's own message, not the "not a regular file" that the FIFO gets.
  for (const auto& [path, expected] : cases) EXPECT_EQ(backfill::read_text_file(path), expected) << path;
}

}  // namespace
}  // namespace dadid::daemon::http
