// POST /sessions and POST /sessions/:session_id/events over real HTTP on a
// real ledger: the session upsert and repository link, the checks before the
// append, authorship, the answer's shape, and the prompt's live features
// (stream, scoring queue, nudge, codify proposal).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dadid_testing/git_repo.hpp"
#include "daemon/store/codify_proposal_store.hpp"
#include "daemon/time/time.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the session and event routes through a running server and compares up to three views of a
// post: the answer, the ledger rows and what a stream client receives. The JSON helpers paste
// their arguments in as they are, so callers must escape values themselves and begin extra with a
// comma. A session has to be opened before its events, since an event for an unknown one gets a
// 404. Stream events are read one at a time in order, so a test opens the stream before the post
// it watches and must read off earlier events before it can check a later one.
std::string session_json(const std::string& id, const std::string& agent = "claude_code",
                         const std::string& started = "2026-03-01T10:00:00.000Z", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","agent":")" + agent + R"(","startedAt":")" + started +
         R"(","redactionPolicyVersion":"v1")" + extra + "}";
}

// The default time is one second after the default session start. A quote inside an argument has
// to arrive already escaped for JSON, as the mismatch case below does with its session id.
std::string event_json(const std::string& id, const std::string& session, const std::string& kind,
                       const std::string& extra = "", const std::string& at = "2026-03-01T10:00:01.000Z") {
  return R"({"id":")" + id + R"(","sessionId":")" + session + R"(","kind":")" + kind + R"(","observedAt":")" + at +
         "\"" + extra + "}";
}

// Starts the server on the unchanged base state for each test; a test that needs another state
// must use a fixture that has not started one yet.
class SessionIntake : public testfix::IntakeServer {
 protected:
  void SetUp() override {
    IntakeServer::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check a
    // server would be started on a half-built fixture.
    if (HasFatalFailure()) return;
    start(base_state());
  }
  // Returns nothing because ASSERT_EQ can only be used in a function returning void.
  void open(const std::string& id, const std::string& agent = "claude_code") {
    ASSERT_EQ(post("/sessions", session_json(id, agent)).status, 200);
  }
};

TEST_F(SessionIntake, SessionUpsertKeepsTheFirstStartAndEchoesThePost) {
  auto first = post("/sessions", session_json("ses_a", "codex", "2026-03-01T10:00:00.000Z"));
  ASSERT_EQ(first.status, 200) << first.body;
  // The repeat changes the start and adds an end. The two fields are treated differently: the
  // stored start stays at the first value, while the end is taken from this post.
  auto second = post("/sessions", session_json("ses_a", "codex", "2026-03-02T09:00:00.000Z", R"(,"endedAt":"x")"));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(*second.header("content-type"), "application/json");
  // The posted record in its own key order, not the stored row.
  EXPECT_EQ(second.body.find(R"({"id":"ses_a","agent":"codex")"), 0u) << second.body;
  EXPECT_NE(second.body.find("2026-03-02T09:00:00.000Z"), std::string::npos);
  EXPECT_EQ(text("SELECT started_at FROM agent_sessions WHERE id = 'ses_a'"), "2026-03-01T10:00:00.000Z");
  // The stored JSON has to agree with the column, so it too keeps the first start.
  EXPECT_NE(text("SELECT raw_json FROM agent_sessions WHERE id = 'ses_a'")->find("2026-03-01T10:00:00.000Z"),
            std::string::npos);
  EXPECT_EQ(text("SELECT ended_at FROM agent_sessions WHERE id = 'ses_a'"), "x");
  // Neither post named a worktree, so there is no repository to link.
  EXPECT_EQ(text("SELECT repository_id FROM agent_sessions WHERE id = 'ses_a'"), std::nullopt);
}

