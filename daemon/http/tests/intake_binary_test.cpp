// The capture intake of the built `daziv-ivozer serve` on a temp HOME, over
// real HTTP on 127.0.0.1: session events (checks before the append,
// authorship, answer shape, nudge, codify proposal), repository events and
// the transcript. The test reads and nudges the daemon's ledger file itself
// where a case needs a stored value or an earlier clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_testing/raw_http.hpp"
#include "dadid_testing/run.hpp"
#include "dadid_testing/serve_process.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon/time/time.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string binary_session_json(const std::string& id, const std::string& agent = "claude_code") {
  return R"({"id":")" + id + R"(","agent":")" + agent +
         R"(","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1"})";
}

std::string binary_event_json(const std::string& id, const std::string& session, const std::string& kind,
                       const std::string& extra = "", const std::string& at = "2026-03-01T10:00:01.000Z") {
  return R"({"id":")" + id + R"(","sessionId":")" + session + R"(","kind":")" + kind + R"(","observedAt":")" + at +
         "\"" + extra + "}";
}

class IntakeBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    serve_.emplace(dir_ / "config.toml",
                   "bearer_token = \"bearer-tok\"\ncapture_token = \"capture-tok\"\nledger_path = \"" +
                       ledger_.string() + "\"\n",
                   dir_ / "home");
    port_ = serve_->port();
    auto pool = store::open_ledger(ledger_);
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  void TearDown() override {
    if (!serve_) return;
    serve_->process().send_signal(SIGTERM);
    EXPECT_EQ(serve_->process().wait(30s), 0);
  }

  testing::RawResponse post(const std::string& target, const std::string& body) {
    return testing::raw_http(port_, "POST " + target +
                                        " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer capture-tok\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  testing::RawResponse get(const std::string& target) {
    return testing::raw_http(
        port_, "GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer bearer-tok\r\nConnection: close\r\n\r\n");
  }
  void open(const std::string& id, const std::string& agent = "claude_code") {
    const auto r = post("/sessions", binary_session_json(id, agent));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A /stream client; its head arrives once it is subscribed.
  std::unique_ptr<testing::RawHttpConnection> open_stream() {
    auto c = std::make_unique<testing::RawHttpConnection>(port_);
    c->send("GET /stream HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer bearer-tok\r\n\r\n");
    EXPECT_EQ(c->read_head().status, 200);
    return c;
  }
  static std::string next_event(testing::RawHttpConnection& c, std::chrono::milliseconds timeout = 5s) {
    return testfix::next_stream_data(c, timeout);
  }

  std::int64_t count(const std::string& sql) {
    auto c = pool_->acquire();
    EXPECT_TRUE(c.has_value());
    return c ? store::testutil::query_int(**c, sql) : -1;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto c = pool_->acquire();
    EXPECT_TRUE(c.has_value());
    return c ? store::testutil::query_optional_text(**c, sql) : std::nullopt;
  }
  void sql(const std::string& script) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec_script(script, "test").has_value());
  }

  testing::TempDir dir_;
  std::filesystem::path ledger_ = dir_ / "ledger.sqlite";
  std::optional<testing::ServeProcess> serve_;
  std::uint16_t port_ = 0;
  std::optional<store::LedgerPool> pool_;
};

