// The scoring queue report, the requeue, daily stats, standing and stand-up
// in process, on rows written into a real ledger.

#include <chrono>

#include "daemon/http/route_table.hpp"
#include "daemon/http/standup.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/time/time.hpp"
#include "reports_fixture.hpp"

namespace dadid::daemon::http::testfix {
namespace {

using namespace std::chrono_literals;

// Checks the report routes by putting rows into the ledger, through SQL or the stores, asking over
// HTTP and comparing the answers, often byte for byte. Rows may be written before or after start,
// since the handlers read the ledger on each request, and several tests drop a table on a running
// server to reach its error text. State changes such as a call cap must be made before start,
// which takes the state over. Two clock helpers date rows relative to now for the cases that
// depend on the current day or on a sliding window.
std::string utc_today() {
  const auto now = time::now_rfc3339_millis();
  return now.substr(0, now.find('T'));
}

// The clock is cut to milliseconds before the subtraction, so the text has the same fixed width as
// the stored times. A larger argument gives an earlier time.
std::string ago(std::chrono::seconds secs) {
  return time::format_rfc3339_millis(
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) - secs);
}

class Reports : public ReportsServer {
 protected:
  // Both extras are pasted into the SQL as they are, so each must begin with a comma, list its
  // items in the same order as the other and carry its own quotes around text. For example, ",
  // attempts" goes with ", 3".
  void job(const std::string& id, const std::string& state, const std::string& extra_columns = "",
           const std::string& extra_values = "") {
    sql("INSERT INTO scoring_jobs (session_id, state, enqueued_at" + extra_columns + ") VALUES ('" + id + "', '" +
        state + "', '2026-03-01T00:00:00.000Z'" + extra_values + ")");
  }
  // Goes through the session store rather than raw SQL. With events at 0 the session exists but
  // has nothing to score, which the requeue reports as empty. Event ids are built from the session
  // id, as in "s-e0", so they stay distinct between sessions.
  void session(const std::string& id, const std::string& started_at, int events) {
    const store::AgentSessionStore sessions(pool());
    protocol::AgentSession s;
    s.id = id;
    s.started_at = started_at;
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions.upsert_session(s));
    for (int i = 0; i < events; ++i) {
      protocol::AgentSessionEvent e;
      e.id = fmt::format("{}-e{}", id, i);
      e.session_id = id;
      e.kind = protocol::AgentSessionEventKind::kTaskPrompt;
      e.observed_at = started_at;
      e.summary = "do the thing";
      ASSERT_TRUE(sessions.import_event(e));
    }
  }
  // A missing score or level is written as SQL NULL, not as 0 or empty text, because the reports
  // treat an unscored judgment differently from a score of 0.
  void judgment(const std::string& id, const std::string& judged_at, std::optional<int> score,
                std::optional<std::string> level, bool insufficient = false) {
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', 'v1', {}, {}, 0, 0, {}, '[]', '{}')",
                    id, score ? std::to_string(*score) : "NULL", level ? "'" + *level + "'" : "NULL",
                    insufficient ? 1 : 0, judged_at));
  }
  // Rows for the daily stats, which read this history table and not helm_judgments. The default
  // gate of 1 makes a row count; the stats test passes 0 for a row that must be left out.
  void history(const std::string& id, const std::string& judged_at, std::optional<int> score, int gate = 1) {
    sql(fmt::format("INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, judged_at, origin_gate_version) VALUES ('{}', 'v1', {}, NULL, 0, 0, 0, "
                    "'{}', {})",
                    id, score ? std::to_string(*score) : "NULL", judged_at, gate));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On a failed
  // request it parses "{}" instead of the body, since the route's errors are plain text and would
  // make the parser throw.
  nlohmann::json queue() {
    const auto r = get("/scoring/queue");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.status == 200 ? r.body : "{}");
  }
};

