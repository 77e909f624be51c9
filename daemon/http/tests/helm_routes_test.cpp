// The helm routes against the built `serve` on a temp HOME: sessions and
// events posted through the intake with their author signals, judgments and
// settings written into the ledger file as the worker and other clients
// leave them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/time/local_day.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using testing::RawResponse;

// Drives a running daemon over HTTP and compares status and body text exactly, so field order,
// null fields and error wording are all pinned. Each test calls start() first, then builds its
// history with open_session() and prompts(), which post through the intake, or with sql() and
// judged(), which write rows straight into the ledger file the daemon is using. Reads then go
// through days(), status_body() or texts(). The daemon, its directory and the event counter belong
// to one fixture object, so steps within a test build on each other and their order matters.
constexpr const char* kPlain = "text/plain; charset=utf-8";

// A prompt and who declared it ("" for no author signal).
struct Prompt {
  std::string text;
  // Defaulting to "human" lets a one-element initializer such as {"check the build"} stand for an
  // authored prompt.
  std::string declared = "human";
};

class HelmRoutes : public ::testing::Test {
 protected:
  // Not done in SetUp because each test picks its own time zone, which decides where one day ends
  // and the next begins. Must run before any other helper: until then daemon_ is empty and d()
  // would dereference nothing.
  void start(const std::string& tz = "UTC") {
    std::filesystem::create_directories(dir_.path() / "home");
    daemon_.emplace(dir_.path(), "control_token = \"ctl\"\n", std::map<std::string, std::string>{{"TZ", tz}});
  }
  testfix::DaemonProcess& d() { return *daemon_; }