TEST_F(IntakeBinary, SessionEventCases) {
  open("ses_cc");
  auto stream = open_stream();
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;  // exact text; empty: checked below
    std::string stream;  // first stream event's type, or "<none>"
  };
  const std::string posted_verdict =
      R"("authorship":{"authorship":"agent","declared":true,"ruleVersion":7,"assumed":false,"basis":"declaration","host":"codex"})";
  const std::vector<Case> cases = {
      // Refused before the session is looked up: the path names no session.
      {"mismatched sessionId", "/sessions/no%22such/events", binary_event_json("e1", "other\\\"one", "plan"), 400,
       R"(bad request: event sessionId "other\"one" does not match path "no\"such")", "<none>"},
      {"unknown session", "/sessions/nobody/events", binary_event_json("e2", "nobody", "plan"), 404, "not found", "<none>"},
      {"host of another agent", "/sessions/ses_cc/events",
       binary_event_json("e3", "ses_cc", "task_prompt", R"(,"summary":"hi","authorSignals":{"host":" CODEX "})"), 400,
       "bad request: prompt reports host codex but session ses_cc was opened by claude_code", "<none>"},
      {"prompt without signals", "/sessions/ses_cc/events",
       binary_event_json("p1", "ses_cc", "task_prompt", R"(,"summary":"hello there")"), 200, "", "prompt"},
      {"tool call keeps its verdict", "/sessions/ses_cc/events",
       binary_event_json("t1", "ses_cc", "tool_call", R"(,"summary":"proceed",)" + posted_verdict), 200, "", "<none>"},
      {"duplicate id", "/sessions/ses_cc/events", binary_event_json("t1", "ses_cc", "tool_call", R"(,"summary":"again")"),
       500, "internal: database error: append agent event: UNIQUE constraint failed: agent_session_events.id",
       "<none>"},
  };
  for (const auto& c : cases) {
    const auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.name;
    } else {
      // Compact JSON with the keys in ascending byte order at every level.
      EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
      EXPECT_EQ(r.body, json::parse(r.body).dump()) << c.name;
    }
    const auto first = next_event(*stream, c.stream == "<none>" ? 300ms : 5s);
    if (c.stream == "<none>") {
      EXPECT_EQ(first, "<none>") << c.name;
    } else {
      EXPECT_EQ(json::parse(first)["type"], c.stream) << c.name << ": " << first;
      // Scoring is off by default: nothing else follows a prompt without a nudge.
      EXPECT_EQ(next_event(*stream, 300ms), "<none>") << c.name;
    }
  }

  const auto p1 = json::parse(text("SELECT raw_json FROM agent_session_events WHERE id = 'p1'").value_or("{}"));
  EXPECT_EQ(p1["authorship"], json::parse(R"({"assumed":false,"authorship":"unknown","basis":"no_signal",
                                             "declared":false,"host":"unknown","ruleVersion":1})"));
  EXPECT_EQ(text("SELECT authorship FROM agent_session_events WHERE id = 'p1'"), "unknown");
  EXPECT_EQ(text("SELECT authorship FROM agent_session_events WHERE id = 't1'"), "agent");
  EXPECT_EQ(json::parse(*text("SELECT raw_json FROM agent_session_events WHERE id = 't1'"))["authorship"]["ruleVersion"],
            7);
  EXPECT_EQ(text("SELECT json_extract(raw_json, '$.summary') FROM agent_session_events WHERE id = 't1'"), "proceed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id <> 'ses_cc'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 0);
}

TEST_F(IntakeBinary, ProceedNudgesOnlyWhileAStreamClientListens) {
  open("ses_cc");
  const auto proceed = [&](const std::string& id) {
    const auto r = post("/sessions/ses_cc/events", binary_event_json(id, "ses_cc", "task_prompt", R"(,"summary":"proceed")"));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  proceed("n0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 0);

  auto stream = open_stream();
  proceed("n1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 1);
  EXPECT_EQ(text("SELECT pattern FROM nudge_events"), "proceed");
  EXPECT_EQ(text("SELECT local_day FROM nudge_events"), "2026-03-01");
  const auto id = text("SELECT id FROM nudge_events").value_or("");
  EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt","eventId":"n1")"));
  EXPECT_EQ(next_event(*stream), R"({"type":"nudge","nudgeId":")" + id +
                                     R"(","eventId":"n1","sessionId":"ses_cc","pattern":"proceed","copy":"that was a handoff — decision left with the agent"})");
  EXPECT_EQ(next_event(*stream, 300ms), "<none>");
}

// A prompt from a loop is answered without a proposal, even when its session
// (or another) holds a human prompt that restates the rule, and even when it
// restates the rule itself; the developer's own restatement is answered.
TEST_F(IntakeBinary, CodifyTestsOnlyTheHumanPromptPosted) {
  const std::string rule = "always rebase onto main before pushing";
  int n = 0;
  const auto proposed = [&](const std::string& session, const std::string& words, const std::string& author) {
    ++n;
    const std::string at = "2026-03-01T11:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".000Z";
    const auto r = post("/sessions/" + session + "/events",
                        binary_event_json("p" + std::to_string(n), session, "task_prompt",
                                   R"(,"summary":)" + json(words).dump() + R"(,"authorSignals":{"declared":")" +
                                       author + R"("})",
                                   at));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).contains("codifyProposal");
  };
  for (const auto* s : {"s1", "s2", "s3", "s4"}) open(s);
  EXPECT_FALSE(proposed("s1", rule, "human"));
  EXPECT_FALSE(proposed("s2", rule, "human"));
  EXPECT_TRUE(proposed("s3", rule, "human"));
  // Past the quiet time, so only the prompt decides.
  sql("UPDATE codify_proposals SET last_proposed_at = '2020-01-01T00:00:00.000Z'");
  EXPECT_FALSE(proposed("s4", "continue with the next task", "loop"));
  EXPECT_FALSE(proposed("s3", "continue with the next task", "loop"));
  EXPECT_FALSE(proposed("s4", rule, "loop"));
  EXPECT_FALSE(proposed("s4", rule, "agent"));
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 1);
  EXPECT_TRUE(proposed("s4", rule, "human"));
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 2);
}