TEST(ReportRoutes, AllFourteenAreBuiltInTheirGroups) {
  const std::vector<std::tuple<Method, std::string_view, Group>> ours = {
      {Method::Get, "/sessions/:session_id/turn-scores", Group::Bearer},
      {Method::Post, "/sessions/:session_id/turn-scores", Group::Control},
      {Method::Post, "/sessions/:session_id/evaluate", Group::Control},
      {Method::Get, "/scoring/queue", Group::Bearer},
      {Method::Post, "/scoring/requeue", Group::Control},
      {Method::Get, "/model/key", Group::Bearer},
      {Method::Put, "/model/key", Group::Control},
      {Method::Delete, "/model/key", Group::Control},
      {Method::Post, "/model/key/test", Group::Control},
      {Method::Put, "/model/local-runtime", Group::Control},
      {Method::Delete, "/model/local-runtime", Group::Control},
      {Method::Get, "/stats/daily", Group::Bearer},
      {Method::Get, "/standing", Group::Bearer},
      {Method::Get, "/standup", Group::Bearer},
  };
  // A row is looked up by method and pattern together, because one pattern can sit in two groups:
  // GET /model/key takes the bearer token while PUT and DELETE take the control token.
  for (const auto& [method, pattern, group] : ours) {
    SCOPED_TRACE(pattern);
    const auto& table = route_table();
    const auto row = std::ranges::find_if(
        table, [&](const RouteSpec& r) { return r.method == method && r.pattern == pattern; });
    // Must stop the test here, as the next line dereferences the row.
    ASSERT_NE(row, table.end());
    EXPECT_EQ(row->group, group);
  }
}

// ---------------------------------------------------------------- queue

TEST_F(Reports, QueueOfAnEmptyLedgerByteForByte) {
  start();
  // The whole body is compared as text, so this also fixes the key order and that absent values
  // are sent as null rather than left out.
  EXPECT_EQ(get("/scoring/queue").body,
            R"({"budgetReached":false,"callsToday":0,"counts":{"failed":0,"processing":0,"queued":0,"scored":0,"skipped":0,"waitingForSubstance":0},"currentSession":null,"dailyCallCap":null,"enabled":true,"jobs":[],"judgeState":"available","lastError":null,"modelKeyPresent":true,"recent":[],"remainingCalls":null,"scoredToday":0,"skipReasons":{}})");
  // A hosted credential is judged available without a network call.
  EXPECT_EQ(provider_calls(), 0u);
}

TEST_F(Reports, QueueCallBudget) {
  struct Case {
    std::optional<std::uint32_t> cap;
    std::optional<int> calls;
    nlohmann::json remaining;
    bool reached;
  };
  // With a cap of 10, 12 calls leave 0 and not -2, 4 calls leave 6, and exactly 10 already counts
  // as reached. A cap of 0 is reached before any call, whereas no cap at all gives null and is
  // never reached.
  const std::vector<Case> cases = {
      {10, 12, 0, true}, {10, 4, 6, false}, {10, 10, 0, true}, {0, std::nullopt, 0, true}, {std::nullopt, 12, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("cap {} calls {}", c.cap ? std::to_string(*c.cap) : "none", c.calls.value_or(0)));
    // The cases share one ledger, so the calls of the previous case must go first.
    sql("DELETE FROM scoring_calls");
    // Another date's calls never count.
    sql("INSERT INTO scoring_calls (utc_date, calls) VALUES ('2000-01-01', 99)");
    // A case without calls leaves today with no row at all, which has to read as 0.
    if (c.calls) sql(fmt::format("INSERT INTO scoring_calls (utc_date, calls) VALUES ('{}', {})", utc_today(), *c.calls));
    AppState s = full_state();
    s.scoring.daily_call_cap = c.cap;
    // Turning scoring off shows that the budget figures are still reported when it is disabled.
    s.scoring.enabled = false;
    // start stops the previous server first, so each case is answered from its own state.
    start(std::move(s));
    const auto q = queue();
    EXPECT_EQ(q["callsToday"], c.calls.value_or(0));
    EXPECT_EQ(q["dailyCallCap"], c.cap ? nlohmann::json(*c.cap) : nlohmann::json(nullptr));
    EXPECT_EQ(q["remainingCalls"], c.remaining);
    EXPECT_EQ(q["budgetReached"], c.reached);
    EXPECT_EQ(q["enabled"], false);
  }
}