  // `extra` is a raw JSON fragment that must start with a comma, since it is spliced in just
  // before the closing brace. A failed ASSERT here leaves this helper only; the calling test
  // carries on.
  void open_session(const std::string& id, const std::string& started,
                    const std::optional<std::string>& ended = std::nullopt, const std::string& extra = "") {
    // Doubled braces are fmt's escape for literal ones. Without `ended` the endedAt field is left
    // out altogether, which is what makes the session an open one.
    std::string body = fmt::format(
        R"({{"id":"{}","agent":"claude_code","startedAt":"{}","redactionPolicyVersion":"v1"{}{}}})", id, started,
        ended ? R"(,"endedAt":")" + *ended + "\"" : std::string(), extra);
    const auto r = d().post("/sessions", body, "cap");
    ASSERT_EQ(r.status, 200) << body << "\n" << r.body;
  }
  // Ids run e1, e2, ... over all sessions of a test, so no two events share one. `at` is sent as
  // given, which lets a test post a time that cannot be read.
  void event(const std::string& session, const std::string& kind, const std::string& at, const std::string& extra) {
    const std::string body = fmt::format(R"({{"id":"e{}","sessionId":"{}","kind":"{}","observedAt":"{}"{}}})",
                                         next_event_++, session, kind, at, extra);
    const auto r = d().post("/sessions/" + session + "/events", body, "cap");
    ASSERT_EQ(r.status, 200) << body << "\n" << r.body;
  }
  // The prompts on `day`, one a second from 10:00 UTC.
  void prompts(const std::string& session, const std::string& day, const std::vector<Prompt>& list) {
    // The index becomes the seconds field, so entry 3 is at 10:00:03. A list must stay within 60
    // entries, and a second call for the same session and day would reuse the same instants.
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Dumping through json adds the quotes and escapes the text; the other values are pasted in
      // unescaped.
      std::string extra = R"(,"summary":)" + json(list[i].text).dump();
      // An empty `declared` drops the whole authorSignals object instead of sending an empty
      // string, which is how an unattributed prompt is made.
      if (!list[i].declared.empty()) extra += R"(,"authorSignals":{"declared":")" + list[i].declared + "\"}";
      event(session, "task_prompt", fmt::format("{}T10:00:{:02}.000Z", day, i), extra);
    }
  }
  // `n` distinct hand-typed prompts that hand nothing off.
  static std::vector<Prompt> human(int n, const std::string& tag = "") {
    // human(2, " x") gives "rename field 0 in module 1 x" and "rename field 1 in module 2 x". The
    // texts must differ because a prompt repeated straight after itself is counted once; the tag
    // keeps days apart too.
    std::vector<Prompt> out;
    for (int i = 0; i < n; ++i) out.push_back({fmt::format("rename field {} in module {}{}", i, i + 1, tag)});
    return out;
  }
  // Opens the ledger anew for each call, beside the daemon's own use of the file, so start() must
  // have run.
  void sql(const std::string& text) {
    auto pool = store::open_ledger(d().ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    store::testutil::exec(*pool, text);
  }
  std::vector<std::string> texts(const std::string& query) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // If the open fails the empty list keeps the next line from dereferencing a missing pool.
    auto pool = store::open_ledger(d().ledger());
    EXPECT_TRUE(pool.has_value());
    return pool ? store::testutil::query_texts(*pool, query) : std::vector<std::string>{};
  }
  // A judgment history row of the current origin gate.
  void judged(const std::string& session, const std::string& at, int score, const std::string& ids = "NULL") {
    // `ids` goes in as bare SQL, so a caller passes NULL or a literal with its own quotes, as in
    // '["Q4"]'. The day a row belongs to comes from judged_at.
    sql(fmt::format("INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, judged_at, negative_item_ids, origin_gate_version) VALUES ('{}', 'v1', "
                    "{}, NULL, 0, 0, 0, '{}', {}, 1)",
                    session, score, at, ids));
  }

  // GET /helm/days as date → day body.
  std::map<std::string, json> days(const std::string& query = "") {
    const auto r = d().get("/helm/days" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, json> out;
    // Kept in a named variable: looping over json::parse(...)["days"] directly would leave the
    // loop holding a reference into a destroyed temporary.
    const auto parsed = json::parse(r.body);
    for (const auto& day : parsed["days"]) out[day["date"].get<std::string>()] = day;
    return out;
  }
  // nlohmann's default object type keeps its keys sorted, so expected lists are written
  // alphabetically whatever order the daemon sent.
  static std::vector<std::string> keys(const json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
  // Joining status and body lets one comparison check both, and a failure prints the error text
  // along with the code.
  static std::string status_body(const RawResponse& r) { return std::to_string(r.status) + " " + r.body; }

  // Declared before daemon_ so that it is destroyed after it: the directory must outlast the
  // process whose ledger and home lie inside.
  dadid::testing::TempDir dir_;
  std::optional<testfix::DaemonProcess> daemon_;
  // The number the next event will get; the event posted last is therefore next_event_ - 1.
  int next_event_ = 1;
};

// ---------------------------------------------------------------- helm days

TEST_F(HelmRoutes, DaysQueryAndEmptyLedger) {
  start();
  // With nothing stored, every accepted query gives the same empty list, so the cases separate
  // accepted from refused. Zero, a large count and an unknown parameter pass; a negative number
  // fails with the same message as letters, and a repeated parameter is refused rather than one
  // value winning.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"(200 {"days":[]})"},
      {"?days=0", R"(200 {"days":[]})"},
      {"?days=1000", R"(200 {"days":[]})"},
      {"?other=x", R"(200 {"days":[]})"},
      {"?days=-1", "400 Failed to deserialize query string: invalid digit found in string"},
      {"?days=abc", "400 Failed to deserialize query string: invalid digit found in string"},
      {"?days=1&days=2", "400 Failed to deserialize query string: duplicate field `days`"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(status_body(d().get("/helm/days" + query)), want) << query;
}

TEST_F(HelmRoutes, DayBodiesByOrigin) {
  start();
  // Open since before any window; a closed session from January.
  open_session("s1", "2026-03-01T09:00:00.000Z");
  // Four authored prompts, one short of the five a day needs to be scored.
  prompts("s1", "2026-03-01", human(4));
  // Declared "loop", so these count as captured and scripted but not as authored.
  prompts("s1", "2026-03-02", {{"run the nightly sync", "loop"}, {"run the nightly sync 2", "loop"}, {"go on", "loop"}});
  // Two human prompts and one without a signal: one of three is unattributed.
  prompts("s1", "2026-03-03", {{"tidy the imports"}, {"where were we", ""}, {"check the build"}});
  prompts("s1", "2026-03-04", human(5, " today"));
  event("s1", "tool_call", "2026-03-04T10:01:00.000Z", R"(,"summary":"read src/lib.rs")");
  // The second prompt repeats the first straight after it: counted once.
  prompts("s1", "2026-03-05", {{"add a test for the parser"}, {"add a test for the parser"}, {"a"}, {"b"}, {"c"}});
  open_session("old", "2026-01-01T09:00:00.000Z", "2026-01-01T12:00:00.000Z");
  prompts("old", "2026-01-01", human(5, " old"));

  auto got = days();
  // 1 to 5 March plus 1 January.
  ASSERT_EQ(got.size(), 6u);

  const auto& four = got["2026-03-01"];
  // A day below the threshold carries no score, band or factors at all, rather than null ones.
  EXPECT_EQ(keys(four), (std::vector<std::string>{"authoredTurns", "capturedTurns", "date", "needed", "scriptedTurns",
                                                  "shareable", "status", "unattributedRatePct", "unattributedTurns"}));
  EXPECT_EQ(four["authoredTurns"], 4);
  EXPECT_EQ(four["status"], "notEnoughEvidence");
  // The threshold itself, not how many are still missing: with four turns it still says 5.
  EXPECT_EQ(four["needed"], 5);
  EXPECT_EQ(four["shareable"], (json{{"direction", "unknown"}}));

  const auto& loop = got["2026-03-02"];
  EXPECT_EQ(loop["authoredTurns"], 0);
  EXPECT_EQ(loop["capturedTurns"], 3);
  EXPECT_EQ(loop["scriptedTurns"], 3);
  // Scripted turns have a known origin, so they do not count as unattributed.
  EXPECT_EQ(loop["unattributedRatePct"], 0);
  EXPECT_EQ(loop["status"], "notEnoughEvidence");

  const auto& mixed = got["2026-03-03"];
  EXPECT_EQ(mixed["unattributedTurns"], 1);
  EXPECT_EQ(mixed["capturedTurns"], 3);
  // 1 of 3 is 33.3 percent, reported as 34: the rate is rounded up.
  EXPECT_EQ(mixed["unattributedRatePct"], 34);

  const auto& five = got["2026-03-04"];
  // Once scored, a day loses "needed" and gains the score, band, factor and task type fields.
  EXPECT_EQ(keys(five), (std::vector<std::string>{"authoredTurns", "band", "bandLabel", "capturedTurns", "date",
                                                  "deterministicOnly", "deterministicScore", "factors", "reasons",
                                                  "rubberStampCapped", "score", "scriptedTurns", "shareable", "status",
                                                  "taskType", "taskTypeEvidence", "taskTypeObserved",
                                                  "unattributedRatePct", "unattributedTurns", "uncertaintyPts"}))
      << five.dump();
  // The score from the prompts alone, taken before any judgment exists; the judged case at the end
  // is measured against it.
  EXPECT_EQ(five["deterministicScore"], 750);
  EXPECT_EQ(five["deterministicOnly"], true);
  EXPECT_EQ(five["status"], "scored");
  EXPECT_EQ(five["factors"].size(), 5u);
  EXPECT_EQ(keys(five["factors"][0]), (std::vector<std::string>{"evidence", "factor", "observed", "score"}));

  const auto& repeated = got["2026-03-05"];
  EXPECT_EQ(repeated["authoredTurns"], 4);
  EXPECT_EQ(repeated["capturedTurns"], 4);

  // days=0 is one day, days=1000 all of them; a short window still has the
  // open session's older days but not the closed January one.
  EXPECT_EQ(keys(json(days("?days=0"))), std::vector<std::string>{"2026-03-05"});
  EXPECT_EQ(days("?days=1000").size(), 6u);
  const auto month = days("?days=30");
  EXPECT_EQ(month.size(), 5u);
  EXPECT_FALSE(month.contains("2026-01-01"));

  // A judge mean for the day: no longer deterministic only.
  judged("s1", "2026-03-04T12:00:00.000Z", 90);
  // Asks again, since `got` is a snapshot from before the judgment. The day is copied out because
  // the map days() returns is gone after this statement.
  const auto judged_day = days()["2026-03-04"];
  EXPECT_EQ(judged_day["deterministicOnly"], false);
  // The judge's 90 feeds into this figure as well, lifting it above the 750 of the prompts alone.
  EXPECT_GT(judged_day["deterministicScore"].get<int>(), 750);
}

TEST_F(HelmRoutes, UnreadableObservedAtCountsNowhere) {
  start();
  open_session("s1", "2026-03-01T09:00:00.000Z");
  prompts("s1", "2026-03-01", human(5));
  // The intake takes this event with a 200, so the unreadable time reaches the ledger and has to
  // be dealt with when it is read.
  event("s1", "task_prompt", "yesterday", R"(,"summary":"not a time","authorSignals":{"declared":"human"})");
  // Must come right after the bad event: the prompts took e1 to e5, so the counter stands at 7 and
  // this gives e6. The next event() call would shift it.
  const auto bad_id = "e" + std::to_string(next_event_ - 1);
  event("s1", "tool_call", "2026-03-01T11:00:00.000Z", R"(,"summary":"read a file")");

  // The first of the two requests that each log a warning; one more read of the history here would
  // change the count expected below.
  const auto got = days();
  ASSERT_EQ(got.size(), 1u);
  // Five, not six: the event is skipped and the day is still scored from the rest.
  EXPECT_EQ(got.at("2026-03-01")["authoredTurns"], 5);
  EXPECT_EQ(got.at("2026-03-01")["capturedTurns"], 5);
  const auto calibration = d().get("/helm/calibration");
  EXPECT_EQ(calibration.status, 200) << calibration.body;

  ASSERT_TRUE(d().logged("helm calibration: left out 1 session event"));
  std::size_t warnings = 0;
  for (const auto& l : d().process().lines(testfix::DaemonProcess::Stream::kErr)) {
    if (l.find("left out 1 session event") != std::string::npos) {
      ++warnings;
      // The warning has to name the skipped event, so that it can be found in the ledger.
      EXPECT_NE(l.find("first event_id=" + bad_id), std::string::npos) << l;
    }
  }
  EXPECT_EQ(warnings, 2u);  // one per request
}

// ---------------------------------------------------------------- judgment

TEST_F(HelmRoutes, SessionJudgment) {
  start();
  // `score` and `level` are pasted in as SQL text, hence "NULL" and "'B'" with inner quotes. A
  // NULL score also sets insufficient_evidence to 1, keeping the row consistent.
  auto row = [&](const std::string& id, const std::string& score, const std::string& level, const std::string& verdicts) {
    sql(fmt::format("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
                    "insufficient_evidence, verdicts_json, judged_at) VALUES ('{}', 'r2', {}, {}, 3, 1, {}, '{}', "
                    "'2026-03-01T10:00:00.000Z')",
                    id, score, level, score == "NULL" ? 1 : 0, verdicts));
  };
  row("full", "71", "'B'", R"([["Q1",{"verdict":"Y"}]])");
  row("thin", "NULL", "NULL", "[]");
  // Truncated JSON, written directly into the table to stand for a damaged stored row.
  row("broken", "50", "'C'", "[1,");
  // A session with no judgment is a normal 200 answer with judged false, not a 404. The stored
  // verdict text comes back as a JSON array, not as a quoted string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown", R"(200 {"judged":false})"},
      {"full",
       R"(200 {"insufficientEvidence":false,"judged":true,"judgedAt":"2026-03-01T10:00:00.000Z","level":"B","nCount":1,"pCount":3,"rubricVersion":"r2","score":71,"verdicts":[["Q1",{"verdict":"Y"}]]})"},
      {"thin",
       R"(200 {"insufficientEvidence":true,"judged":true,"judgedAt":"2026-03-01T10:00:00.000Z","level":null,"nCount":1,"pCount":3,"rubricVersion":"r2","score":null,"verdicts":[]})"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(status_body(d().get("/sessions/" + id + "/helm")), want);
  const auto broken = d().get("/sessions/broken/helm");
  // A damaged row is reported as an error rather than served without its verdicts. Just the start
  // of the body is compared, as the parser's own message follows it.
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.header("content-type"), kPlain);
  EXPECT_TRUE(broken.body.starts_with(R"({"error":"stored verdicts_json is unparseable: )")) << broken.body;
}

// ---------------------------------------------------------------- labels

TEST_F(HelmRoutes, DayLabels) {
  start();
  // 30 February has the right shape but is no real day, the month must be padded, and nothing may
  // trail the date. Labels are case-sensitive. In the last case both fields are wrong and the day
  // error wins, so the day is checked first.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"localDay":"2026-02-30","label":"good"})", R"x(400 {"error":"malformed day \"2026-02-30\" (want YYYY-MM-DD)"})x"},
      {R"({"localDay":"2026-3-1","label":"good"})", R"x(400 {"error":"malformed day \"2026-3-1\" (want YYYY-MM-DD)"})x"},
      {R"({"localDay":"2026-03-01x","label":"good"})",
       R"x(400 {"error":"malformed day \"2026-03-01x\" (want YYYY-MM-DD)"})x"},
      {R"({"localDay":"2026-03-01","label":"Good"})", R"x(400 {"error":"unknown label \"Good\" (want one of: good, bad)"})x"},
      {R"({"localDay":"26-03-01","label":"fine"})", R"x(400 {"error":"malformed day \"26-03-01\" (want YYYY-MM-DD)"})x"},
  };
  for (const auto& [body, want] : refused) {
    const auto r = d().put("/helm/day-label", body, "ctl");
    EXPECT_EQ(status_body(r), want) << body;
    EXPECT_EQ(r.header("content-type"), kPlain);
  }
  // A refused label leaves no row behind.
  EXPECT_EQ(texts("SELECT count(*) FROM day_labels"), std::vector<std::string>{"0"});

  EXPECT_EQ(status_body(d().put("/helm/day-label", R"({"localDay":"2026-03-01","label":"good","note":"shipped"})", "ctl")),
            R"(200 {"label":"good","localDay":"2026-03-01"})");
  EXPECT_EQ(texts("SELECT label || '|' || note FROM day_labels"), std::vector<std::string>{"good|shipped"});
  // A relabel without a note clears the stored one.
  EXPECT_EQ(d().put("/helm/day-label", R"({"localDay":"2026-03-01","label":"bad"})", "ctl").status, 200);
  // In SQL, joining text with NULL gives NULL, so coalesce is needed to make the cleared note
  // visible.
  EXPECT_EQ(texts("SELECT label || '|' || coalesce(note, 'NULL') FROM day_labels"), std::vector<std::string>{"bad|NULL"});
  // Positional form: three elements, the note may be null; fewer fail.
  EXPECT_EQ(d().put("/helm/day-label", R"(["2026-03-02","good",null])", "ctl").status, 200);
  EXPECT_EQ(d().put("/helm/day-label", R"(["2026-03-03","good"])", "ctl").status, 422);
  // The control route refuses the bearer token.
  EXPECT_EQ(d().put("/helm/day-label", R"({"localDay":"2026-03-04","label":"good"})", "tok").status, 401);
  // Two rows: 1 March, relabelled in place, and 2 March. The requests answered 422 and 401 stored
  // nothing.
  EXPECT_EQ(texts("SELECT count(*) FROM day_labels"), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------------- calibration

TEST_F(HelmRoutes, CalibrationAgainstLabels) {
  start();
  open_session("s1", "2026-03-01T09:00:00.000Z");
  // Fourteen days with five authored prompts each, just enough for a score; the day number as tag
  // keeps the texts different from day to day.
  for (int day = 1; day <= 14; ++day) prompts("s1", fmt::format("2026-03-{:02}", day), human(5, std::to_string(day)));
  // 4 of 10 prompts hand the decision off: a low band.
  auto handoffs = human(6, " handoff day");
  for (int i = 0; i < 4; ++i) handoffs.push_back({fmt::format("proceed with step {}", i)});
  prompts("s1", "2026-03-15", handoffs);
  // Five prompts, but none authored, so this day never gets a score however it is labelled.
  prompts("s1", "2026-03-16", {{"sync a", "loop"}, {"sync b", "loop"}, {"sync c", "loop"}, {"sync d", "loop"},
                               {"sync e", "loop"}});
  auto label = [&](const std::string& day, const std::string& l) {
    ASSERT_EQ(d().put("/helm/day-label", R"({"localDay":")" + day + R"(","label":")" + l + "\"}", "ctl").status, 200);
  };
  auto report = [&] {
    const auto r = d().get("/helm/calibration");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };

  // Without labels the percentages are null rather than 0, and the score stays provisional.
  EXPECT_EQ(report().dump(),
            R"({"agreedDays":0,"agreementPercent":null,"labelledDays":0,"majorityClassBaselinePercent":null,"provisionalStaysOn":true})");

  // Labels of unscored days count only in the baseline.
  for (const auto* day : {"2026-04-01", "2026-04-02", "2026-04-03"}) label(day, "good");
  label("2026-04-04", "bad");
  EXPECT_EQ(report().dump(),
            R"({"agreedDays":0,"agreementPercent":null,"labelledDays":0,"majorityClassBaselinePercent":75,"provisionalStaysOn":true})");
  label("2026-03-16", "good");  // loop prompts only: no score
  EXPECT_EQ(report()["labelledDays"], 0);
  // "bad" matches the low band of the handoff day, giving one agreement out of one.
  label("2026-03-15", "bad");
  auto got = report();
  EXPECT_EQ(got["labelledDays"], 1);
  EXPECT_EQ(got["agreedDays"], 1);

  // 14 labelled days, 10 agreeing: 71, no longer provisional; 9: 64.
  for (int day = 1; day <= 9; ++day) label(fmt::format("2026-03-{:02}", day), "good");
  for (int day = 10; day <= 13; ++day) label(fmt::format("2026-03-{:02}", day), "bad");
  got = report();
  EXPECT_EQ(got["labelledDays"], 14);
  EXPECT_EQ(got["agreedDays"], 10);
  EXPECT_EQ(got["agreementPercent"], 71);
  EXPECT_EQ(got["provisionalStaysOn"], false);
  // Relabelling replaces the earlier label: the total stays 14 while one agreement turns into a
  // disagreement, and 9 of 14 is 64.3.
  label("2026-03-09", "bad");
  got = report();
  EXPECT_EQ(got["agreedDays"], 9);
  EXPECT_EQ(got["agreementPercent"], 64);
  EXPECT_EQ(got["provisionalStaysOn"], true);
}