TEST_F(IntakeBinary, CodifyOnTheThirdRepetitionOncePerDayUntilDismissed) {
  const std::string rule = "always run the linter before committing";
  const auto key = store::codify_proposals::pattern_key(rule);
  int n = 0;
  const auto human = [&](const std::string& session, const std::string& words) {
    const std::string id = "h" + std::to_string(++n);
    const auto r = post("/sessions/" + session + "/events",
                        binary_event_json(id, session, "task_prompt",
                                   R"(,"summary":)" + json(words).dump() + R"(,"authorSignals":{"declared":"human"})"));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  for (const auto* s : {"s1", "s2", "s3"}) open(s);
  EXPECT_FALSE(human("s1", rule).contains("codifyProposal"));
  EXPECT_FALSE(human("s2", "Always run the linter before committing!").contains("codifyProposal"));

  auto stream = open_stream();
  const auto third = human("s3", rule);
  ASSERT_TRUE(third.contains("codifyProposal")) << third.dump();
  const auto& p = third["codifyProposal"];
  const std::string harness = (dir_ / "home" / ".claude" / "CLAUDE.md").string();
  EXPECT_EQ(p["harnessPath"], harness);
  EXPECT_EQ(p["occurrences"], 3);
  EXPECT_EQ(p["sessions"], 3);
  EXPECT_EQ(p["rule"], rule);
  EXPECT_EQ(p["patternKey"], key);
  EXPECT_EQ(p["message"], "Vudiri Dadid — you've told me this 3× across 3 sessions:\n  \"" + rule +
                              "\"\nCodify it into " + harness +
                              " so you never have to say it again?\n  accept:  node hooks/claude-code/codify.js accept \"" +
                              rule + "\"\n  dismiss: node hooks/claude-code/codify.js dismiss \"" + rule + "\"");
  EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt")"));
  EXPECT_EQ(next_event(*stream), R"({"type":"codifyProposal","sessionId":"s3"})");
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 1);

  struct Step {
    std::string name;
    std::string before;  // SQL run on the ledger first, or empty
    bool proposed;
  };
  const auto hours_ago = [](int h) {
    return time::rfc3339_minus_secs(time::now_rfc3339_millis(), static_cast<std::int64_t>(h) * 3600);
  };
  const std::vector<Step> steps = {
      {"same day", "", false},
      {"offered 10 h ago", "UPDATE codify_proposals SET last_proposed_at = '" + hours_ago(10) + "'", false},
      {"offered 25 h ago", "UPDATE codify_proposals SET last_proposed_at = '" + hours_ago(25) + "'", true},
  };
  for (const auto& s : steps) {
    if (!s.before.empty()) sql(s.before);
    const auto answer = human("s3", rule);
    EXPECT_EQ(answer.contains("codifyProposal"), s.proposed) << s.name;
    if (s.proposed) {
      EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt")")) << s.name;
      EXPECT_EQ(next_event(*stream), R"({"type":"codifyProposal","sessionId":"s3"})") << s.name;
    } else {
      EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt")")) << s.name;
      EXPECT_EQ(next_event(*stream, 300ms), "<none>") << s.name;
    }
  }
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 2);
  EXPECT_FALSE(human("s3", rule).contains("codifyProposal"));

  // Dismissed: never again, however long ago it was offered.
  ASSERT_TRUE(store::CodifyProposalStore(*pool_).set_outcome(store::CodifyOutcome::kDismissed, key, rule,
                                                             time::now_rfc3339_millis()));
  sql("UPDATE codify_proposals SET last_proposed_at = '2020-01-01T00:00:00.000Z'");
  EXPECT_FALSE(human("s1", rule).contains("codifyProposal"));
  EXPECT_FALSE(human("s2", rule).contains("codifyProposal"));
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 2);
}