TEST_F(Reports, QueueJobsCountsAndOutcomes) {
  // These 201 rows and "w" below make the 202 queued. "w" is counted twice, once as queued and
  // once as waiting for substance.
  for (int i = 0; i < 201; ++i) job(fmt::format("q{:03}", i), "queued");
  job("a-odd", "paused");  // a state the counts do not know
  // p2 is inserted first but started a day later than p1, so insertion order does not decide which
  // one is the current session.
  job("p2", "processing", ", started_at", ", '2026-03-02T00:00:00.000Z'");
  job("p1", "processing", ", started_at", ", '2026-03-01T00:00:00.000Z'");
  job("w", "queued", ", waiting_for_substance", ", 1");
  job("k1", "skipped", ", skip_reason, finished_at", ", 'too_short', '2026-03-01T01:00:00.000Z'");
  job("k2", "skipped", ", skip_reason, finished_at", ", 'all_machine_injected', '2026-03-01T01:00:00.000Z'");
  job("k3", "skipped", ", skip_reason, finished_at", ", 'too_short', '2026-03-01T01:00:00.000Z'");
  job("f1", "failed", ", last_error, finished_at", ", 'old failure', '2026-03-01T02:00:00.000Z'");
  job("f2", "failed", ", last_error, finished_at", ", 'model down', '2026-03-01T05:00:00.000Z'");
  job("s1", "scored", ", finished_at", ", '2026-03-01T04:00:00.000Z'");
  job("s2", "scored", ", finished_at", ", '2026-03-01T03:00:00.000Z'");
  // Only s1 gets a judgment; s2 is scored without one and must appear with a null level and score.
  judgment("s1", "2026-03-01T04:00:00.000Z", 81, "B");
  start();
  const auto q = queue();
  EXPECT_EQ(q["counts"], nlohmann::json::parse(
                             R"({"failed":2,"processing":2,"queued":202,"scored":2,"skipped":3,"waitingForSubstance":1})"));
  ASSERT_EQ(q["jobs"].size(), 200u);
  // The unknown state is in none of the counts, yet the job is still listed.
  EXPECT_EQ(q["jobs"][0], nlohmann::json::parse(R"({"sessionId":"a-odd","state":"paused","waitingForSubstance":false})"));
  EXPECT_EQ(q["jobs"][1]["sessionId"], "f1");
  // Eight ids sort before the q rows: a-odd, f1, f2, k1, k2, k3, p1 and p2. Index 8 is therefore
  // q000 and index 199 is q191, the last of the 200 jobs listed out of 212.
  EXPECT_EQ(q["jobs"][199]["sessionId"], "q191");  // sorted by id, the rest left out
  EXPECT_EQ(q["currentSession"], "p1");
  EXPECT_EQ(q["skipReasons"], nlohmann::json::parse(R"({"all_machine_injected":1,"too_short":2})"));
  // f2 failed at 05:00 and f1 at 02:00, so the later failure is the one shown.
  EXPECT_EQ(q["lastError"], nlohmann::json::parse(R"({"at":"2026-03-01T05:00:00.000Z","message":"model down","sessionId":"f2"})"));
  // Failed and scored jobs are merged by finish time, newest first. The skipped jobs also have
  // finish times but are absent, and with four entries against a limit of eight they were not
  // merely cut off.
  EXPECT_EQ(q["recent"], nlohmann::json::parse(R"([
    {"at":"2026-03-01T05:00:00.000Z","error":"model down","level":null,"score":null,"sessionId":"f2","state":"failed"},
    {"at":"2026-03-01T04:00:00.000Z","error":null,"level":"B","score":81,"sessionId":"s1","state":"scored"},
    {"at":"2026-03-01T03:00:00.000Z","error":null,"level":null,"score":null,"sessionId":"s2","state":"scored"},
    {"at":"2026-03-01T02:00:00.000Z","error":"old failure","level":null,"score":null,"sessionId":"f1","state":"failed"}])"));
  // Two jobs are scored, but their finish dates are fixed in the past.
  EXPECT_EQ(q["scoredToday"], 0);
}