// Three sessions name the main checkout, a linked worktree of it and a directory that does not
// exist. The first two must get one id; the third is still accepted, only without a link.
TEST_F(SessionIntake, WorktreesOfOneRepositoryShareItsId) {
  const auto main = dir_ / "repo";
  testing::make_repo_with_one_commit(main);
  testing::git(main, {"worktree", "add", "-q", (dir_ / "wt2").string()});
  const auto wt = [](const std::filesystem::path& p) { return R"(,"worktreePath":")" + p.string() + "\""; };
  ASSERT_EQ(post("/sessions", session_json("s1", "claude_code", "2026-03-01T10:00:00.000Z", wt(main))).status, 200);
  ASSERT_EQ(post("/sessions", session_json("s2", "claude_code", "2026-03-01T10:00:00.000Z", wt(dir_ / "wt2"))).status,
            200);
  ASSERT_EQ(post("/sessions", session_json("s3", "claude_code", "2026-03-01T10:00:00.000Z", wt(dir_ / "gone"))).status,
            200);
  const auto r1 = text("SELECT repository_id FROM agent_sessions WHERE id = 's1'");
  ASSERT_TRUE(r1.has_value());
  EXPECT_TRUE(r1->starts_with("rrid_")) << *r1;
  // Five characters for the prefix checked above, then 32 more.
  EXPECT_EQ(r1->size(), 5u + 32u);
  EXPECT_EQ(text("SELECT repository_id FROM agent_sessions WHERE id = 's2'"), r1);
  EXPECT_EQ(text("SELECT repository_id FROM agent_sessions WHERE id = 's3'"), std::nullopt);
  // The second worktree reused the row of the first, and the missing directory added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM repositories"), 1);
}

TEST_F(SessionIntake, RefusalsBeforeTheAppendWriteNothing) {
  open("ses_cc");
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  };
  // In the first case %22 in the path decodes to a quote, and the body's id also holds one, so the
  // answer shows both ids with the quote escaped. That session does not exist either, so getting
  // 400 and not 404 proves that the ids are compared before the lookup. In the host case " CODEX "
  // is reported as codex, so it is trimmed and lower-cased before it is compared with the
  // session's agent.
  const std::vector<Case> cases = {
      {"mismatch before lookup", "/sessions/no%22such/events", event_json("e1", "other\\\"one", "plan"), 400,
       R"(bad request: event sessionId "other\"one" does not match path "no\"such")"},
      {"unknown session", "/sessions/nobody/events", event_json("e2", "nobody", "plan"), 404, "not found"},
      {"unknown session, prompt", "/sessions/nobody/events",
       event_json("e5", "nobody", "task_prompt", R"(,"summary":"hi")"), 404, "not found"},
      {"host of another agent", "/sessions/ses_cc/events",
       event_json("e3", "ses_cc", "task_prompt", R"(,"summary":"hi","authorSignals":{"host":" CODEX "})"), 400,
       "bad request: prompt reports host codex but session ses_cc was opened by claude_code"},
      {"not an event", "/sessions/ses_cc/events", R"({"id":"e4"})", 422, ""},
  };
  for (const auto& c : cases) {
    const auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // An empty answer means that only the status and content type are checked, as for the 422.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8") << c.name;
  }
  // Counted once after the loop, so a row left by any of the cases fails here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs"), 0);
}

