// The self-insight and codify routes over real HTTP against the built
// daemon: a temp HOME with its harness file, TZ set, sessions and events
// posted through the intake.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testfix::DaemonProcess;
using testing::RawResponse;

// A zone this far from UTC makes a route that counts by UTC date answer differently from one that
// counts by local date, so the local-day test can tell them apart.
constexpr const char* kInsightZone = "Pacific/Kiritimati";  // UTC+14: local midnight is the previous UTC day

// The fixture gives a test its own directory, a running daemon in it and a second connection pool
// on the same ledger file. Data goes in through the intake helpers, or by SQL where a test needs a
// row the intake would not write, and comes back through the routes. The count helper then checks
// what a request left in the ledger, apart from what it answered.
class InsightRoutes : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Starts the daemon, or restarts it in the same directory with other settings. SetUp calls it
  // with the defaults, and a test that needs a different environment calls it again from its own
  // body.
  void start(std::map<std::string, std::string> env = {}, const std::string& extra_config = "") {
    // The earlier daemon object is destroyed before its successor is built on the same directory.
    daemon_.reset();
    // emplace does nothing when the key is already there, so a TZ passed in by the caller wins
    // over this default.
    env.emplace("TZ", kInsightZone);
    // The token line comes before extra_config because that text may open a section, as the test
    // without HOME does, and a key after a section header would belong to the section.
    daemon_.emplace(dir_.path(), "control_token = \"ctl\"\n" + extra_config, env);
    // The pool opens the ledger at the path the daemon object gives, so this step has to follow
    // the start.
    pool_.emplace(store::LedgerPool::create(daemon_->ledger()));
  }

  DaemonProcess& d() { return *daemon_; }
  // The file the codify routes write and name in their answers. It does not exist when a test
  // begins; tests that need one in place create the folder first.
  fs::path harness() const { return dir_.path() / "home" / ".claude" / "CLAUDE.md"; }

  RawResponse get(const std::string& target) { return d().get(target); }
  // Sends with "ctl", the same value start writes as control_token. The two must change together,
  // or the requests made through this helper lose their authorization.
  RawResponse control(const std::string& method, const std::string& target, const std::string& body = "{}") {
    return d().send(method, target, body, "ctl");
  }
  // The body parsed; fails the test unless the status is 200 and the text is
  // compact JSON with sorted keys.
  json ok(const RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions off, a body that is not JSON becomes a discarded value. Its dump differs
    // from the body, so the comparison below reports a failure where parsing would otherwise have
    // thrown.
    const auto v = json::parse(r.body, nullptr, false);
    // nlohmann's default object keeps its keys in sorted order and dump() adds no white space, so
    // writing the parsed value out again gives back the same bytes just when the body was compact
    // and sorted.
    EXPECT_EQ(r.body, v.dump()) << "not compact sorted JSON";
    return v;
  }

  // Creates a session through the intake. The start time matters to the callers: the routes that
  // rank or limit sessions take the newest first. A failed ASSERT here returns from this helper
  // alone, and the calling test goes on.
  void open(const std::string& id, const std::string& started_at, const std::string& agent = "claude_code") {
    const auto r = d().post("/sessions",
                            fmt::format(R"({{"id":"{}","agent":"{}","startedAt":"{}","redactionPolicyVersion":"v1"}})",
                                        id, agent, started_at),
                            "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // One event; `author` declares the prompt's authorship when not empty.
  void event(const std::string& session, const std::string& kind, const std::string& summary, const std::string& at,
             const std::string& author = "") {
    // Without an author the whole authorSignals member is left out, which is how tests produce a
    // prompt of unknown authorship.
    std::string extra = author.empty() ? "" : fmt::format(R"(,"authorSignals":{{"declared":"{}"}})", author);
    // Event ids run e1, e2, e3 across all sessions of a test, and AuthorshipTrendWindows relies on
    // this to find its first prompt as e1. The summary goes through json().dump() so that quotes
    // and control characters in it arrive escaped.
    const auto r = d().post("/sessions/" + session + "/events",
                            fmt::format(R"({{"id":"e{}","sessionId":"{}","kind":"{}","observedAt":"{}","summary":{}{}}})",
                                        ++events_, session, kind, at, json(summary).dump(), extra),
                            "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A prompt counts as human unless the caller says otherwise; an empty author is passed on and
  // declares nothing.
  void prompt(const std::string& session, const std::string& text, const std::string& at,
              const std::string& author = "human") {
    event(session, "task_prompt", text, at, author);
  }

  void exec(const std::string& sql) { store::testutil::exec(*pool_, sql); }
  std::int64_t count(const std::string& sql) {
    // The result is unwrapped twice below, first to the pool's handle and then to the connection
    // itself.
    auto conn = pool_->acquire();
    EXPECT_TRUE(conn.has_value());
    return store::testutil::query_int(**conn, sql);
  }

  // Members are destroyed in reverse order, so the pool closes first, then the daemon object goes,
  // and the directory that holds their files goes last. Keep this order when adding members.
  testing::TempDir dir_;
  std::optional<DaemonProcess> daemon_;
  std::optional<store::LedgerPool> pool_;
  int events_ = 0;
};

// ---- steering ----

TEST_F(InsightRoutes, SteeringTodayWithoutSessionsAndWithoutUserTurns) {
  const json empty = json::parse(R"({"attentionSignals":0,"authoredToday":0,"loopAuthoredToday":0,"sessionsRead":0,
                                    "state":"unknown","unknownToday":0,"worstSession":null})");
  EXPECT_EQ(ok(get("/steering/today")), empty);
  // Ten sessions holding nothing but a tool call. The loop index stays a single digit because the
  // start time is built with a fixed leading zero.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "s" + std::to_string(i);
    open(id, fmt::format("2026-03-01T10:00:0{}.000Z", i));
    event(id, "tool_call", "ls", "2026-03-01T10:00:10.000Z");
  }
  // sessionsRead is still 0 here: a session without a user turn is not counted as read, so the
  // answer equals the one for an empty ledger.
  EXPECT_EQ(ok(get("/steering/today")), empty);

  // An unknown session is an empty analysis, not an error.
  const auto none = ok(get("/sessions/nobody/steering"));
  EXPECT_EQ(none["state"], "unknown");
  EXPECT_EQ(none["signals"], json::array());
  EXPECT_EQ(none["recorded"], json::array());
  EXPECT_TRUE(none.contains("cadence") && none.contains("reviewGates"));
}

// Two sessions share the worst state and a third, newer one is milder. This shows that severity is
// compared first and the start time just breaks the tie: c_new is the newest but loses, and b_mid
// beats a_old by starting an hour later.
TEST_F(InsightRoutes, SteeringTodayPicksTheWorstSessionNewestOnTies) {
  // Newest first: drifting, needs_you, needs_you → the second.
  open("a_old", "2026-03-01T08:00:00.000Z");
  prompt("a_old", "you decide", "2026-03-01T08:00:01.000Z");
  prompt("a_old", "up to you", "2026-03-01T08:00:02.000Z");
  open("b_mid", "2026-03-01T09:00:00.000Z");
  prompt("b_mid", "you decide", "2026-03-01T09:00:01.000Z");
  prompt("b_mid", "whatever you think", "2026-03-01T09:00:02.000Z");
  open("c_new", "2026-03-01T10:00:00.000Z");
  prompt("c_new", "you decide", "2026-03-01T10:00:01.000Z");
  const auto three = ok(get("/steering/today"));
  EXPECT_EQ(three["worstSession"], "b_mid") << three;
  EXPECT_EQ(three["state"], "needs_you");
  EXPECT_EQ(three["sessionsRead"], 3);
  // The total runs over all the sessions read, not just the worst one: 2 + 2 + 1, one signal for
  // each prompt that hands the decision over.
  EXPECT_EQ(three["attentionSignals"], 5);

  const auto session = ok(get("/sessions/b_mid/steering"));
  EXPECT_EQ(session["state"], "needs_you");
  int attention = 0;
  // Signals of other severities may stand in the same list, so they are filtered before comparing
  // with the two prompts of b_mid.
  for (const auto& s : session["signals"]) attention += s["severity"] == "attention" ? 1 : 0;
  EXPECT_EQ(attention, 2) << session;

}

// Both sessions hold the same concrete prompt, so nothing but the start time separates them. A
// steady day still names a session in worstSession, the newest one.
TEST_F(InsightRoutes, SteeringTodayTwoSteadySessionsKeepTheNewest) {
  const std::string calm = "Add a retry with exponential backoff to the uploader in src/upload.cpp";
  open("s_old", "2026-03-01T08:00:00.000Z");
  prompt("s_old", calm, "2026-03-01T08:00:01.000Z");
  open("s_new", "2026-03-01T09:00:00.000Z");
  prompt("s_new", calm, "2026-03-01T09:00:01.000Z");
  const auto steady = ok(get("/steering/today"));
  EXPECT_EQ(steady["state"], "steady") << steady;
  EXPECT_EQ(steady["worstSession"], "s_new");
  EXPECT_EQ(steady["sessionsRead"], 2);
}

TEST_F(InsightRoutes, SteeringTodayCountsPromptsOfTheLocalDay) {
  // The day is worked out with the daemon's own local_day functions, and the result is then
  // checked against a fixed UTC hour, so that an error in those functions cannot cancel out on
  // both sides.
  const auto zone = local_day::zone_named(kInsightZone);
  ASSERT_TRUE(zone);
  const auto today = local_day::day_of(time::now_rfc3339_millis(), *zone);
  ASSERT_TRUE(today);
  const auto window = local_day::utc_window_of(*today, *zone);
  ASSERT_TRUE(window);
  // Kiritimati keeps UTC+14 all year: the local day starts at 10:00 UTC
  // of the day before.
  const std::string midnight = window->first;
  // Characters from index 10 on are the time part of the timestamp; the first ten are the date.
  ASSERT_EQ(midnight.substr(10), "T10:00:00.000Z");
  // These two times lie 30 seconds after and 60 seconds before local midnight, both on the same
  // UTC date. A count by UTC date would treat them alike.
  const std::string just_after = midnight.substr(0, 10) + "T10:00:30.000Z";
  const std::string before = midnight.substr(0, 10) + "T09:59:00.000Z";
  // Makes sure the case is a real one: the prompt belongs to the local day although the date
  // written in its timestamp is a different one.
  ASSERT_NE(just_after.substr(0, 10), *today);

  // The session starts on the day before, so the counts must follow the time of each prompt and
  // not the start of its session.
  open("s1", before);
  prompt("s1", "fix the flaky upload test", before);
  prompt("s1", "now add a log line for each retry", just_after);
  prompt("s1", "keep going with the plan", just_after, "loop");
  prompt("s1", "a prompt with no signals", just_after, "");
  prompt("s1", "written by another agent", just_after, "agent");
  const auto r = ok(get("/steering/today"));
  // Of five prompts, the one before midnight is dropped, and the agent's prompt falls into none of
  // the three counters. That leaves one human, one loop and one without signals.
  EXPECT_EQ(r["authoredToday"], 1) << r;
  EXPECT_EQ(r["loopAuthoredToday"], 1);
  EXPECT_EQ(r["unknownToday"], 1);
}

TEST_F(InsightRoutes, SessionSteeringVagueOpenerPointsAtTheFirstTurnWithItsText) {
  // The opener is the first authored human prompt; its finding points at
  // the first turn of any kind with the same text, which the served read
  // finds again after it has passed.
  struct Step {
    std::string kind, summary, author;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<int> turn;  // of the vague-opener finding
  };
  // Turns are numbered from 1 and count events of every kind. In echoed_before the human prompt is
  // turn 2, yet the finding names turn 1 because the assistant message there has the same text. In
  // differs_by_space a trailing blank is enough to make the texts unequal, so the finding stays on
  // turn 2. In loop_before the opener is turn 3 but the loop prompt at turn 1 shares its text.
  const std::vector<Case> cases = {
      {"echoed_before", {{"assistant_message", "fix the login page", ""}, {"task_prompt", "fix the login page", "human"}}, 1},
      {"not_echoed", {{"tool_call", "ls", ""}, {"task_prompt", "fix the login page", "human"}}, 2},
      {"echoed_after", {{"task_prompt", "fix the login page", "human"}, {"assistant_message", "fix the login page", ""}}, 1},
      {"differs_by_space", {{"tool_call", "fix the login page ", ""}, {"task_prompt", "fix the login page", "human"}}, 2},
      // A loop prompt before it, the two apart: the human one opens.
      {"loop_before",
       {{"task_prompt", "fix the login page", "loop"}, {"tool_call", "ls", ""}, {"task_prompt", "fix the login page", "human"}},
       1},
      // Right after a loop prompt of the same text it repeats it: no opener.
      {"repeat_of_loop", {{"task_prompt", "fix the login page", "loop"}, {"task_prompt", "fix the login page", "human"}},
       std::nullopt},
      {"opener_with_constraint",
       {{"assistant_message", "fix the login page, do not change the api", ""},
        {"task_prompt", "fix the login page, do not change the api", "human"}},
       std::nullopt},
  };
  // The minute keeps rising over all the cases, so the steps of a session have distinct times in
  // the order they are listed. The cases use 15 minutes in all; more than 59 steps would give an
  // invalid time.
  int minute = 0;
  for (const auto& c : cases) {
    open(c.name, "2026-03-01T08:00:00.000Z");
    for (const auto& step : c.steps) {
      event(c.name, step.kind, step.summary, fmt::format("2026-03-01T09:{:02}:00.000Z", ++minute), step.author);
    }
    const auto r = ok(get("/sessions/" + c.name + "/steering"));
    // Stays empty when no vague_opener signal is found, which is what the two cases with nullopt
    // expect.
    std::optional<int> turn;
    for (const auto& signal : r["signals"]) {
      if (signal["kind"] == "vague_opener") turn = signal["turn"].get<int>();
    }
    EXPECT_EQ(turn, c.turn) << c.name << " " << r;
  }
}

// ---- authorship ----

// The trend is kept between writes: a prompt stored after a read shows in
// the next one.
TEST_F(InsightRoutes, AuthorshipTrendFollowsANewPrompt) {
  open("s1", "2025-01-01T00:00:00.000Z");
  prompt("s1", "first", "2025-01-10T00:00:00.000Z");
  EXPECT_EQ(ok(get("/authorship/trend"))["periods"].size(), 1u);
  // The second read has no write before it and must give the same answer as the first. The prompt
  // stored next then has to show despite what was kept.
  EXPECT_EQ(ok(get("/authorship/trend"))["periods"].size(), 1u);
  prompt("s1", "second", "2025-02-10T00:00:00.000Z");
  const auto r = ok(get("/authorship/trend"));
  ASSERT_EQ(r["periods"].size(), 2u);
  // Periods are listed from the oldest to the newest, so the month just added is the last one.
  EXPECT_EQ(r["periods"][1]["period"], "2025-02");
}

TEST_F(InsightRoutes, AuthorshipTrendWindows) {
  open("s1", "2025-01-01T00:00:00.000Z");
  // One prompt a month from January to September, as events e1 to e9. The loop prompt that follows
  // gives September a second entry of another kind.
  for (int m = 1; m <= 9; ++m) prompt("s1", "prompt " + std::to_string(m), fmt::format("2025-{:02}-10T00:00:00.000Z", m));
  prompt("s1", "loop prompt", "2025-09-11T00:00:00.000Z", "loop");
  // Clears the authorship of the January prompt directly in the ledger, past the intake. The route
  // must count such a row as unknown and still include it in the total.
  exec("UPDATE agent_session_events SET authorship = NULL WHERE id = 'e1'");

  struct Case {
    std::string query;
    int window;
    std::string first, last;
  };
  // A window outside the range is pulled to the nearest end, 0 to 1 and 100 to 24, and a missing
  // one means 6. Six months ending with September begin in April. Parameters with other names are
  // ignored.
  for (const auto& c : std::vector<Case>{{"", 6, "2025-04", "2025-09"},
                                         {"?window=0", 1, "2025-09", "2025-09"},
                                         {"?window=100", 24, "2025-01", "2025-09"},
                                         {"?other=1&window=6", 6, "2025-04", "2025-09"}}) {
    const auto r = ok(get("/authorship/trend" + c.query));
    EXPECT_EQ(r["window"], c.window) << c.query;
    ASSERT_FALSE(r["periods"].empty()) << c.query;
    EXPECT_EQ(r["periods"].front()["period"], c.first) << c.query;
    EXPECT_EQ(r["periods"].back()["period"], c.last) << c.query;
  }
  const auto all = ok(get("/authorship/trend?window=24"));
  // The window allows 24 months, but the list starts at the first month with a prompt, so nine
  // periods come back.
  EXPECT_EQ(all["periods"].size(), 9u);
  EXPECT_EQ(all["periods"][0], json::parse(R"({"agent":0,"human":0,"loop":0,"period":"2025-01","template":0,
                                               "total":1,"unknown":1})"));
  EXPECT_EQ(all["periods"][8], json::parse(R"({"agent":0,"human":1,"loop":1,"period":"2025-09","template":0,
                                               "total":2,"unknown":0})"));

  // A number too small or too large is clamped, but a negative one, a word or a repeated parameter
  // does not parse and is refused.
  for (const std::string bad : {"?window=-1", "?window=abc", "?window=1&window=2"}) {
    const auto r = get("/authorship/trend" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
  }
}

TEST_F(InsightRoutes, PromptHostsFoldRowsPerAgentAndRefuseAnUnknownAgent) {
  EXPECT_EQ(get("/authorship/hosts").body, R"({"hosts":[]})");
  open("c1", "2026-03-01T00:00:00.000Z");
  // The three prompts are stored out of time order. lastPromptAt must be the latest time,
  // 00:00:05, and not that of the prompt stored last, 00:00:03. The loop prompt counts for it as
  // well.
  prompt("c1", "one", "2026-03-01T00:00:01.000Z");
  prompt("c1", "two", "2026-03-01T00:00:05.000Z", "loop");
  prompt("c1", "three", "2026-03-01T00:00:03.000Z");
  open("x1", "2026-03-01T00:00:00.000Z", "codex");
  prompt("x1", "four", "2026-03-02T00:00:00.000Z");
  const auto r = ok(get("/authorship/hosts"));
  EXPECT_EQ(r, json::parse(R"({"hosts":[
    {"agent":0,"host":"claude_code","human":2,"lastPromptAt":"2026-03-01T00:00:05.000Z","loop":1,"template":0,"total":3,"unknown":0},
    {"agent":0,"host":"codex","human":1,"lastPromptAt":"2026-03-02T00:00:00.000Z","loop":0,"template":0,"total":1,"unknown":0}]})"));

  // An agent name the daemon does not know is put in by SQL. The whole answer becomes an error
  // that names the value, instead of a list with that host quietly left out.
  exec("UPDATE agent_sessions SET agent = 'robot' WHERE id = 'x1'");
  const auto bad = get("/authorship/hosts");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(json::parse(bad.body)["error"].get<std::string>().starts_with(
      "prompt host provenance: database error: unreadable session agent robot"))
      << bad.body;
}

// ---- reveal ----

TEST_F(InsightRoutes, RevealConsentGatesTheAnalysisAndTheDeleteRemovesScores) {
  const std::string disclosure =
      R"({"sources":["~/.claude/projects","~/.codex/sessions","~/.opencode/storage"],"version":1})";
  // Compared as raw text because the disclosure has to be served before any consent exists, with
  // null standing for the missing consent.
  EXPECT_EQ(get("/reveal/consent").body, R"({"consent":null,"disclosure":)" + disclosure + R"(,"granted":false})");
  const auto refused = get("/reveal/analysis");
  EXPECT_EQ(refused.status, 403);
  // The refusal body is JSON text, yet it is served as plain text. Clients may depend on that, so
  // it is pinned here.
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, R"({"disclosure":)" + disclosure + R"(,"error":"reveal consent not recorded"})");
  // Deleting with nothing stored is not an error; it reports zero rows.
  EXPECT_EQ(d().send("DELETE", "/reveal/analysis", "").body, R"({"granted":false,"rowsRemoved":0})");

  // Consent is given twice to show that the second replaces the first: one row remains, and its
  // time is the later one.
  const auto first = ok(d().post("/reveal/consent", ""));
  const auto second = ok(d().post("/reveal/consent", ""));
  EXPECT_EQ(second["granted"], true);
  EXPECT_EQ(second["consent"]["disclosureVersion"], 1);
  // The timestamps share one fixed format, so comparing them as strings compares them in time.
  // Equality is allowed because both posts may fall within the same millisecond.
  EXPECT_GE(second["consent"]["grantedAt"].get<std::string>(), first["consent"]["grantedAt"].get<std::string>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM reveal_consent"), 1);
  const auto read = ok(get("/reveal/consent"));
  EXPECT_EQ(read["consent"], second["consent"]);
  EXPECT_EQ(read["granted"], true);

  open("s1", "2026-03-01T00:00:00.000Z");
  prompt("s1", "add the retry", "2026-03-01T00:00:01.000Z");
  const auto analysis = ok(get("/reveal/analysis"));
  for (const auto* key : {"attention", "checkpoints", "corpus", "corrections", "decisions", "helm"}) {
    EXPECT_TRUE(analysis["analysis"].contains(key)) << key;
  }

  // The scores name sessions s0 to s119, most of which do not exist; the delete has to clear them
  // without regard to the sessions table.
  for (int i = 0; i < 120; ++i) {
    exec(fmt::format("INSERT INTO turn_scores (session_id, seq, score, scored_at) VALUES ('s{}', 1, 70, 'x')", i));
  }
  // 121 is the 120 scores plus the one consent row. With the consent gone, the analysis below is
  // refused again.
  EXPECT_EQ(d().send("DELETE", "/reveal/analysis", "").body, R"({"granted":false,"rowsRemoved":121})");
  EXPECT_EQ(get("/reveal/analysis").status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_scores"), 0);
}

TEST_F(InsightRoutes, RevealOlderConsentOpensAndAFailedDeleteRemovesNothing) {
  // A consent to disclosure version 0 with other sources, where the current version is 1. The gate
  // asks whether a consent is recorded, not whether it matches the present disclosure.
  exec(R"(INSERT INTO reveal_consent (id, granted_at, disclosure_version, sources)
          VALUES (1, '2025-01-01T00:00:00.000Z', 0, '["elsewhere"]'))");
  EXPECT_EQ(get("/reveal/analysis").status, 200);

  exec("INSERT INTO turn_scores (session_id, seq, score, scored_at) VALUES ('s', 1, 70, 'x')");
  // The trigger aborts any delete from turn_scores, which makes one of the two removals fail.
  exec("CREATE TRIGGER refuse_score_delete BEFORE DELETE ON turn_scores BEGIN SELECT RAISE(ABORT, 'kept'); END");
  const auto r = d().send("DELETE", "/reveal/analysis", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], "delete reveal analysis: database error: reveal delete: kept") << r.body;
  // The consent row must still be there along with the score: both removals succeed or neither
  // does. Otherwise the user would have withdrawn consent while the scores stayed behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reveal_consent"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_scores"), 1);
}

// ---- corrections and learning ----

TEST_F(InsightRoutes, PromptCorrections) {
  EXPECT_EQ(get("/calibration/prompts").body, R"({"corrections":[],"limit":500})");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A value that breaks a rule gives 400 with its reason, while a value of the wrong type, such as
  // turn 1.5, gives 422. A blank session is refused, but " s " is accepted with its spaces. The
  // last body is an array, read by position in place of named members.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","seq":0,"label":"Agree"})", 400,
       R"(unknown calibration label "Agree"; expected one of ["agree", "too_harsh", "too_kind"])"},
      {R"({"sessionId":"   ","seq":0,"label":"agree"})", 400, "a calibration row must name its session"},
      {R"({"sessionId":"s","seq":-1,"label":"agree"})", 400, "a calibration row must name a non-negative turn"},
      {R"({"sessionId":"s","seq":1.5,"label":"agree"})", 422, ""},
      {R"({"sessionId":" s ","seq":0,"label":"agree"})", 200, R"({"ok":true})"},
      {R"(["s2",3,"too_kind",40,"stamp",null])", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const auto r = control("POST", "/calibration/prompt", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // An empty answer in the table means that the text is not compared.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
    // Errors are plain text and successes are not, so the two conditions must agree in every case.
    EXPECT_EQ(r.header("content-type").value_or("").starts_with("text/plain") , c.status != 200) << c.body;
  }
  // A reason of 300 characters, multi-byte ones among them, keeps 280 after trimming.
  std::string reason = "  ";
  // Every second character takes two bytes, so the kept 280 characters are 420 bytes. A cut made
  // by bytes, or one made before the two leading blanks are trimmed, would give a different text.
  for (int i = 0; i < 300; ++i) reason += i % 2 ? "é" : "a";
  ASSERT_EQ(control("POST", "/calibration/prompt",
                    json{{"sessionId", "s2"}, {"seq", 3}, {"label", "too_harsh"}, {"reason", reason}}.dump())
                .status,
            200);
  const auto listed = ok(get("/calibration/prompts"));
  // Three corrections were accepted but two are listed, because the last one names the same
  // session and turn as the array body and takes its place.
  ASSERT_EQ(listed["corrections"].size(), 2u);
  const auto& replaced = listed["corrections"][0];
  EXPECT_EQ(replaced["label"], "too_harsh");
  // The earlier correction carried a score of 40 and the issue "stamp". The new one names neither,
  // and both become null: a replacement overwrites the whole row and does not merge.
  EXPECT_EQ(replaced["shownScore"], nullptr);
  EXPECT_EQ(replaced["shownIssue"], nullptr);
  std::string want;
  for (int i = 0; i < 280; ++i) want += i % 2 ? "é" : "a";
  EXPECT_EQ(replaced["reason"], want);
  EXPECT_EQ(listed["corrections"][1]["sessionId"], " s ");
  EXPECT_EQ(listed["corrections"][1]["reason"], nullptr);
  // Members without a value are listed as null and not left out, so the row has its full seven
  // keys.
  EXPECT_EQ(listed["corrections"][1].size(), 7u);
}

TEST_F(InsightRoutes, PromptLearningAndDismissals) {
  // Read without the ok helper because this route does not sort its keys: "adjustments" comes
  // after "dismissed", and the helper would reject that.
  const auto empty = get("/learning/prompts");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            R"({"active":[],"dismissed":[],"adjustments":{},"correctionsConsidered":0,"minSupporting":5})");
  // Five corrections on different turns meet minSupporting exactly. Reusing a turn would replace
  // the earlier correction and leave the count short.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(control("POST", "/calibration/prompt",
                      fmt::format(R"({{"sessionId":"s","seq":{},"label":"too_kind","shownIssue":"stamp"}})", i))
                  .status,
              200);
  }
  const auto learned = json::parse(get("/learning/prompts").body);
  // Repeated "too_kind" verdicts on one issue turn into a negative adjustment for that issue.
  EXPECT_EQ(learned["adjustments"], json::parse(R"({"stamp":-12})"));
  ASSERT_EQ(learned["active"].size(), 1u);
  EXPECT_EQ(learned["active"][0]["id"], "stamp:too_kind");
  EXPECT_EQ(learned["active"][0].size(), 10u);

  // The id is sent with blanks around it. The answer echoes it as sent, while the stored row has
  // it trimmed, as the count further down shows; otherwise the dismissal would not match the
  // inference.
  const auto dismissed = control("POST", "/learning/prompt/dismiss", R"({"inferenceId":" stamp:too_kind "})");
  EXPECT_EQ(dismissed.body, R"({"dismissed":true,"inferenceId":" stamp:too_kind ","ok":true})");
  const auto after = json::parse(get("/learning/prompts").body);
  // A dismissed inference stays visible in its own list but no longer changes any score.
  EXPECT_EQ(after["adjustments"], json::object());
  ASSERT_EQ(after["dismissed"].size(), 1u);
  EXPECT_EQ(after["dismissed"][0]["scoreAdjustment"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_inference_dismissal WHERE inference_id = 'stamp:too_kind'"), 1);

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Taking back a dismissal works even for an id that was never dismissed. The last two bodies sit
  // on either side of the length limit: 128 characters pass and 129 do not.
  const std::vector<Case> cases = {
      {R"({"inferenceId":"stamp:too_kind","dismissed":false})", 200,
       R"({"dismissed":false,"inferenceId":"stamp:too_kind","ok":true})"},
      {R"({"inferenceId":"never","dismissed":false})", 200, R"({"dismissed":false,"inferenceId":"never","ok":true})"},
      {R"({"inferenceId":"  "})", 400, "a dismissal must name an inference"},
      {json{{"inferenceId", std::string(128, 'x')}}.dump(), 200, ""},
      {json{{"inferenceId", std::string(129, 'x')}}.dump(), 400, "inference id longer than 128 characters"},
  };
  for (const auto& c : cases) {
    const auto r = control("POST", "/learning/prompt/dismiss", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_inference_dismissal"), 1);  // the 128-character id
}

// ---- codify ----

TEST_F(InsightRoutes, CodifyWritesTheBlockByteExactAndStampsTheProposal) {
  // The note is part of the file format compared here byte for byte, so a change to its wording in
  // the daemon has to be made here too.
  const std::string note =
      "<!-- Rules Dadid codified from instructions you repeated. Edit or delete freely; Dadid only ever appends inside "
      "this block. -->\n";
  // Builds the whole expected file from its rule lines, so the comparisons also catch stray text
  // before or after the block.
  const auto block = [&](const std::string& lines) {
    return "<!-- dadid:rules:start -->\n" + note + lines + "<!-- dadid:rules:end -->\n";
  };
  // There is no harness file yet: the route still names the path and answers with no rules.
  EXPECT_EQ(ok(get("/patterns/codified")), json::parse(fmt::format(R"({{"path":{},"rules":[]}})",
                                                                    json(harness().string()).dump())));
  // The blanks around the rule are trimmed before it is written and before it is stored, so the
  // file line and the proposal row agree.
  const auto first = ok(control("POST", "/patterns/codify", R"({"rule":"  use tabs  "})"));
  EXPECT_EQ(first, json({{"added", true}, {"path", harness().string()}}));
  EXPECT_EQ(testing::read_file(harness()), block("- use tabs\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM codify_proposals WHERE rule_text = 'use tabs' AND accepted_at IS NOT NULL"), 1);

  ASSERT_EQ(control("POST", "/patterns/codify", R"(["never push to main"])").status, 200);
  EXPECT_EQ(testing::read_file(harness()), block("- use tabs\n- never push to main\n"));
  // A rule already in the block is reported as not added, and the list read next shows it once.
  EXPECT_EQ(ok(control("POST", "/patterns/codify", R"({"rule":"use tabs"})"))["added"], false);
  EXPECT_EQ(ok(get("/patterns/codified"))["rules"], json::parse(R"([{"rule":"use tabs"},{"rule":"never push to main"}])"));

  // Removing a rule takes out its own line and leaves the markers, the note and the other rule as
  // they were.
  EXPECT_EQ(ok(control("POST", "/patterns/uncodify", R"({"rule":"use tabs"})")), json({{"removed", true}}));
  EXPECT_EQ(testing::read_file(harness()), block("- never push to main\n"));
  EXPECT_EQ(ok(control("POST", "/patterns/uncodify", R"({"rule":"use tabs"})")), json({{"removed", false}}));
  // The answers byte for byte: keys sorted, no white space.
  EXPECT_EQ(control("POST", "/patterns/codify", R"({"rule":"never push to main"})").body,
            R"({"added":false,"path":)" + json(harness().string()).dump() + "}");
  EXPECT_EQ(control("POST", "/patterns/uncodify", R"({"rule":"use tabs"})").body, R"({"removed":false})");

  // Dismissing accepts a text of two lines, which codify refuses below. A dismissed text is never
  // written to the harness file, so the single-line rule has no purpose there.
  const auto dismissed = ok(control("POST", "/patterns/dismiss", R"({"rule":"line one\nline two"})"));
  EXPECT_EQ(dismissed["dismissed"], true);
  EXPECT_EQ(dismissed["patternKey"].get<std::string>().size(), 32u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM codify_proposals WHERE dismissed_at IS NOT NULL"), 1);
  // The key in the answer must equal the one the store computes from the same text, since that is
  // how a later proposal is recognised.
  EXPECT_EQ(control("POST", "/patterns/dismiss", R"({"rule":"use tabs"})").body,
            R"({"dismissed":true,"patternKey":)" + json(store::codify_proposals::pattern_key("use tabs")).dump() + "}");

  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // A rule holding the end marker would close the block early, and whatever follows it would be
  // taken for the developer's own text.
  const std::string marker_rule = R"({"rule":"stop <!-- dadid:rules:end --> here"})";
  for (const auto& c : std::vector<Case>{
           {"/patterns/codify", R"({"rule":"   "})", 400, "rule must not be empty"},
           {"/patterns/dismiss", R"({"rule":""})", 400, "rule must not be empty"},
           {"/patterns/uncodify", R"({"rule":" "})", 400, "rule must not be empty"},
           {"/patterns/codify", R"({"rule":"a\r\nb"})", 400, "a rule must be a single line"},
           // A NUL and a terminal escape, DEL, and the one-byte CSI of C1.
           {"/patterns/codify", R"({"rule":"a\u0000b\u001b[31m"})", 400, "a rule must not contain control characters"},
           {"/patterns/codify", R"({"rule":"ring \u0007"})", 400, "a rule must not contain control characters"},
           {"/patterns/codify", R"({"rule":"a\u007fb"})", 400, "a rule must not contain control characters"},
           {"/patterns/codify", R"({"rule":"\u009b31m red"})", 400, "a rule must not contain control characters"},
           {"/patterns/codify", marker_rule, 400, "a rule must not contain the codified-rules block markers"},
           {"/patterns/codify", R"({"rule":"<!-- dadid:rules:start -->"})", 400,
            "a rule must not contain the codified-rules block markers"},
       }) {
    const auto r = control("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.body;
  }
  // None of the refused requests may have touched the file.
  EXPECT_EQ(testing::read_file(harness()), block("- never push to main\n"));

  // Tab is text, and so is a character just past the C1 range.
  ASSERT_EQ(control("POST", "/patterns/codify", R"({"rule":"indent\twith tabs \u00a0ok"})").status, 200);
  EXPECT_EQ(testing::read_file(harness()), block("- never push to main\n- indent\twith tabs \u00a0ok\n"));
}

// The harness file is a link into another folder, as with files kept in a dotfiles directory.
// Codify has to write through the link, keep the mode of the real file and leave the text already
// there in place.
TEST_F(InsightRoutes, CodifyAppendsAfterTheDevelopersTextAndKeepsLinkAndMode) {
  const fs::path real = dir_.path() / "dotfiles" / "CLAUDE.md";
  fs::create_directories(real.parent_path());
  fs::create_directories(harness().parent_path());
  // The text ends without a newline, so the daemon must end that line itself and add a blank one
  // before the block.
  testing::write_file(real, "# My rules");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink(real, harness());

  ASSERT_EQ(control("POST", "/patterns/codify", R"({"rule":"use tabs"})").status, 200);
  EXPECT_TRUE(fs::is_symlink(harness()));
  EXPECT_EQ(fs::read_symlink(harness()), real);
  const std::string text = testing::read_file(real);
  EXPECT_TRUE(text.starts_with("# My rules\n\n<!-- dadid:rules:start -->\n")) << text;
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640);
  EXPECT_TRUE(fs::directory_iterator(real.parent_path()) != fs::directory_iterator());
  // One entry means that the write left no temporary file beside the real one.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// Adding a rule means reading the file, changing it and writing it back. If two requests
// overlapped in that, the later write would drop the other's rule and fewer than 20 would remain.
TEST_F(InsightRoutes, TwentyConcurrentCodifiesKeepEveryRule) {
  std::vector<std::future<int>> posts;
  for (int i = 0; i < 20; ++i) {
    posts.push_back(std::async(std::launch::async, [this, i] {
      return control("POST", "/patterns/codify", fmt::format(R"({{"rule":"rule number {}"}})", i)).status;
    }));
  }
  // get() waits for its thread, so all the writes are finished before the list is read.
  for (auto& p : posts) EXPECT_EQ(p.get(), 200);
  EXPECT_EQ(ok(get("/patterns/codified"))["rules"].size(), 20u);
}

TEST_F(InsightRoutes, CodifyRefusesAFileItCannotReadAndLeavesItWhole) {
  fs::create_directories(harness().parent_path());
  // The bytes 0xff and 0xfe never occur in UTF-8. Decoding them loosely and writing the file back
  // would damage the developer's text, so the request has to fail before it writes.
  const std::string invalid = "# notes \xff\xfe\n";
  testing::write_file(harness(), invalid);
  auto r = control("POST", "/patterns/codify", R"({"rule":"use tabs"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], "read " + harness().string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(testing::read_file(harness()), invalid);
  // The reading route treats the same file as one without rules and does not fail. The ledger must
  // also hold no proposal for a rule that was not written.
  EXPECT_EQ(ok(get("/patterns/codified"))["rules"], json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM codify_proposals"), 0);

  fs::remove(harness());
  // Opening a FIFO to read blocks until someone opens it to write. The daemon has to see that it
  // is not a regular file, or this request would hang.
  ASSERT_EQ(::mkfifo(harness().c_str(), 0600), 0);
  r = control("POST", "/patterns/codify", R"({"rule":"use tabs"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], "read " + harness().string() + ": not a regular file");
  EXPECT_EQ(ok(get("/patterns/codified"))["rules"], json::array());
  EXPECT_EQ(ok(control("POST", "/patterns/uncodify", R"({"rule":"use tabs"})"))["removed"], false);
  EXPECT_TRUE(fs::is_fifo(harness()));
}

TEST_F(InsightRoutes, AFailedWriteAnswersWriteAndStampsNothing) {
  const fs::path dot = harness().parent_path();
  fs::create_directories(dot);
  // A link whose target lies under a plain file: no one can write there,
  // root included.
  testing::write_file(dir_.path() / "plain", "x");
  fs::create_symlink(dir_.path() / "plain" / "CLAUDE.md", harness());
  auto r = control("POST", "/patterns/codify", R"({"rule":"use tabs"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("write " + harness().string() + ": "))
      << r.body;
  // A proposal is stamped as accepted only once the file has been written, so a failed write
  // leaves no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM codify_proposals"), 0);
  EXPECT_TRUE(fs::is_symlink(harness())) << "the failed write replaced the link";
  fs::remove(harness());

  if (::geteuid() != 0) {  // root writes into any folder
    // Mode 0500 lets the daemon enter and list the folder but not create a file in it.
    ASSERT_EQ(::chmod(dot.c_str(), 0500), 0);
    // The mode is put back right after the request, before any check, so that the temporary
    // directory can be removed whatever the checks find.
    r = control("POST", "/patterns/codify", R"({"rule":"use tabs"})");
    ::chmod(dot.c_str(), 0700);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body)["error"], "write " + harness().string() + ": Permission denied") << r.body;
    EXPECT_FALSE(fs::exists(harness()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM codify_proposals"), 0);
  }
}

TEST_F(InsightRoutes, WithoutHomeThereIsNoHarnessFile) {
  // Without HOME the artifact key needs a file of its own.
  start({{"HOME", ""}}, "[raw_storage]\nkey_file_path = \"" + (dir_.path() / "artifact.key").string() + "\"\n");
  // With an empty HOME there is no path to name; the reading routes answer null and still succeed,
  // while the two writing ones fail.
  EXPECT_EQ(get("/patterns/codified").body, R"({"path":null,"rules":[]})");
  for (const auto* target : {"/patterns/codify", "/patterns/uncodify"}) {
    const auto r = control("POST", target, R"({"rule":"use tabs"})");
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, R"({"error":"no harness file configured"})") << target;
  }
  EXPECT_EQ(ok(get("/patterns/repeated"))["harnessPath"], nullptr);
}

// ---- repeated instructions ----

TEST_F(InsightRoutes, RepeatedInstructionsOverTheNewestFortySessions) {
  const auto empty = ok(get("/patterns/repeated"));
  EXPECT_EQ(empty, json({{"harnessPath", harness().string()}, {"minOccurrences", 3}, {"patterns", json::array()},
                         {"sessionsRead", 0}}));

  const std::string rule = "always run the linter before committing";
  // The oldest session says it three times but falls out of the window.
  open("a_oldest", "2026-01-01T00:00:00.000Z");
  // Three times would be enough for a pattern by itself, so this session would show up at once if
  // the window reached it.
  for (int i = 0; i < 3; ++i) prompt("a_oldest", rule, fmt::format("2026-01-01T00:00:0{}.000Z", i + 1));
  // Forty newer ones: two say it (one of them twice in a row), the rest are scripted.
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    const std::string at = fmt::format("2026-02-01T00:{:02}:00.000Z", i);
    open(id, at);
    // s10 says the rule once and s20 twice in a row. The direct repeat counts once, which makes
    // two occurrences against a minimum of three. The loop prompts in the other sessions carry the
    // same words and must not count.
    if (i == 10 || i == 20) {
      prompt(id, rule, at);
      if (i == 20) prompt(id, rule, at);
    } else {
      prompt(id, rule, at, "loop");
    }
  }
  auto r = ok(get("/patterns/repeated"));
  EXPECT_EQ(r["sessionsRead"], 40);
  EXPECT_EQ(r["patterns"], json::array()) << r;

  // A third newer session brings it to three in the window.
  open("s40", "2026-02-02T00:00:00.000Z");
  // Differs from the rule in its capital letter and its exclamation mark and must still be matched
  // with it. The new session pushes s00 out of the window, while s10 and s20 stay in.
  prompt("s40", "Always run the linter before committing!", "2026-02-02T00:00:01.000Z");
  r = ok(get("/patterns/repeated"));
  EXPECT_EQ(r["sessionsRead"], 40);
  ASSERT_EQ(r["patterns"].size(), 1u) << r;
  EXPECT_EQ(r["patterns"][0]["occurrences"], 3);
  EXPECT_EQ(r["patterns"][0]["sessions"], 3);
  // The pattern is shown in the earlier wording, not in that of the newest prompt.
  EXPECT_EQ(r["patterns"][0]["text"], rule);
}

// ---- the frame ----

TEST_F(InsightRoutes, ControlRoutesRefuseTheBearerTokenAndNoneAnswers501) {
  // These routes change what the daemon has learned or written, and they demand the control token;
  // the ordinary bearer token gives 401 whatever the body holds.
  for (const auto* target : {"/patterns/codify", "/patterns/dismiss", "/patterns/uncodify", "/calibration/prompt",
                             "/learning/prompt/dismiss"}) {
    EXPECT_EQ(d().post(target, R"({"rule":"x"})", "tok").status, 401) << target;
  }
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/sessions/s/steering"}, {"GET", "/steering/today"},     {"GET", "/calibration/prompts"},
      {"GET", "/learning/prompts"},    {"GET", "/authorship/trend"},   {"GET", "/authorship/hosts"},
      {"GET", "/reveal/consent"},      {"POST", "/reveal/consent"},    {"GET", "/reveal/analysis"},
      {"DELETE", "/reveal/analysis"},  {"GET", "/patterns/repeated"},  {"GET", "/patterns/codified"}};
  // The test asks just that the routes exist and accept the bearer token. Other statuses pass,
  // since some routes depend on state that this test does not set up.
  for (const auto& [method, target] : routes) {
    const auto r = d().request(method, target, "tok");
    EXPECT_NE(r.status, 501) << method << " " << target;
    EXPECT_NE(r.status, 401) << method << " " << target;
  }
}

}  // namespace
}  // namespace dadid::daemon::http