TEST_F(Reports, QueueRecentIsTheEightNewestAndScoredTodayCountsToday) {
  for (int i = 0; i < 10; ++i) {
    // Job i finished i seconds ago, so s0 is the newest. s8, s9 and the row from 2000 fall outside
    // the eight.
    job(fmt::format("s{}", i), "scored", ", finished_at", fmt::format(", '{}'", ago(std::chrono::seconds(i))));
  }
  job("old", "scored", ", finished_at", ", '2000-01-01T00:00:00.000Z'");
  start();
  const auto q = queue();
  ASSERT_EQ(q["recent"].size(), 8u);
  EXPECT_EQ(q["recent"][0]["sessionId"], "s0");
  EXPECT_EQ(q["recent"][7]["sessionId"], "s7");
  // Seconds ago is today unless the test runs across midnight.
  EXPECT_GE(q["scoredToday"].get<int>(), 1);
  // Counting the row from 2000 as well could bring this to 11.
  EXPECT_LE(q["scoredToday"].get<int>(), 10);
}

TEST_F(Reports, QueueJudgeState) {
  // Serves only to provide a loopback address. Its request log is checked at the end to show that
  // reporting the judge state never contacts the runtime.
  dadid::testing::MockHttpServer runtime;
  const auto address = model::LocalRuntimeBaseUrl::parse(runtime.base_url()).value();
  struct Case {
    std::string name;
    std::function<void(AppState&)> setup;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"hosted", [](AppState&) {}, "available"},
      {"none stored", [this](AppState&) { ASSERT_TRUE(keys_->remove()); }, "none"},
      {"unreadable", [this](AppState&) { ASSERT_TRUE(keys_->set(R"({"provider":"x"})")); }, "none"},
      {"local unverified", [&](AppState&) { set_credential({model::ModelProvider::LocalSlm, "", address}); },
       "runtimeUnverified"},
      {"local verified",
       [&](AppState& s) {
         set_credential({model::ModelProvider::LocalSlm, "", address});
         // The mark is set on a copy, yet the case expects "available" from the object held in the
         // state. It relies on copies sharing the record of verified runtimes.
         auto api = *s.model_api;
         api.mark_local_runtime_verified(address);
       },
       "available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with a stored hosted key and a newly made API, so a key removed or
    // replaced by one case does not carry over into the next.
    set_credential({model::ModelProvider::OpenAi, "sk-openai-key", std::nullopt});
    api_ = make_api();
    AppState s = full_state();
    // Runs before start, which moves the state away.
    c.setup(s);
    start(std::move(s));
    const auto q = queue();
    EXPECT_EQ(q["judgeState"], c.state);
    // The flag follows the judge state and not the mere presence of a credential: a stored but
    // unverified local runtime reports false.
    EXPECT_EQ(q["modelKeyPresent"], c.state == "available");
  }
  EXPECT_EQ(provider_calls(), 0u);
  EXPECT_TRUE(runtime.requests().empty());
}

TEST_F(Reports, QueueFailuresAreLabelledPlainText) {
  start();
  // A failed job with an error but no finish time fails the last-failure read.
  job("f", "failed", ", last_error", ", 'boom'");
  auto r = get("/scoring/queue");
  EXPECT_EQ(status_body(r), "500 last failure: database error: read finished_at: unexpected NULL");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // Another failure with a finish time sorts first and is shown.
  job("g", "failed", ", last_error, finished_at", ", 'later', '2026-03-01T00:00:00.000Z'");
  EXPECT_EQ(queue()["lastError"]["sessionId"], "g");

  // The order of the two drops matters. The queue counts are read before today's calls, so
  // dropping scoring_jobs first would hide the scoring_calls error.
  sql("DROP TABLE scoring_calls");
  EXPECT_EQ(status_body(get("/scoring/queue")),
            "500 calls today: database error: calls today: no such table: scoring_calls");
  sql("DROP TABLE scoring_jobs");
  EXPECT_EQ(status_body(get("/scoring/queue")),
            "500 queue counts: database error: queue counts: no such table: scoring_jobs");
}

