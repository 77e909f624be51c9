// The pause, consent and nudge routes over real HTTP against the built
// daemon: sessions and their events arrive through the intake, the rows the
// routes assume (trials, budget rows, settings, merged decisions) are
// written into the daemon's ledger file. The zone is UTC+14, so the local
// day is usually not the UTC date.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/http/tests/pause_fixture.hpp"
#include "daemon/pause/trial.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/nudge_budget_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/time/local_day.hpp"

namespace dadid::daemon::http {
namespace {

namespace fs = std::filesystem;
namespace tu = store::testutil;
using testfix::DaemonProcess;
using testing::RawResponse;

// Takes the pause decision through its whole course: sessions and accepted edits go in through the
// intake, an evaluate call answers with a pause or null, and the trial and budget rows it leaves
// are read back with SQL. Events must be stored before evaluate, which judges what the ledger
// holds. The daemon and the test's own pool share one ledger file and take the day from the same
// zone, so rows seeded for today count in the daemon's today. Later tests read and write the two
// settings, list nudge events and compute the experiment report from trials and commits.
constexpr const char* kZone = "Pacific/Kiritimati";

// Joins both into one string, so a failed comparison prints the body along with an unexpected
// status.
std::string status_body(const RawResponse& r) { return std::to_string(r.status) + " " + r.body; }

// Converts the current UTC time to the day in the test's zone. At UTC+14, 2026-03-01T10:00Z is
// already midnight of 2026-03-02.
std::string local_today() {
  auto zone = local_day::zone_named(kZone);
  EXPECT_TRUE(zone.has_value());
  return local_day::day_of(time::now_rfc3339_millis(), *zone).value();
}

class PauseRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temp path are resolved first, as `canonical` needs an existing path
    // and `work` is created on the next line. Tests compare this text with the stored workspace
    // root.
    root_ = fs::canonical(dir_.path()).string() + "/work";
    fs::create_directories(root_);
    // The control token set here is what the PUT requests pass as `ctl`, and TZ puts the daemon
    // process into the zone used by `local_today`.
    daemon_.emplace(dir_.path(), "control_token = \"ctl\"\n", std::map<std::string, std::string>{{"TZ", kZone}});
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
    today_ = local_today();
  }

  DaemonProcess& d() { return *daemon_; }
  const store::LedgerPool& pool() { return *pool_; }
  void sql(const std::string& text) { tu::exec(pool(), text); }
  std::int64_t count(const std::string& query) { return tu::query_int(pool(), query); }
  std::vector<std::string> texts(const std::string& query) { return tu::query_texts(pool(), query); }

  // The values are pasted into the JSON unescaped, so ids and paths must not contain quotes or
  // backslashes.
  void open_session(const std::string& id, const std::optional<std::string>& worktree) {
    std::string body = R"({"id":")" + id + R"(","agent":"claude_code",)";
    if (worktree) body += R"("worktreePath":")" + *worktree + R"(",)";
    body += R"("startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})";
    const auto r = d().post("/sessions", body, "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // One event of the session; `rest` holds its other fields.
  void event(const std::string& session, const std::string& kind, const std::string& rest) {
    // One counter serves all sessions of a test, which keeps event ids unique and makes each event
    // later than the one before. Event 61 becomes `ev61` at 10:01:01.
    const int n = ++events_;
    const std::string body = R"({"id":"ev)" + std::to_string(n) + R"(","sessionId":")" + session + R"(","kind":")" +
                             kind + R"(","observedAt":"2026-03-01T10:)" + two(n / 60) + ":" + two(n % 60) +
                             R"(.000Z")" + (rest.empty() ? "" : "," + rest) + "}";
    const auto r = d().post("/sessions/" + session + "/events", body, "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Accepted edits, each of one unread file group: fires accept_run_unread.
  void accept_unread(const std::string& session, const std::vector<std::vector<std::string>>& runs) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Builds the inside of a JSON array: the first name opens with a quote, later ones with a
      // comma and a quote, as in `"src/c.rs","src/a.rs"`.
      std::string files;
      for (const auto& f : runs[i]) files += (files.empty() ? "\"" : ",\"") + f + "\"";
      const std::string summary = i == 0 ? R"(,"summary":"Edit )" + runs[i][0] + R"(:10-12")" : "";
      event(session, "user_decision", R"("decision":"accepted","filesTouched":[)" + files + "]" + summary);
    }
  }
  // Four accepted edits name five files, one of them twice. The pause therefore speaks of 4 edits
  // while the trial stores four distinct paths.
  void firing_session(const std::string& id) {
    open_session(id, root_);
    accept_unread(id, {{"src/b.rs"}, {"src/a.rs"}, {"src/c.rs", "src/a.rs"}, {"lib/z.rs"}});
  }
  RawResponse evaluate(const std::string& session) {
    return d().post("/pause/evaluate", R"({"sessionId":")" + session + R"("})");
  }
  // The inner query gives null when today has no budget row, and COALESCE turns that into 0. A
  // missing row and an unspent one look alike here.
  std::int64_t fired() {
    return count("SELECT COALESCE((SELECT fired FROM nudge_budget WHERE local_day = '" + today_ + "'), 0)");
  }
  std::int64_t trials() { return count("SELECT COUNT(*) FROM pause_trials"); }
  // Adds trials shown today without touching the budget row, so the daily breaker can be brought
  // near its limit while `fired` stays at 0.
  void shown_elsewhere(int n) {
    for (int i = 0; i < n; ++i) {
      sql(testfix::insert_trial_sql({.session_id = "other" + std::to_string(i),
                                     .assigned_at = "2026-03-01T00:00:00.000Z",
                                     .local_day = today_}));
    }
  }

  // Pads to two digits for the clock fields, 5 becoming `05`; meant for values from 0 to 99.
  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  testing::TempDir dir_;
  std::string root_;
  std::optional<DaemonProcess> daemon_;
  std::optional<store::LedgerPool> pool_;
  std::string today_;
  // gtest builds a new fixture for each test, so event numbering starts again at `ev1`.
  int events_ = 0;
};