TEST_F(SessionIntake, AuthorshipIsTheDaemonsForPromptsOnly) {
  open("ses_cc");
  // Opened before the first prompt, so that the events of both prompts arrive on it and can be
  // matched in order.
  auto stream = open_stream();
  // A prompt without signals: the default verdict, column "unknown".
  auto bare = post("/sessions/ses_cc/events", event_json("p1", "ses_cc", "task_prompt", R"(,"summary":"hello there")"));
  ASSERT_EQ(bare.status, 200) << bare.body;
  const auto answer = json::parse(bare.body);
  // Comparing parsed values ignores spacing and key order; the order is checked on the raw body
  // below.
  EXPECT_EQ(answer["authorship"], json::parse(R"({"assumed":false,"authorship":"unknown","basis":"no_signal",
                                                 "declared":false,"host":"unknown","ruleVersion":1})"));
  EXPECT_EQ(text("SELECT authorship FROM agent_session_events WHERE id = 'p1'"), "unknown");
  // Keys in ascending byte order at every level.
  EXPECT_EQ(bare.body.substr(0, 25), R"({"authorship":{"assumed":)");
  // The prompt is announced before its scoring job. The session was opened without a worktree, and
  // repo and branch are null here.
  EXPECT_EQ(next_event(*stream),
            R"({"type":"prompt","eventId":"p1","sessionId":"ses_cc","agent":"claude_code","repo":null,"branch":null,"observedAt":"2026-03-01T10:00:01.000Z","text":"hello there","authorship":"unknown","authorshipBasis":"no_signal"})");
  EXPECT_EQ(next_event(*stream), R"({"type":"scoring","sessionId":"ses_cc","state":"queued"})");

  // A posted verdict on a prompt is replaced; an unknown host passes.
  auto declared = post("/sessions/ses_cc/events",
                       event_json("p2", "ses_cc", "task_prompt",
                                  R"(,"summary":"x","authorSignals":{"declared":"human","host":"vim"},)"
                                  R"("authorship":{"authorship":"loop","declared":true,"ruleVersion":9,"assumed":false,"basis":"declaration","host":"codex"})"));
  ASSERT_EQ(declared.status, 200) << declared.body;
  // The posted verdict says loop while the signals declare human. The answer follows the signals,
  // which shows that the verdict was worked out again and not copied.
  EXPECT_EQ(json::parse(declared.body)["authorship"]["authorship"], "human");
  // Position 1 is directly after the opening brace. Byte order puts authorSignals before
  // authorship, because the capital S (0x53) sorts below the small s (0x73).
  EXPECT_EQ(declared.body.find("\"authorSignals\""), 1u) << declared.body;
  EXPECT_LT(declared.body.find("\"authorship\""), declared.body.find("\"id\""));

  // A tool call keeps the posted verdict and starts nothing.
  sql("DELETE FROM scoring_jobs");
  // Reads off the two events of p2, so that silence after the tool call can be told from events
  // still waiting.
  EXPECT_EQ(next_event(*stream), R"({"type":"prompt","eventId":"p2","sessionId":"ses_cc","agent":"claude_code","repo":null,"branch":null,"observedAt":"2026-03-01T10:00:01.000Z","text":"x","authorship":"human","authorshipBasis":"declaration"})");
  EXPECT_EQ(next_event(*stream), R"({"type":"scoring","sessionId":"ses_cc","state":"queued"})");
  // The summary uses the word that brings a nudge when a prompt carries it, so the missing nudge
  // below is due to the event's kind.
  auto tool = post("/sessions/ses_cc/events",
                   event_json("t1", "ses_cc", "tool_call",
                              R"(,"summary":"proceed","authorship":{"authorship":"agent","declared":true,"ruleVersion":7,"assumed":false,"basis":"declaration","host":"codex"})"));
  ASSERT_EQ(tool.status, 200) << tool.body;
  EXPECT_EQ(json::parse(tool.body)["authorship"]["ruleVersion"], 7);
  EXPECT_EQ(text("SELECT authorship FROM agent_session_events WHERE id = 't1'"), "agent");
  // The jobs of the earlier prompts were deleted above, so a row here could only come from the
  // tool call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 0);
  // No event is expected, so the whole wait is spent; 300ms keeps that short.
  EXPECT_EQ(next_event(*stream, 300ms), "<none>");
}

TEST_F(SessionIntake, DuplicateAnswers500AndLeavesOneRow) {
  open("ses_cc");
  const auto body = event_json("dup", "ses_cc", "plan", R"(,"summary":"a plan")");
  ASSERT_EQ(post("/sessions/ses_cc/events", body).status, 200);
  // The same bytes again: the ledger's unique id rejects the second insert, and the answer carries
  // that database error as a 500.
  const auto again = post("/sessions/ses_cc/events", body);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body,
            "internal: database error: append agent event: UNIQUE constraint failed: agent_session_events.id");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 1);
}

TEST_F(SessionIntake, ProceedNudgesOnlyWhileAClientListens) {
  open("ses_cc");
  const auto proceed = [&](const std::string& id) {
    return post("/sessions/ses_cc/events", event_json(id, "ses_cc", "task_prompt", R"(,"summary":"ok proceed")"));
  };
  // Posted before any stream is open, so the same text that nudges below leaves no row here.
  ASSERT_EQ(proceed("n0").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 0);

  auto stream = open_stream();
  ASSERT_EQ(proceed("n1").status, 200);
  // Exactly one: n1 was recorded, and opening the stream did not bring back the nudge of n0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 1);
  EXPECT_EQ(text("SELECT pattern FROM nudge_events"), "proceed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_budget"), 0);  // only a confirmation spends
  // The id is made by the server, so it is read from the row to build the expected stream event.
  const auto nudge_id = *text("SELECT id FROM nudge_events");
  // The prompt and scoring events come ahead of the nudge and have to be read off first.
  EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt","eventId":"n1")"));
  EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"scoring")"));
  EXPECT_EQ(next_event(*stream), R"({"type":"nudge","nudgeId":")" + nudge_id +
                                     R"(","eventId":"n1","sessionId":"ses_cc","pattern":"proceed","copy":"that was a handoff — decision left with the agent"})");

  // Disabled by an unknown stored value.
  sql("INSERT INTO app_settings (key, value, updated_at) VALUES ('nudge.enabled', 'yes', 'now')");
  // The stream is still open, so a listening client is not what is missing; only the stored
  // setting can hold the nudge back.
  ASSERT_EQ(proceed("n2").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM nudge_events"), 1);
}