// ---------------------------------------------------------------- requeue

TEST_F(Reports, RequeueScopes) {
  // One session for each outcome: "judged" has a judgment and a finished job, "fresh" has an event
  // but no job, and "empty" has no events. Together they make up the 3 considered.
  session("judged", "2026-03-01T03:00:00.000Z", 2);
  session("fresh", "2026-03-01T02:00:00.000Z", 1);
  session("empty", "2026-03-01T01:00:00.000Z", 0);
  judgment("judged", "2026-03-01T04:00:00.000Z", 70, "B");
  job("judged", "scored", ", finished_at, attempts", ", '2026-03-01T04:00:00.000Z', 1");
  start();

  // Keeps the finished job's row so that the next check can show it was left untouched.
  const auto before = jobs();
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue")),
            R"(200 {"alreadyJudged":1,"considered":3,"emptySessions":1,"limit":500,"queued":1,"truncated":false})");
  EXPECT_EQ(jobs(), (std::vector<std::string>{"fresh|queued|0|0|NULL", before[0]}));
  // Naming the default scope gives the same answer, and the unrelated parameter is ignored.
  // "fresh" is counted as queued again although its job is already waiting.
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=unjudged&other=1")),
            R"(200 {"alreadyJudged":1,"considered":3,"emptySessions":1,"limit":500,"queued":1,"truncated":false})");

  // Taken before the request so that the new enqueue time can be compared with it. Comparing the
  // texts works because both have the same fixed-width UTC format.
  const auto t0 = time::now_rfc3339_millis();
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=all")),
            R"(200 {"alreadyJudged":0,"considered":3,"emptySessions":1,"limit":500,"queued":2,"truncated":false})");
  // With scope=all the judgment no longer protects "judged": its scored job goes back to queued
  // and its attempts fall from 1 to 0.
  EXPECT_EQ(jobs(), (std::vector<std::string>{"fresh|queued|0|0|NULL", "judged|queued|0|0|NULL"}));
  const auto enqueued = texts("SELECT enqueued_at FROM scoring_jobs WHERE session_id = 'judged'", 1).at(0);
  EXPECT_GE(enqueued, t0);
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM scoring_jobs WHERE session_id = 'empty'"), 0);
}

TEST_F(Reports, RequeueRefusesUnknownScopes) {
  session("s", "2026-03-01T01:00:00.000Z", 1);
  start();
  // The scope is matched exactly. Case counts, an empty value is not taken as the default, and the
  // space decoded from %20 is not trimmed.
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=All")), R"(400 {"error":"unknown scope 'All'"})");
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=")), R"(400 {"error":"unknown scope ''"})");
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=%20all")), R"(400 {"error":"unknown scope ' all'"})");
  // A repeated parameter already fails while the query string is being read, so the answer is
  // plain text and not the JSON error of the scope check.
  const auto twice = control("POST", "/scoring/requeue?scope=all&scope=all");
  EXPECT_EQ(status_body(twice), "400 Failed to deserialize query string: duplicate field `scope`");
  // None of the refused requests may have queued the session.
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM scoring_jobs"), 0);
  // The bearer token may not requeue.
  EXPECT_EQ(send("POST", "/scoring/requeue", kBearer).status, 401);
}

TEST_F(Reports, RequeueKeepsAttemptsOnlyOfFailedJobs) {
  session("failed", "2026-03-01T01:00:00.000Z", 1);
  session("skipped", "2026-03-01T02:00:00.000Z", 1);
  // The failed job keeps its 3 attempts when queued again, while the skipped one drops from 2 to
  // 0.
  job("failed", "failed", ", attempts, last_error, finished_at", ", 3, 'boom', '2026-03-01T00:00:00.000Z'");
  job("skipped", "skipped", ", attempts, skip_reason, waiting_for_substance", ", 2, 'too_short', 1");
  start();
  ASSERT_EQ(control("POST", "/scoring/requeue?scope=all").status, 200);
  EXPECT_EQ(jobs(), (std::vector<std::string>{"failed|queued|3|0|NULL", "skipped|queued|0|0|NULL"}));
}