// Compared as exact text, so the alphabetical key order is part of what the tests expect.
constexpr const char* kUnreadPause =
    R"({"pause":{"continueLabel":"continue","kind":"accept_run_unread","receipt":{"endLine":12,"kind":"file",)"
    R"("path":"src/b.rs","startLine":10},"statement":"4 edits accepted in a row without opening the file."}})";

TEST_F(PauseRoutes, UnknownSessionAnswersNullAndWritesNothing) {
  EXPECT_EQ(status_body(evaluate("nobody")), R"(200 {"pause":null})");
  EXPECT_EQ(trials(), 0);
  // Counts rows directly, because `fired()` would report 0 even if an empty budget row had been
  // created.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_budget"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'pause.%'"), 0);
}

TEST_F(PauseRoutes, UnreadRunIsShownOnceAndSpendsOneUnit) {
  firing_session("s1");
  EXPECT_EQ(status_body(evaluate("s1")), std::string("200 ") + kUnreadPause);
  // The stored paths are sorted and free of duplicates: b, a, c with a, then z come out as lib/z,
  // a, b, c. The trial id is made of the prefix, the session and the trigger.
  EXPECT_EQ(texts("SELECT id || '|' || assignment || '|' || touched_paths || '|' || workspace_root || '|' || "
                  "local_day FROM pause_trials"),
            std::vector<std::string>{"pt_s1_accept_run_unread|shown|[\"lib/z.rs\",\"src/a.rs\",\"src/b.rs\","
                                     "\"src/c.rs\"]|" + root_ + "|" + today_});
  EXPECT_EQ(fired(), 1);

  // The trigger has fired for this session: nothing more, nothing spent.
  EXPECT_EQ(status_body(evaluate("s1")), R"(200 {"pause":null})");
  // Still one row and one unit: the repeated call neither adds a trial nor spends again.
  EXPECT_EQ(trials(), 1);
  EXPECT_EQ(fired(), 1);
}