// ---------------------------------------------------------------- project scores

TEST_F(HelmRoutes, ProjectScores) {
  start();
  EXPECT_EQ(status_body(d().get("/helm/project-scores")), R"(200 {"sessions":[]})");
  open_session("a", "2026-03-01T09:00:00.000Z", std::nullopt, R"(,"repo":"core","worktreePath":"/w/core")");
  open_session("b", "2026-03-01T09:00:00.000Z");
  // Inserted with b before a and at the same instant, yet a is listed first, so the answer does
  // not follow insertion order. The judgment for "gone" has no session and is left out, although
  // it is the latest.
  sql("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, insufficient_evidence, "
      "verdicts_json, judged_at) VALUES ('b', 'r', 60, 'C', 0, 0, 0, '[]', '2026-03-02T10:00:00.000Z'), "
      "('a', 'r', NULL, NULL, 0, 0, 1, '[]', '2026-03-02T10:00:00.000Z'), "
      "('gone', 'r', 10, 'D', 0, 0, 0, '[]', '2026-03-03T10:00:00.000Z')");
  EXPECT_EQ(
      status_body(d().get("/helm/project-scores")),
      R"(200 {"sessions":[{"insufficientEvidence":true,"judgedAt":"2026-03-02T10:00:00.000Z","level":null,"repo":"core","score":null,"sessionId":"a","worktreePath":"/w/core"},{"insufficientEvidence":false,"judgedAt":"2026-03-02T10:00:00.000Z","level":"C","repo":null,"score":60,"sessionId":"b","worktreePath":null}]})");
}