TEST_F(Reports, RequeueLooksAtTheNewestFiveHundredSessions) {
  // s000 is the oldest and has events; it falls outside the window.
  for (int i = 0; i <= 500; ++i) {
    // Builds 501 sessions that start one minute apart, with events only in s000 and s500. The
    // newest 500 are s001 to s500, so 499 are empty and one is queued, and truncated tells that
    // s000 was not looked at.
    session(fmt::format("s{:03}", i), fmt::format("2026-03-01T{:02}:{:02}:00.000Z", i / 60, i % 60),
            i == 0 || i == 500 ? 1 : 0);
  }
  start();
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=all")),
            R"(200 {"alreadyJudged":0,"considered":500,"emptySessions":499,"limit":500,"queued":1,"truncated":true})");
  EXPECT_EQ(texts("SELECT session_id FROM scoring_jobs", 1), std::vector<std::string>{"s500"});
}

TEST_F(Reports, RequeueFailuresAreJsonText) {
  session("s", "2026-03-01T01:00:00.000Z", 1);
  start();
  // The default scope has to look for a judgment before queuing, so the missing table fails it.
  sql("DROP TABLE helm_judgments");
  const auto r = control("POST", "/scoring/requeue");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"read judgment: database error: )")) << r.body;
  // scope=all does not read helm_judgments, so even with that table gone the request gets as far
  // as the enqueue and fails there.
  sql("DROP TABLE scoring_jobs");
  EXPECT_EQ(status_body(control("POST", "/scoring/requeue?scope=all")),
            R"(500 {"error":"enqueue s: database error: enqueue scoring job: no such table: scoring_jobs"})");
}

// ---------------------------------------------------------------- stats

TEST_F(Reports, DailyStats) {
  start();
  EXPECT_EQ(status_body(get("/stats/daily")), R"(200 {"days":[]})");
  // Times far from midnight in any zone the test machine may use.
  history("a", "2026-03-01T12:00:00.000Z", 70);
  // With "b" counted once, the first day averages (70 + 90) / 2 = 80.0 over 2 sessions. Counting
  // both of its rows would give 3 sessions and about 83.3.
  history("b", "2026-03-01T12:10:00.000Z", 90);
  history("b", "2026-03-01T12:20:00.000Z", 90);  // judged twice: counted once, newest score
  // A judgment without a score still counts as a session, but the day's average is then null and
  // not 0.
  history("c", "2026-03-02T12:00:00.000Z", std::nullopt);
  history("old", "2026-03-02T12:30:00.000Z", 10, 0);  // before the origin gate
  EXPECT_EQ(status_body(get("/stats/daily")),
            R"(200 {"days":[{"avgScore":80.0,"date":"2026-03-01","sessionCount":2},{"avgScore":null,"date":"2026-03-02","sessionCount":1}]})");
  // One unreadable time fails the whole report; the row is not skipped.
  history("d", "not a time", 5);
  const auto r = get("/stats/daily");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(
      R"({"error":"daily stats: database error: daily helm stats: malformed timestamp \"not a time\": )"))
      << r.body;
}

// ---------------------------------------------------------------- standing