TEST_F(IntakeBinary, RepositoryEventDuplicateReportsTheStoredNoSync) {
  ASSERT_EQ(post("/events", testfix::manual_event_body("ev_plain")).status, 200);
  ASSERT_EQ(post("/events?noSync=true", testfix::manual_event_body("ev_local")).status, 200);
  struct Case {
    std::string target, id;
    bool stored;
  };
  // The repeated post's own flag never changes the stored row.
  for (const auto& c : std::vector<Case>{{"/events?noSync=true", "ev_plain", false}, {"/events", "ev_local", true}}) {
    const auto r = post(c.target, testfix::manual_event_body(c.id));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.find(R"({"error":"duplicate event id: event id )" + c.id + ": "), 0u) << r.body;
    const auto body = json::parse(r.body);
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body["id"], c.id);
    EXPECT_EQ(body["noSync"], c.stored) << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT no_sync FROM events WHERE id = 'ev_plain'"), 0);
}

// Where the ledger holds `needle`: "table.column" for every column of every
// table (blobs and numbers read as text) with a row that contains it.
std::vector<std::string> columns_holding(store::Connection& conn, const std::string& needle) {
  std::vector<std::string> out;
  const auto columns = store::testutil::query_texts(
      conn, "SELECT m.name || '|' || p.name FROM sqlite_master m, pragma_table_info(m.name) p "
            "WHERE m.type = 'table' ORDER BY m.name, p.cid");
  EXPECT_GT(columns.size(), 20u);
  for (const auto& tc : columns) {
    const std::string table = tc.substr(0, tc.find('|'));
    const std::string column = tc.substr(tc.find('|') + 1);
    const auto hits = store::testutil::query_int(
        conn, "SELECT COUNT(*) FROM \"" + table + "\" WHERE instr(CAST(\"" + column + "\" AS TEXT), '" + needle +
                  "') > 0");
    if (hits != 0) out.push_back(table + "." + column);
  }
  return out;
}