TEST_F(SessionIntake, ThirdRepetitionProposesCodifyOncePerDayUntilDismissed) {
  const std::string rule = "always run `make lint` first";
  // Passing the text through json(...).dump() adds the quotes and any escapes, so the rule can
  // hold characters that JSON treats specially.
  const auto human = [&](const std::string& id, const std::string& session, const std::string& text) {
    return post("/sessions/" + session + "/events",
                event_json(id, session, "task_prompt",
                           R"(,"summary":)" + json(text).dump() + R"(,"authorSignals":{"declared":"human"})"));
  };
  open("s1");
  open("s2");
  open("s3");
  ASSERT_EQ(human("a1", "s1", rule).status, 200);
  // Differs from the rule in its capital and its exclamation mark, but still counts as a
  // repetition, as the total of 3 below shows.
  const auto second = human("a2", "s2", "Always run `make lint` first!");
  ASSERT_EQ(second.status, 200);
  // Two human prompts in two sessions are not enough.
  EXPECT_FALSE(json::parse(second.body).contains("codifyProposal"));
  // A loop repeating it does not count.
  ASSERT_EQ(post("/sessions/s3/events", event_json("l1", "s3", "task_prompt",
                                                   R"(,"summary":")" + std::string("always run make lint first") +
                                                       R"(","authorSignals":{"declared":"loop"})"))
                .status,
            200);
  auto stream = open_stream();
  const auto third = human("a3", "s3", rule);
  ASSERT_EQ(third.status, 200) << third.body;
  const auto answer = json::parse(third.body);
  ASSERT_TRUE(answer.contains("codifyProposal")) << third.body;
  const auto& p = answer["codifyProposal"];
  const std::string harness = (dir_ / "home" / ".claude" / "CLAUDE.md").string();
  EXPECT_EQ(p["harnessPath"], harness);
  // The three are a1, a2 and a3, one in each session. The loop's l1 had the same words but is left
  // out; with it the count would be 4.
  EXPECT_EQ(p["occurrences"], 3);
  EXPECT_EQ(p["sessions"], 3);
  // The proposal quotes the wording just posted, with its backticks and without the capital of a2.
  EXPECT_EQ(p["rule"], rule);
  EXPECT_EQ(p["patternKey"], store::codify_proposals::pattern_key(rule));
  // Inside the two commands the backticks are escaped with a backslash, because a shell would
  // otherwise run what stands between them even within double quotes. The quoted rule above the
  // commands keeps them plain.
  EXPECT_EQ(p["message"], "Vudiri Dadid — you've told me this 3× across 3 sessions:\n  \"always run `make lint` first\"\n"
                          "Codify it into " + harness + " so you never have to say it again?\n"
                          "  accept:  node hooks/claude-code/codify.js accept \"always run \\`make lint\\` first\"\n"
                          "  dismiss: node hooks/claude-code/codify.js dismiss \"always run \\`make lint\\` first\"");
  // Like the rest of the answer, the proposal has its keys in ascending byte order.
  EXPECT_LT(third.body.find("\"harnessPath\""), third.body.find("\"message\""));
  EXPECT_LT(third.body.find("\"patternKey\""), third.body.find("\"rule\""));
  std::vector<std::string> seen;
  // The prompt and scoring events come first, so the proposal is the third one read.
  for (int i = 0; i < 3; ++i) seen.push_back(next_event(*stream));
  EXPECT_EQ(seen[2], R"({"type":"codifyProposal","sessionId":"s3"})");

  // Within the day: not again.
  EXPECT_FALSE(json::parse(human("a4", "s3", rule).body).contains("codifyProposal"));
  // Offered 25 hours ago: offered again, counted twice.
  sql("UPDATE codify_proposals SET last_proposed_at = '" +
      time::rfc3339_minus_secs(time::now_rfc3339_millis(), 25 * 3600) + "'");
  // The offer made for a3 now lies 25 hours back, one hour beyond the day in which a4 was refused.
  EXPECT_TRUE(json::parse(human("a5", "s3", rule).body).contains("codifyProposal"));
  // One for a3 and one for a5; a4 got no offer and did not raise the count.
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 2);
  // Dismissed: never again, however long ago.
  ASSERT_TRUE(store::CodifyProposalStore(*pool_).set_outcome(store::CodifyOutcome::kDismissed,
                                                             store::codify_proposals::pattern_key(rule), rule,
                                                             "2026-01-01T00:00:00.000Z"));
  // Moves the last offer years back, so that the one-day wait cannot be the reason for the refusal
  // that follows.
  sql("UPDATE codify_proposals SET last_proposed_at = '2020-01-01T00:00:00.000Z'");
  EXPECT_FALSE(json::parse(human("a6", "s3", rule).body).contains("codifyProposal"));
}