TEST_F(Reports, StandingSummaries) {
  start();
  // With nothing judged, the averages and levels are null while the count and the streak are 0.
  EXPECT_EQ(status_body(get("/standing")),
            R"(200 {"averageScore":null,"bestLevel":null,"currentLevel":null,"currentScore":null,"judgedSessions":0,"recent":[],"streak":0})");
  // Newest first: B (70), B (none), A (81), C (none); plus rows never counted.
  judgment("s4", "2026-03-04T00:00:00.000Z", 70, "B");
  // Has a level but no score, so it counts towards the sessions and the streak but not towards the
  // average.
  judgment("s3", "2026-03-03T00:00:00.000Z", std::nullopt, "B");
  judgment("s2", "2026-03-02T00:00:00.000Z", 81, "A");
  judgment("s1", "2026-03-01T00:00:00.000Z", std::nullopt, "C");
  // This row and the next are newer than s4, so they would become the current standing if
  // insufficient evidence or a missing level did not exclude them.
  judgment("thin", "2026-03-05T00:00:00.000Z", 99, "A", true);
  judgment("nolevel", "2026-03-06T00:00:00.000Z", 99, std::nullopt);
  // The average uses only the two scores present: (70 + 81) / 2 = 75.5, reported as 75. The streak
  // runs from the newest row through B, B and A and ends at the C, giving 3.
  EXPECT_EQ(status_body(get("/standing")),
            R"(200 {"averageScore":75,"bestLevel":"A","currentLevel":"B","currentScore":70,"judgedSessions":4,"recent":[{"level":"B","score":70,"sessionId":"s4"},{"level":"B","score":null,"sessionId":"s3"},{"level":"A","score":81,"sessionId":"s2"},{"level":"C","score":null,"sessionId":"s1"}],"streak":3})");
}

TEST_F(Reports, StandingReadsTheNewestTwoHundred) {
  for (int i = 0; i < 205; ++i) {
    // The five oldest rows have score 0 and level A, the other 200 have 100 and C. Reading even
    // one of the old rows would turn the best level into A and pull the average below 100.
    judgment(fmt::format("s{:03}", i), fmt::format("2026-03-01T{:02}:{:02}:00.000Z", i / 60, i % 60),
             i < 5 ? 0 : 100, i < 5 ? "A" : "C");
  }
  start();
  const auto body = nlohmann::json::parse(get("/standing").body);
  EXPECT_EQ(body["judgedSessions"], 200);
  EXPECT_EQ(body["averageScore"], 100);
  EXPECT_EQ(body["bestLevel"], "C");
  // The recent list is shorter than the window: seven rows, from s204 down to s198.
  EXPECT_EQ(body["recent"].size(), 7u);
  EXPECT_EQ(body["recent"][0]["sessionId"], "s204");
  sql("DROP TABLE helm_judgments");
  const auto r = get("/standing");
  EXPECT_EQ(status_body(r), "500 helm history: database error: helm history: no such table: helm_judgments");
}

// ---------------------------------------------------------------- stand-up

protocol::Decision decision(const std::string& id, protocol::DecisionStatus status, protocol::Confidence confidence,
                            std::optional<std::string> resolved_at, const std::string& created_at) {
  protocol::Decision d;
  d.id = id;
  d.claim = "claim " + id;
  d.status = status;
  d.confidence = confidence;
  d.resolved_at = std::move(resolved_at);
  d.created_at = created_at;
  return d;
}