// What the Claude Code hook posts: a session that redacted nothing, a
// prompt, a tool call with its command, and a failed one with the tool's
// output. The daemon redacts every text before it is stored, records the
// policy it applied, and the session's memory draft is made of the
// redacted texts.
TEST_F(IntakeBinary, TextsOfASessionThatRedactedNothingReachNoRowInTheClear) {
  const std::string token = "ghp_Zq8Yv2LmN4pR7sT1uW3xK5bD9fH6jA0cE2gI";
  const std::string id = "sess_claude_0b9d3c1e";
  json session = {{"id", id},
                  {"agent", "claude_code"},
                  {"title", "push with " + token},
                  {"startedAt", "2026-03-01T10:00:00.000Z"},
                  {"redactionPolicyVersion", "none"},
                  {"origin", "capture"}};
  auto r = post("/sessions", session.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["redactionPolicyVersion"], "rp-1");
  EXPECT_EQ(json::parse(r.body)["title"], "push with <redacted>");

  const auto event = [&](const std::string& eid, const std::string& kind, const std::string& summary,
                         const std::string& at) {
    json e = {{"id", eid}, {"sessionId", id}, {"kind", kind}, {"observedAt", at}, {"summary", summary}};
    if (kind == "task_prompt") e["authorSignals"] = {{"host", "claude_code"}, {"interactive", true}};
    const auto answer = post("/sessions/" + id + "/events", e.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? json::parse(answer.body) : json();
  };
  const json prompt = event("ev_p", "task_prompt", "Fix the login bug. My token is " + token + " if you need it.",
                            "2026-03-01T10:00:01.000Z");
  EXPECT_EQ(prompt["summary"], "Fix the login bug. My token is <redacted> if you need it.");
  event("ev_t", "tool_call", "tool: Bash: git push https://x:" + token + "@github.com/o/app.git",
        "2026-03-01T10:00:02.000Z");
  event("ev_c", "command_result", "GITHUB_TOKEN=" + token + " gh pr create", "2026-03-01T10:00:03.000Z");
  event("ev_f", "tool_call", "tool: Bash: gh auth status\nfailed: bad credentials for " + token,
        "2026-03-01T10:00:04.000Z");

  // The session ends: its memory draft is made from what was stored.
  session["endedAt"] = "2026-03-01T10:05:00.000Z";
  r = post("/sessions", session.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const auto drafts = get("/drafts");
  ASSERT_EQ(drafts.status, 200) << drafts.body;
  EXPECT_NE(drafts.body.find("draft_" + id), std::string::npos) << drafts.body;
  EXPECT_NE(drafts.body.find(R"("redactionPolicyVersion":"rp-1")"), std::string::npos) << drafts.body;
  EXPECT_EQ(drafts.body.find(token), std::string::npos) << drafts.body;

  EXPECT_EQ(text("SELECT redaction_policy_version FROM agent_sessions WHERE id = '" + id + "'"), "rp-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE raw_json LIKE '%<redacted>%'"), 4);
  auto c = pool_->acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(columns_holding(**c, token), std::vector<std::string>{});
  // The scan reaches the columns the token would have been in.
  const auto prompt_text = columns_holding(**c, "login bug");
  for (const std::string column : {"agent_session_events.raw_json", "session_memory_drafts.raw_json"}) {
    EXPECT_NE(std::find(prompt_text.begin(), prompt_text.end(), column), prompt_text.end()) << column;
  }
}

// A session that names its own policy keeps its texts as sent; an event
// names none, so its summary is always redacted, and one that the markers
// would push past the record's cap is cut to it and still reads back.
TEST_F(IntakeBinary, AClientsOwnPolicyIsKeptAndARedactedSummaryStaysWithinItsCap) {
  const json session = {{"id", "ses_own"},
                        {"agent", "codex"},
                        {"title", "deploy AKIAQWERTYUIOPASDFGH"},
                        {"startedAt", "2026-03-01T10:00:00.000Z"},
                        {"redactionPolicyVersion", "client-v2"}};
  auto r = post("/sessions", session.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text("SELECT json_extract(raw_json, '$.title') || '|' || redaction_policy_version FROM agent_sessions"),
            "deploy AKIAQWERTYUIOPASDFGH|client-v2");

  std::string summary;
  while (summary.size() + 16 <= 8192) summary += "PASSWORD=abcdef ";
  summary += std::string(8192 - summary.size(), 'z');
  ASSERT_EQ(summary.size(), 8192u);
  r = post("/sessions/ses_own/events", binary_event_json("ev_long", "ses_own", "plan", R"(,"summary":")" + summary + "\""));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto stored = text("SELECT raw_json FROM agent_session_events WHERE id = 'ev_long'");
  ASSERT_TRUE(stored.has_value());
  const auto back = protocol::read_agent_session_event(*stored);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(back->summary.has_value());
  EXPECT_LE(back->summary->size(), 8192u);
  EXPECT_TRUE(back->summary->starts_with("PASSWORD=<redacted> PASSWORD=<redacted> ")) << back->summary->substr(0, 80);
  EXPECT_EQ(back->summary->find("abcdef"), std::string::npos);
  const auto transcript = get("/sessions/ses_own/transcript");
  EXPECT_EQ(transcript.status, 200) << transcript.body;
}

TEST_F(IntakeBinary, TranscriptKeepsTheLast500TurnsWithTheirNumbers) {
  open("long");
  testing::RawHttpConnection conn(port_);
  for (int i = 1; i <= 501; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-03-01T10:%02d:%02d.000Z", i / 60, i % 60);
    const std::string body = binary_event_json("ev" + std::to_string(i), "long", i == 501 ? "stop" : "tool_call",
                                        R"(,"summary":"step )" + std::to_string(i) + "\"", at);
    conn.send("POST /sessions/long/events HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer capture-tok\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(conn.read_response().status, 200) << i;
  }
  const auto r = get("/sessions/long/transcript");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto t = json::parse(r.body);
  EXPECT_EQ(t["agent"], "claude_code");
  EXPECT_EQ(t["sessionId"], "long");
  EXPECT_EQ(t["truncated"], true);
  ASSERT_EQ(t["turns"].size(), 500u);
  EXPECT_EQ(t["turns"][0]["seq"], 2);
  EXPECT_EQ(t["turns"][0]["summary"], "step 2");
  EXPECT_EQ(t["turns"][499]["seq"], 501);
  EXPECT_EQ(t["turns"][499]["kind"], "other");
  EXPECT_EQ(r.body.find(R"({"agent":"claude_code","sessionId":"long","truncated":true,"turns":[{"at":)"), 0u);
  EXPECT_EQ(get("/sessions/none/transcript").body, "unknown session 'none'");
}

}  // namespace
}  // namespace dadid::daemon::http