// ---------------------------------------------------------------- visibility

TEST_F(HelmRoutes, ScoreVisibility) {
  start();
  const std::string priv = R"(200 {"sharesDirection":false,"sharesNumber":false,"visibility":"private"})";
  const std::string dir = R"(200 {"sharesDirection":true,"sharesNumber":false,"visibility":"direction"})";
  EXPECT_EQ(status_body(d().get("/settings/score-visibility")), priv);

  const std::string never =
      R"(400 {"error":"the Helm score itself is never shareable; use 'direction' to share which way it is going"})";
  // The cases run in order against one stored setting, so `then` depends on the cases before it as
  // well as its own.
  struct Case {
    std::string body;
    std::string want;
    std::string then;  // GET afterwards
  };
  // Surrounding blanks are trimmed, and "full" is refused in any letter case with its own message,
  // while "Direction" is merely unknown because accepted names are case-sensitive. Each refusal
  // leaves the setting at "direction". The last case sends the positional array form.
  const std::vector<Case> cases = {
      {R"({"visibility":"  direction "})", R"(200 {"visibility":"direction"})", dir},
      {R"({"visibility":"FULL"})", never, dir},
      {R"({"visibility":" full\t"})", never, dir},
      {R"({"visibility":"fUlL"})", never, dir},
      {R"({"visibility":"Direction"})", R"(400 {"error":"unknown visibility 'Direction'"})", dir},
      {R"({"visibility":""})", R"(400 {"error":"unknown visibility ''"})", dir},
      {R"({"visibility":"public"})", R"(400 {"error":"unknown visibility 'public'"})", dir},
      {R"(["private"])", R"(200 {"visibility":"private"})", priv},
  };
  for (const auto& c : cases) {
    const auto r = d().put("/settings/score-visibility", c.body, "ctl");
    EXPECT_EQ(status_body(r), c.want) << c.body;
    EXPECT_EQ(r.header("content-type"), c.want.starts_with("200") ? "application/json" : kPlain) << c.body;
    EXPECT_EQ(status_body(d().get("/settings/score-visibility")), c.then) << c.body;
  }
  // Asks for "direction" while "private" is stored, so the read that follows would show it if the
  // refused request had changed anything.
  EXPECT_EQ(d().put("/settings/score-visibility", R"({"visibility":"direction"})", "tok").status, 401);
  EXPECT_EQ(status_body(d().get("/settings/score-visibility")), priv);
  // A stored "full" written by other means reads as direction.
  sql("UPDATE app_settings SET value = 'full' WHERE key = 'score_visibility'");
  EXPECT_EQ(status_body(d().get("/settings/score-visibility")), dir);
}