TEST_F(PauseRoutes, TwoMatchedTriggersCommitTheChosenAndTheDiscarded) {
  auto decision = store::DecisionStore(pool());
  protocol::Decision merged;
  merged.id = "d1";
  merged.claim = "Billing stays in one module";
  merged.kind = protocol::DecisionKind::kArchitecture;
  merged.confidence = protocol::Confidence::kHigh;
  merged.status = protocol::DecisionStatus::kMerged;
  // The module name `billing` is what connects this decision with edits below `src/billing/`.
  merged.entities = {{protocol::EntityKind::kModule, "billing"}};
  merged.created_at = "2026-03-01T09:00:00.000Z";
  ASSERT_TRUE(decision.insert_if_absent(merged).value());

  open_session("s2", root_);
  // Four unread edits of one file fire the unread trigger, and the path touches the merged
  // decision, so two triggers match in one evaluation.
  accept_unread("s2", {{"src/billing/x.rs"}, {"src/billing/x.rs"}, {"src/billing/x.rs"}, {"src/billing/x.rs"}});
  EXPECT_EQ(status_body(evaluate("s2")),
            R"(200 {"pause":{"continueLabel":"continue","kind":"contradicts_decision","receipt":{"endLine":12,)"
            R"("kind":"file","path":"src/billing/x.rs","startLine":10},"statement":"This touches something the team )"
            R"(already decided: Billing stays in one module"}})");
  // The trigger not chosen is kept as a `pd_` row without paths or root. Ordering by id puts it
  // before the `pt_` row.
  EXPECT_EQ(texts("SELECT id || '|' || assignment || '|' || touched_paths || '|' || IFNULL(workspace_root, 'none') "
                  "FROM pause_trials ORDER BY id"),
            (std::vector<std::string>{"pd_s2_accept_run_unread|discarded|[]|none",
                                      "pt_s2_contradicts_decision|shown|[\"src/billing/x.rs\"]|" + root_}));
  // Two rows were written but one pause was shown, so one unit is spent.
  EXPECT_EQ(fired(), 1);

  // A failing statement inside the claim (here the discard) leaves the
  // ledger as it was.
  sql("CREATE TRIGGER no_discards BEFORE INSERT ON pause_trials WHEN NEW.assignment = 'discarded' "
      "BEGIN SELECT RAISE(ABORT, 'discards refused'); END;");
  open_session("s3", root_);
  // A different file in the same module, so both triggers match again and the claim has to write a
  // discard, which the trigger above refuses.
  accept_unread("s3", {{"src/billing/y.rs"}, {"src/billing/y.rs"}, {"src/billing/y.rs"}, {"src/billing/y.rs"}});
  const auto failed = evaluate("s3");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("pause: database error: pause discard pd_s3_accept_run_unread: ")) << failed.body;
  EXPECT_NE(failed.body.find("discards refused"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
  // The shown row of the same claim is gone as well. Together with the budget still at 1, from
  // `s2`, this shows that the claim commits as a whole or not at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pause_trials WHERE session_id = 's3'"), 0);
  EXPECT_EQ(fired(), 1);
}

TEST_F(PauseRoutes, WithheldTrialIsRecordedWithoutSpending) {
  // Sorted and distinct, the form in which the daemon stores the paths of the edits posted below.
  // The arm is worked out from these same inputs, so the test and the daemon must agree on them.
  const std::vector<std::string> paths{"lib/z.rs", "src/a.rs", "src/b.rs", "src/c.rs"};
  std::string session;
  // Tries w0, w1 and so on until an id falls into the withheld arm; the loop has no other end.
  for (int i = 0; session.empty(); ++i) {
    const std::string id = "w" + std::to_string(i);
    if (pause::trial::assign(id, store::PauseTriggerKind::kAcceptRunUnread, paths, true) == store::PauseArm::kWithheld) {
      session = id;
    }
  }
  // Consent must be stored before the evaluation, matching the `true` passed to `assign` in the
  // search.
  EXPECT_EQ(status_body(d().put("/settings/pause-trial", R"({"consented":true})", "ctl")),
            R"(200 {"consented":true})");
  open_session(session, root_);
  accept_unread(session, {{"src/b.rs"}, {"src/a.rs"}, {"src/c.rs", "src/a.rs"}, {"lib/z.rs"}});
  // For the caller a withheld pause looks the same as no pause. Just the trial row tells them
  // apart.
  EXPECT_EQ(status_body(evaluate(session)), R"(200 {"pause":null})");
  EXPECT_EQ(texts("SELECT id || '|' || assignment FROM pause_trials"),
            std::vector<std::string>{"pt_" + session + "_accept_run_unread|withheld"});
  EXPECT_EQ(fired(), 0);
}

TEST_F(PauseRoutes, SpentBudgetAnswersNull) {
  // Three units are the whole day's budget, as the concurrent test below also shows. A session
  // that would fire gets null and leaves no trial row.
  sql("INSERT INTO nudge_budget (local_day, fired, last_pattern, updated_at) VALUES ('" + today_ +
      "', 3, NULL, '2026-03-01T00:00:00.000Z')");
  firing_session("s1");
  EXPECT_EQ(status_body(evaluate("s1")), R"(200 {"pause":null})");
  EXPECT_EQ(trials(), 0);
  EXPECT_EQ(fired(), 3);
}

TEST_F(PauseRoutes, BreakerSuspendsAtFiveShownWithOneNoticeADay) {
  const std::string notice =
      R"(200 {"notice":"Dadid has stopped pausing you for today. It went past its own limit of 5 pauses in one day, )"
      R"(which is a fault on our side, not something you did. Pausing resumes tomorrow.","pause":null,)"
      R"("pausingSuspended":true})";
  // Pausing is still suspended, but the notice is null once it has been given for the day.
  const std::string quiet = R"(200 {"notice":null,"pause":null,"pausingSuspended":true})";
  // Four shown trials plus the one from `s1` reach the limit of 5. The budget stands at 1 of 3 by
  // then, so the suspension of `s2` comes from the breaker and not from a spent budget.
  shown_elsewhere(4);
  firing_session("s1");
  firing_session("s2");
  EXPECT_EQ(status_body(evaluate("s1")), std::string("200 ") + kUnreadPause);  // the fifth shown today

  EXPECT_EQ(status_body(evaluate("s2")), notice);
  // The day of the announcement is what the next call compares with today to decide between the
  // notice and the quiet answer.
  EXPECT_EQ(texts("SELECT value FROM app_settings WHERE key = 'pause.breaker.announced_day'"),
            std::vector<std::string>{today_});
  EXPECT_EQ(status_body(evaluate("s2")), quiet);
  // Suspended evaluations record nothing, although `s2` would have fired.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pause_trials WHERE session_id = 's2'"), 0);

  // Announced yesterday: today's first suspension tells again.
  sql("UPDATE app_settings SET value = '2000-01-01' WHERE key = 'pause.breaker.announced_day'");
  EXPECT_EQ(status_body(evaluate("s2")), notice);
  // The second notice stored today's date again, so the following call is quiet.
  EXPECT_EQ(status_body(evaluate("s2")), quiet);
}