// Only the posted prompt is tested, and only when a human wrote it: a loop's
// prompt, even one that restates the rule, never gets a proposal, and no
// other prompt (older, or another session's) stands in for it.
TEST_F(SessionIntake, CodifyTestsOnlyThePostedHumanPrompt) {
  const std::string rule = "always squash commits before merging";
  int posted = 0;  // each prompt later than the last
  // Posts one prompt and tells whether its answer held a proposal. The status check is an EXPECT
  // because a lambda returning bool cannot use a fatal assertion.
  const auto prompt = [&](const std::string& id, const std::string& session, const std::string& text,
                          const std::string& author) {
    // The first prompt gets second 01, the next 02 and so on; the zero padding keeps the texts in
    // time order.
    const std::string at = fmt::format("2026-03-05T10:00:{:02}.000Z", ++posted);
    auto r = post("/sessions/" + session + "/events",
                  event_json(id, session, "task_prompt",
                             R"(,"summary":)" + json(text).dump() + R"(,"authorSignals":{"declared":")" + author +
                                 R"("})",
                             at));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).contains("codifyProposal");
  };
  // Ends the one-day wait, so that a prompt refused afterwards was refused for what it is and not
  // for being too soon.
  const auto offered_long_ago = [&] {
    sql("UPDATE codify_proposals SET last_proposed_at = '" +
        time::rfc3339_minus_secs(time::now_rfc3339_millis(), 25 * 3600) + "'");
  };
  // Session s1 starts on 1 March and s4 on 4 March, so all of them start before the first prompt
  // on 5 March.
  for (int i = 1; i <= 4; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_EQ(post("/sessions", session_json(id, "claude_code", "2026-03-0" + std::to_string(i) + "T10:00:00.000Z"))
                  .status,
              200);
  }
  EXPECT_FALSE(prompt("r1", "s1", rule, "human"));
  EXPECT_FALSE(prompt("r2", "s2", rule, "human"));
  // The third human repetition in a third session brings the first offer and sets proposal_count
  // to 1.
  EXPECT_TRUE(prompt("r3", "s3", rule, "human"));

  offered_long_ago();
  // A loop's hand-off after the rule in the same session.
  EXPECT_FALSE(prompt("l1", "s3", "ok go ahead", "loop"));
  // A session with no human prompt: nothing of s1, s2 or s3 is tested.
  EXPECT_FALSE(prompt("l2", "s4", "continue with the next task", "loop"));
  // A loop restating the rule word for word.
  EXPECT_FALSE(prompt("l3", "s4", rule, "loop"));
  // A human hand-off is tested, and restates nothing.
  EXPECT_FALSE(prompt("h1", "s3", "okay, ship it", "human"));
  // Four prompts later the count is unchanged, so no offer was recorded silently, and the wait
  // ended above is still over for h2.
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 1);
  // The developer's own restatement in s4 is.
  EXPECT_TRUE(prompt("h2", "s4", rule, "human"));
  EXPECT_EQ(count("SELECT proposal_count FROM codify_proposals"), 2);
}

// Has no SetUp of its own, because scoring must be switched off in the state before the server
// starts.
class ScoringOff : public testfix::IntakeServer {};

TEST_F(ScoringOff, PromptIsStoredAndPublishedButNotQueued) {
  AppState s = base_state();
  s.scoring.enabled = false;
  start(std::move(s));
  ASSERT_EQ(post("/sessions", session_json("ses")).status, 200);
  auto stream = open_stream();
  ASSERT_EQ(post("/sessions/ses/events", event_json("p", "ses", "task_prompt", R"(,"summary":"hi")")).status, 200);
  EXPECT_TRUE(next_event(*stream).starts_with(R"({"type":"prompt")"));
  // Covers the announcement as well as the job: with scoring off, no queued event follows the
  // prompt.
  EXPECT_EQ(next_event(*stream, 300ms), "<none>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs"), 0);
}

}  // namespace
}  // namespace dadid::daemon::http