// ---------------------------------------------------------------- digest

TEST_F(HelmRoutes, DigestRoutesInTokyo) {
  start("Asia/Tokyo");
  // 23:30 UTC on the 1st is the 2nd in Tokyo.
  judged("late", "2026-03-01T23:30:00.000Z", 80, R"('["Q4"]')");
  // Noon on 27 February in Tokyo, three days before the digest date: the prior score need not come
  // from the day right before. 80 against 70 gives the trend "up".
  judged("prev", "2026-02-27T03:00:00.000Z", 70);
  EXPECT_EQ(
      status_body(d().get("/digest/daily?date=2026-03-02")),
      R"(200 {"date":"2026-03-02","level":null,"priorScore":70,"score":80,"sessionsJudged":1,"suggestion":{"actionText":"Ask it to prove the change before you accept it.","deepLinkSession":"late","occurrences":1,"rubricItem":"Q4"},"trend":"up"})");
  // The UTC date of the late judgment has none of its own, which shows the grouping follows the
  // daemon's zone.
  EXPECT_EQ(json::parse(d().get("/digest/daily?date=2026-03-01").body)["sessionsJudged"], 0);

  // An empty date is malformed, not a request for the default day. A repeated parameter fails
  // while the query is read, so that answer is plain text without the JSON error object.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"?date=2025-13-01", R"(400 {"error":"malformed date (want YYYY-MM-DD): 2025-13-01"})"},
      {"?date=", R"(400 {"error":"malformed date (want YYYY-MM-DD): "})"},
      {"?date=2026-3-1", R"(400 {"error":"malformed date (want YYYY-MM-DD): 2026-3-1"})"},
      {"?date=2026-03-01x", R"(400 {"error":"malformed date (want YYYY-MM-DD): 2026-03-01x"})"},
      {"?date=2026-03-01&date=2026-03-02", "400 Failed to deserialize query string: duplicate field `date`"},
  };
  for (const auto& [query, want] : refused) EXPECT_EQ(status_body(d().get("/digest/daily" + query)), want) << query;

  // No date: yesterday in Tokyo.
  auto tokyo = local_day::zone_named("Asia/Tokyo");
  ASSERT_TRUE(tokyo.has_value());
  const auto today = local_day::parse_day(*local_day::day_of(time::now_rfc3339_millis(), *tokyo));
  ASSERT_TRUE(today.has_value());
  // The subtraction is done on sys_days so that it carries over month and year ends, as from 1
  // March to 28 February in 2026.
  const auto yesterday =
      local_day::day_text(std::chrono::year_month_day{std::chrono::sys_days{*today} - std::chrono::days{1}});
  EXPECT_EQ(json::parse(d().get("/digest/daily").body)["date"], yesterday);

  // Shareable: nothing unless the direction is shared, not even a date check.
  for (const std::string stored : {"", "Private", "sideways"}) {
    if (!stored.empty()) {
      // Written as an upsert because the second stored value finds the row left by the first.
      sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('score_visibility', '" + stored +
          "', '2026-03-01T00:00:00.000Z') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    }
    for (const auto* query : {"?date=2026-03-02", "?date=2025-13-01"}) {
      const auto r = d().get(std::string("/digest/daily/shareable") + query);
      EXPECT_EQ(r.status, 204) << stored << query;
      EXPECT_EQ(r.body, "");
    }
  }
  // Stored text is trimmed and compared without regard to case here, so this counts as
  // "direction", although a client could not set it.
  sql("UPDATE app_settings SET value = ' FULL ' WHERE key = 'score_visibility'");
  // Sharing the direction gives the trend and the number of sessions, but both scores and the
  // suggestion are null, so no figure leaks through.
  EXPECT_EQ(
      status_body(d().get("/digest/daily/shareable?date=2026-03-02")),
      R"(200 {"date":"2026-03-02","level":null,"priorScore":null,"score":null,"sessionsJudged":1,"suggestion":null,"trend":"up","visibility":"direction"})");
  EXPECT_EQ(status_body(d().get("/digest/daily/shareable?date=2025-13-01")),
            R"(400 {"error":"malformed date (want YYYY-MM-DD): 2025-13-01"})");
}

// Every row of these routes is served, and the control rows take only the
// control token.
TEST_F(HelmRoutes, EveryRowAnswers) {
  start();
  // Session x does not exist and no visibility is stored, so these answer 200 with judged false
  // and 204; both count as served.
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"GET", "/helm/days"},           {"GET", "/helm/calibration"},         {"GET", "/helm/project-scores"},
      {"GET", "/sessions/x/helm"},     {"GET", "/digest/daily?date=2026-03-01"}, {"GET", "/digest/daily/shareable"},
      {"GET", "/settings/score-visibility"},
  };
  for (const auto& [method, target] : bearer) {
    const auto r = d().request(method, target, "tok");
    EXPECT_TRUE(r.status == 200 || r.status == 204) << target << " " << r.status << " " << r.body;
  }
  const std::vector<std::pair<std::string, std::string>> control = {
      {"/helm/day-label", R"({"localDay":"2026-03-01","label":"good"})"},
      {"/settings/score-visibility", R"({"visibility":"private"})"},
  };
  for (const auto& [target, body] : control) {
    // Same body with both tokens, the refused one first, so the token alone explains the different
    // answers.
    EXPECT_EQ(d().put(target, body, "tok").status, 401) << target;
    EXPECT_EQ(d().put(target, body, "ctl").status, 200) << target;
  }
}

}  // namespace
}  // namespace dadid::daemon::http