TEST_F(PauseRoutes, TwentyAtOnceShowExactlyThree) {
  constexpr int kSessions = 20;
  // Sessions are posted one after another, since `event()` counts in a plain int. Just the
  // evaluations run in parallel.
  for (int i = 0; i < kSessions; ++i) firing_session("c" + std::to_string(i));
  std::atomic<int> shown{0};
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const auto r = evaluate("c" + std::to_string(i));
      // An answer that is neither null nor a pause adds to neither counter, so an error shows up
      // as a sum below 20.
      if (r.status == 200 && r.body == R"({"pause":null})") ++nulls;
      else if (r.status == 200 && r.body.starts_with(R"({"pause":{)")) ++shown;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 3);
  EXPECT_EQ(nulls.load(), kSessions - 3);
  // Answers, trial rows and budget have to agree on 3. Two claims reading the same remaining
  // budget at once would push one of these counts higher.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pause_trials WHERE assignment = 'shown'"), 3);
  EXPECT_EQ(trials(), 3);
  EXPECT_EQ(fired(), 3);
}

TEST_F(PauseRoutes, ConsentSetting) {
  // Without a stored row consent is false; nobody counts as having agreed by default.
  EXPECT_EQ(status_body(d().get("/settings/pause-trial")), R"(200 {"consented":false})");
  // Surrounding blanks are trimmed, but the match is case-sensitive: ` true ` counts as consent,
  // while `TRUE` and `yes` do not.
  for (const auto& [stored, answer] : std::vector<std::pair<std::string, std::string>>{
           {" true ", "true"}, {"TRUE", "false"}, {"yes", "false"}, {"false", "false"}, {"true", "true"}}) {
    // The key exists from the second round on, so the insert has to fall back to an update.
    sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('pause.trial.consent', '" + stored +
        "', 'x') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    EXPECT_EQ(status_body(d().get("/settings/pause-trial")), R"(200 {"consented":)" + answer + "}") << stored;
  }
  // The PUT echoes and stores; the positional form is one boolean.
  EXPECT_EQ(status_body(d().put("/settings/pause-trial", "[false]", "ctl")), R"(200 {"consented":false})");
  EXPECT_EQ(status_body(d().get("/settings/pause-trial")), R"(200 {"consented":false})");
  EXPECT_EQ(texts("SELECT value FROM app_settings WHERE key = 'pause.trial.consent'"),
            std::vector<std::string>{"false"});

  // An object without the field is refused with 422 and not read as false, so a malformed request
  // cannot change the setting.
  const auto missing = d().put("/settings/pause-trial", "{}", "ctl");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `consented`"), std::string::npos) << missing.body;
  const auto wrong = d().put("/settings/pause-trial", R"("x")", "ctl");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_NE(wrong.body.find("struct ConsentBody"), std::string::npos) << wrong.body;
}

TEST_F(PauseRoutes, NudgeSwitch) {
  // With no row the nudge is on, the opposite of consent. A row with an unknown value turns it
  // off.
  EXPECT_EQ(status_body(d().get("/settings/nudge")), R"(200 {"enabled":true})");
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('nudge.enabled', 'off', 'x')");
  EXPECT_EQ(status_body(d().get("/settings/nudge")), R"(200 {"enabled":false})");
  EXPECT_TRUE(d().logged("nudge.enabled has an unknown value; defaulting to disabled (fail-safe)"));
  EXPECT_TRUE(d().logged("value=off"));

  // The extra key is ignored, and the valid value replaces the unreadable `off` in the same row.
  EXPECT_EQ(status_body(d().put("/settings/nudge", R"({"enabled":true,"other":1})", "ctl")), R"(200 {"enabled":true})");
  EXPECT_EQ(status_body(d().get("/settings/nudge")), R"(200 {"enabled":true})");
  EXPECT_EQ(status_body(d().put("/settings/nudge", "[false]", "ctl")), R"(200 {"enabled":false})");
  // The seeded row had `x` as its time. A value that starts with 20 and ends in Z shows that the
  // PUT wrote a UTC timestamp along with the setting.
  const auto row = texts("SELECT value || '|' || updated_at FROM app_settings WHERE key = 'nudge.enabled'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].starts_with("false|20")) << row[0];
  EXPECT_TRUE(row[0].ends_with("Z")) << row[0];
  EXPECT_EQ(status_body(d().get("/settings/nudge")), R"(200 {"enabled":false})");
  const auto wrong = d().put("/settings/nudge", R"("x")", "ctl");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_NE(wrong.body.find("struct NudgeEnabledBody"), std::string::npos) << wrong.body;
}

TEST_F(PauseRoutes, PutRoutesRefuseTheBearerToken) {
  for (const std::string path : {"/settings/pause-trial", "/settings/nudge"}) {
    // Leaving out the last argument sends the client's default token instead of `ctl`. The bodies
    // are valid, so the 401 is due to the token.
    const auto r = d().put(path, path == "/settings/nudge" ? R"({"enabled":false})" : R"({"consented":true})");
    EXPECT_EQ(r.status, 401) << path << " " << r.body;
  }
  // Neither key may exist afterwards: the refusal comes before anything is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key IN ('nudge.enabled', 'pause.trial.consent')"), 0);
}

TEST_F(PauseRoutes, NudgeEvents) {
  const store::NudgeBudgetStore nudges(pool());
  ASSERT_TRUE(nudges.record_emitted("n1", "2026-03-01", "just do it", "2026-03-01T10:00:00.000Z"));
  ASSERT_TRUE(nudges.record_emitted("n2", "2026-03-01", "you decide", "2026-03-01T11:00:00.000Z"));
  // The outer value says the call succeeded, the inner one that an event with this id was found.
  // `n2` stays unconfirmed.
  ASSERT_TRUE(nudges.confirm_delivery("n1", "2026-03-01T10:00:05.000Z").value().has_value());
  // Newest first, with null for the unconfirmed event. The text stops right before the limit, so
  // each check can add its own number.
  const std::string two =
      R"({"events":[{"confirmedAt":null,"createdAt":"2026-03-01T11:00:00.000Z","id":"n2","localDay":"2026-03-01",)"
      R"("pattern":"you decide"},{"confirmedAt":"2026-03-01T10:00:05.000Z","createdAt":"2026-03-01T10:00:00.000Z",)"
      R"("id":"n1","localDay":"2026-03-01","pattern":"just do it"}],"limit":)";
  // Without a parameter the limit is 200, and the answer repeats the limit in force and not the
  // number of events.
  EXPECT_EQ(status_body(d().get("/nudge/events")), "200 " + two + "200}");
  // A negative limit is raised to 0 and gives an empty list, not an error.
  EXPECT_EQ(status_body(d().get("/nudge/events?limit=-3")), R"(200 {"events":[],"limit":0})");
  EXPECT_EQ(status_body(d().get("/nudge/events?limit=0&x=y")), R"(200 {"events":[],"limit":0})");
  // The first 60 characters reach into the first event's `createdAt`. The null `confirmedAt`
  // before it already identifies `n2`, as `n1` was confirmed.
  EXPECT_EQ(status_body(d().get("/nudge/events?limit=1")).substr(0, 60), ("200 " + two).substr(0, 60));
  EXPECT_EQ(status_body(d().get("/nudge/events?limit=abc")),
            "400 Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(d().get("/nudge/events?limit=1&limit=2").status, 400);

  // More rows than the ceiling: a limit of 5000 reads 1,000.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO nudge_events (id, local_day, pattern, created_at) "
      "SELECT 'bulk' || i, '2026-02-01', 'p', '2026-02-01T00:00:00.000Z' FROM n");
  // The ledger now holds 1,003 events, 1,001 bulk rows and the two from above, so the cut at 1,000
  // is visible in the size.
  const auto many = d().get("/nudge/events?limit=5000");
  ASSERT_EQ(many.status, 200);
  const auto parsed = nlohmann::json::parse(many.body);
  EXPECT_EQ(parsed["limit"], 1000);
  EXPECT_EQ(parsed["events"].size(), 1000u);
  // The bulk rows date from February, so the March event `n2` is still the newest.
  EXPECT_EQ(parsed["events"][0]["id"], "n2");
}

TEST_F(PauseRoutes, ExperimentReportOverHttp) {
  // Rates are null when an arm has no trials, which keeps an empty arm apart from a rate of 0.
  // Consent reads `not_asked` as long as no row is stored.
  EXPECT_EQ(status_body(d().get("/pause/experiment")),
            R"(200 {"experiment":{"consent":"not_asked","pausedN":0,"pausedReworkRate":null,"pausedReworked":0,)"
            R"("pending":0,"sessions":[],"sessionsTotal":0,"unmeasured":0,"unrecognised":0,"withheldN":0,)"
            R"("withheldReworkRate":null,"withheldReworked":0}})");

  // A trial whose window closed long ago, reworked in its window.
  const std::int64_t now = time::unix_secs_of(time::now_rfc3339_millis()).value();
  // Twenty days are 1,728,000 seconds. The time is relative to now, so the trial's window stays
  // closed whenever the test runs.
  const std::int64_t assigned = now - 20 * 86'400;
  // The row takes the default arm `shown` and no outcome, so the `reworked` in the report has to
  // be worked out from the commits.
  sql(testfix::insert_trial_sql({.session_id = "old",
                                 .touched_paths = R"(["src/a.rs"])",
                                 .workspace_root = root_,
                                 .assigned_at = time::unix_secs_to_rfc3339(assigned),
                                 .local_day = "2026-01-01"}));
  // Both commits touch the trial's file, 60 and 120 seconds after the assignment; `x` is not among
  // its paths.
  ASSERT_TRUE(testfix::add_commits(pool(), root_, {{assigned + 60, {"src/a.rs"}}, {assigned + 120, {"src/a.rs", "x"}}}));
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('pause.trial.consent', 'false', 'x')");
  const auto report = d().get("/pause/experiment");
  ASSERT_EQ(report.status, 200) << report.body;
  // One paused trial, one reworked, gives a rate of 100, so rates are percentages. The withheld
  // arm is empty and its rate stays null. The stored `false` now reads as `declined`.
  EXPECT_EQ(report.body,
            R"({"experiment":{"consent":"declined","pausedN":1,"pausedReworkRate":100,"pausedReworked":1,)"
            R"("pending":0,"sessions":[{"assignedAt":")" + time::unix_secs_to_rfc3339(assigned) +
                R"(","assignment":"shown","outcome":"reworked","sessionId":"old","triggerKind":"accept_run_unread"}],)"
                R"("sessionsTotal":1,"unmeasured":0,"unrecognised":0,"withheldN":0,"withheldReworkRate":null,)"
                R"("withheldReworked":0}})");

  // A row whose paths do not decode ends the report.
  sql(testfix::insert_trial_sql({.session_id = "bad",
                                 .touched_paths = "not json",
                                 .assigned_at = "2026-01-01T00:00:00.000Z",
                                 .local_day = "2026-01-01"}));
  // The readable trial `old` is still there, but one bad row fails the request as a whole; the
  // report is not built from the remaining rows.
  const auto failed = d().get("/pause/experiment");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("pause experiment: database error: decode pause trial paths")) << failed.body;
}

}  // namespace
}  // namespace dadid::daemon::http