TEST_F(Reports, StandupLists) {
  start();
  EXPECT_EQ(status_body(get("/standup")),
            R"(200 {"counts":{"openProposals":0,"recentlyShared":0,"unresolved":0},"openProposals":[],"recentlyShared":[],"unresolved":[]})");
  using protocol::Confidence;
  using protocol::DecisionStatus;
  const store::DecisionStore store(pool());
  // The two resolved merges lie 60 seconds on either side of the seven-day edge, which leaves room
  // for the time the test takes. The superseded and rejected rows must appear in no list, even
  // though x-reject was resolved only an hour ago.
  const std::vector<protocol::Decision> rows = {
      decision("m-recent", DecisionStatus::kMerged, Confidence::kHigh, ago(7 * 24h - 60s), "2026-03-05T00:00:00.000Z"),
      decision("m-stale", DecisionStatus::kMerged, Confidence::kHigh, ago(7 * 24h + 60s), "2026-03-04T00:00:00.000Z"),
      decision("m-open", DecisionStatus::kMerged, Confidence::kLow, std::nullopt, "2026-03-03T00:00:00.000Z"),
      decision("p-low", DecisionStatus::kProposed, Confidence::kLow, std::nullopt, "2026-03-02T00:00:00.000Z"),
      decision("p-high", DecisionStatus::kProposed, Confidence::kHigh, std::nullopt, "2026-03-06T00:00:00.000Z"),
      decision("p-medium", DecisionStatus::kProposed, Confidence::kMedium, std::nullopt, "2026-03-01T00:00:00.000Z"),
      decision("x-super", DecisionStatus::kSuperseded, Confidence::kLow, std::nullopt, "2026-03-01T00:00:00.000Z"),
      decision("x-reject", DecisionStatus::kRejected, Confidence::kLow, ago(1h), "2026-03-01T00:00:00.000Z"),
  };
  for (const auto& d : rows) ASSERT_TRUE(store.insert_if_absent(d));
  const auto r = get("/standup");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d["id"]);
    return out;
  };
  const auto body = nlohmann::json::parse(r.body);
  // A merged decision without a resolved time is kept. The order is newest created_at first, so
  // m-recent of 5 March precedes m-open of 3 March.
  EXPECT_EQ(ids(body["recentlyShared"]), (std::vector<std::string>{"m-recent", "m-open"}));
  // Sorted by creation time and not by confidence: 6, 2 and 1 March.
  EXPECT_EQ(ids(body["openProposals"]), (std::vector<std::string>{"p-high", "p-low", "p-medium"}));
  // Only a proposal with low confidence counts as unresolved; m-open and x-super have low
  // confidence too but are not proposals.
  EXPECT_EQ(ids(body["unresolved"]), std::vector<std::string>{"p-low"});
  EXPECT_EQ(body["counts"], nlohmann::json::parse(R"({"openProposals":3,"recentlyShared":2,"unresolved":1})"));
  // Decisions go out as their record, keys sorted.
  EXPECT_EQ(body["unresolved"][0], protocol::to_value(rows[3]));
  // Comparing parsed values ignores key order, so the raw body is searched for the written record
  // as well. rows[3] is p-low.
  EXPECT_NE(r.body.find(dadid::json::write_value(protocol::to_value(rows[3]))), std::string::npos);
}

TEST_F(Reports, StandupWindowEdgesAndUnparseableTimes) {
  using protocol::Confidence;
  using protocol::DecisionStatus;
  // The filter is called directly with a fixed now, because the exact edge cannot be hit through
  // the route, which uses the running clock.
  const std::string now = "2026-03-08T12:00:00.000Z";
  // Seven days before now is 12:00:00Z on 1 March. "exact" lies on the edge and is kept, "over" is
  // one second older and dropped, and "offset" is the same instant as "exact" written in another
  // zone.
  const std::vector<protocol::Decision> merged = {
      decision("exact", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-01T12:00:00.000Z", "c"),
      decision("over", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-01T11:59:59.000Z", "c"),
      decision("offset", DecisionStatus::kMerged, Confidence::kHigh, "2026-03-01T13:00:00+01:00", "c"),
      decision("none", DecisionStatus::kMerged, Confidence::kHigh, std::nullopt, "c"),
  };
  const auto kept = standup::filter_recently_shared(merged, now);
  ASSERT_TRUE(kept.has_value());
  std::vector<std::string> ids;
  for (const auto& d : *kept) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"exact", "offset", "none"}));

  const store::DecisionStore store(pool());
  // A single merged decision with an unreadable resolved time fails the whole stand-up, and the
  // message names the decision and shows the value with its quotes escaped.
  ASSERT_TRUE(store.insert_if_absent(
      decision("bad", DecisionStatus::kMerged, Confidence::kHigh, std::string("yesterday \"noon\""), "c")));
  start();
  const auto r = get("/standup");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"(decision bad has unparseable resolved_at "yesterday \"noon\"": )")) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  sql("DROP TABLE decisions");
  // Only the first 40 characters are compared, which is enough to show that the listing of merged
  // decisions failed.
  EXPECT_EQ(get("/standup").body.substr(0, 40), "list merged decisions: database error: l");
}

}  // namespace
}  // namespace dadid::daemon::http::testfix
