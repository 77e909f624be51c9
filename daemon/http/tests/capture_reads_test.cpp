// The capture read routes over real HTTP on a real ledger: the session
// correlation timeline, recent prompts and capture health.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/http/session_correlation.hpp"
#include "daemon/store/session_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;
using protocol::AgentKind;
using protocol::AgentSession;
using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;

// Seeds capture sessions and events into a ledger, calls the read routes with HTTP GET and
// compares the answers, often as whole body strings. The small builders make records and
// timestamps, and the fixture starts the server before the test body runs, so rows are added while
// it is already serving. Ordinary rows go through the session store, while the bulk timeline cases
// insert them with SQL. Wherever a test stores events, it adds their session first. One test skips
// HTTP and the ledger and gives hand-built input straight to the timeline builder.
AgentSession session(const std::string& id, AgentKind agent, const std::string& started_at,
                     std::optional<std::string> worktree = std::nullopt) {
  AgentSession s;
  s.id = id;
  s.agent = agent;
  s.started_at = started_at;
  s.worktree_path = std::move(worktree);
  s.redaction_policy_version = "v1";
  return s;
}

// The default kind is a task prompt, so an event built without a kind counts wherever prompts are
// listed or dated. Without a summary the field stays absent, which the recent-prompts route shows
// as an empty text.
AgentSessionEvent event(const std::string& id, const std::string& session_id, const std::string& at,
                        AgentSessionEventKind kind = AgentSessionEventKind::kTaskPrompt,
                        std::optional<std::string> summary = std::nullopt) {
  AgentSessionEvent e;
  e.id = id;
  e.session_id = session_id;
  e.kind = kind;
  e.observed_at = at;
  e.summary = std::move(summary);
  return e;
}

// "2026-03-01T10:00:00.000Z" plus `n` seconds (n < 86400).
std::string at(int n) {
  // The count starts at midnight: at(0) is 2026-03-01T00:00:00.000Z and at(5014) is
  // 2026-03-01T01:23:34.000Z. The fixed width makes text order the same as time order, and the 24
  // characters plus the terminator fit the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-03-01T%02d:%02d:%02d.000Z", n / 3600, n / 60 % 60, n % 60);
  return buf;
}

// Serves the capture routes over a ledger that starts out empty, which the tests rely on when they
// compare zero counts and complete bodies.
class CaptureReads : public testfix::IntakeServer {
 protected:
  void SetUp() override {
    testfix::IntakeServer::SetUp();
    start(base_state());
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(*pool_); }
  // A failed ASSERT in a void helper returns from the helper only. The failure is recorded, but
  // the test body that called it goes on.
  void add(const AgentSession& s) { ASSERT_TRUE(sessions().upsert_session(s).has_value()); }
  void add(const AgentSessionEvent& e) { ASSERT_TRUE(sessions().import_event(e).has_value()); }
  // Many events in one transaction: the timeline cases need thousands.
  void add_events(const std::string& session_id, int n, int first_second) {
    // One connection is held for the whole batch, because BEGIN, the inserts and COMMIT belong to
    // the same transaction only when they run on the same connection.
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->exec_script("BEGIN", "seed").has_value());
    for (int i = 0; i < n; ++i) {
      // Ids end in an unpadded number, so "_e10" sorts before "_e2" as text. The events are one
      // second apart, which makes the time alone decide their order.
      const auto e = event(session_id + "_e" + std::to_string(i), session_id, at(first_second + i),
                           AgentSessionEventKind::kAssistantMessage);
      // The kind stands here as a literal and again inside raw_json, written from the event above.
      // Change both together, or the column and the record will disagree.
      auto st = (*c)->prepare("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) "
                              "VALUES (?, ?, 'assistant_message', ?, ?)",
                              "seed");
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->bind_all(e.id, e.session_id, e.observed_at, protocol::write_agent_session_event(e)));
      ASSERT_TRUE(st->run().has_value());
    }
    ASSERT_TRUE((*c)->exec_script("COMMIT", "seed").has_value());
  }
  json get_json(const std::string& target) {
    auto r = get(target);
    // EXPECT is used because gtest's fatal ASSERT macros work only in functions returning void. If
    // the body is not JSON, the parse below throws and the test fails there.
    EXPECT_EQ(r.status, 200) << target << " -> " << r.body;
    return json::parse(r.body);
  }
};

TEST_F(CaptureReads, CorrelationNeedsAWorktreeAndIgnoresTrailingSlashes) {
  // s1 and s2 differ only by the trailing slash and must be found together. s3 starts at the same
  // time as s2 but in another folder, so it must stay out of the count.
  add(session("s1", AgentKind::kCodex, at(0), "/w/app"));
  add(session("s2", AgentKind::kClaudeCode, at(5), "/w/app/"));
  add(session("s3", AgentKind::kClaudeCode, at(5), "/w/other"));
  // A missing, empty or blank worktree gives the same refusal, and so does a query that holds only
  // an unrelated key.
  for (const std::string q : {"", "?worktree=", "?worktree=%20%20", "?other=1"}) {
    auto r = get("/session-correlation" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "worktree query parameter is required") << q;
  }
  // A repeated key is refused while the query is being parsed, so the message differs from the one
  // for a missing worktree.
  auto dup = get("/session-correlation?worktree=a&worktree=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `worktree`");

  // In a query string "+" stands for a space, so the last form arrives as " /w/app// ". Both the
  // outer blanks and the run of slashes have to go before it matches.
  for (const std::string q : {"/w/app", "/w/app/", "+/w/app//+"}) {
    auto body = get_json("/session-correlation?worktree=" + q);
    EXPECT_EQ(body["sessionCount"], 2) << q;
    EXPECT_EQ(body["timeline"][0]["sessionId"], "s1") << q;
    EXPECT_EQ(body["timeline"][1]["sessionId"], "s2") << q;
  }
  // The worktree is echoed in decoded form, and one without sessions gives an empty timeline, not
  // an error.
  EXPECT_EQ(get("/session-correlation?worktree=%2Fnone").body,
            R"({"sessionCount":0,"timeline":[],"truncated":false,"worktree":"/none"})");
}

TEST_F(CaptureReads, TimelineOrdersStartsFirstThenByAgentAndOmitsAbsentKeys) {
  // The ids run against the start times: b_codex starts first although a_claude sorts before it. A
  // timeline ordered by id would fail here.
  auto codex = session("b_codex", AgentKind::kCodex, at(0), "/w/app");
  codex.repo = "app";
  codex.branch = "main";
  codex.title = "Fix";
  add(codex);
  add(session("a_claude", AgentKind::kClaudeCode, at(1), "/w/app"));
  // Fills in the optional event fields. False is a value, not an absence, so testPassed must still
  // be printed.
  auto full = event("e_full", "b_codex", at(2), AgentSessionEventKind::kCommandResult, "ran tests");
  full.exit_code = 1;
  full.test_passed = false;
  full.decision = protocol::AgentDecision::kAccepted;
  add(full);
  add(event("e_same_time", "a_claude", at(1)));  // same time as its session's start
  add(event("e_tie", "a_claude", at(2)));        // same time as a codex event

  const auto r = get("/session-correlation?worktree=/w/app");
  ASSERT_EQ(r.status, 200);
  // At second 1 the session start precedes its own event. At second 2, e_full was added first and
  // has the smaller entry id, yet claude_code's e_tie comes before it. The second session has no
  // branch, repo or title, and those keys are left out instead of being written as null.
  EXPECT_EQ(r.body,
            R"({"sessionCount":2,"timeline":[)"
            R"({"agent":"codex","at":"2026-03-01T00:00:00.000Z","branch":"main","entryId":"b_codex","repo":"app",)"
            R"("sessionId":"b_codex","title":"Fix","type":"session_start"},)"
            R"({"agent":"claude_code","at":"2026-03-01T00:00:01.000Z","entryId":"a_claude","sessionId":"a_claude",)"
            R"("type":"session_start"},)"
            R"({"agent":"claude_code","at":"2026-03-01T00:00:01.000Z","entryId":"e_same_time","eventKind":)"
            R"("task_prompt","sessionId":"a_claude","type":"event"},)"
            R"({"agent":"claude_code","at":"2026-03-01T00:00:02.000Z","entryId":"e_tie","eventKind":"task_prompt",)"
            R"("sessionId":"a_claude","type":"event"},)"
            R"({"agent":"codex","at":"2026-03-01T00:00:02.000Z","decision":"accepted","entryId":"e_full",)"
            R"("eventKind":"command_result","exitCode":1,"sessionId":"b_codex","summary":"ran tests",)"
            R"("testPassed":false,"type":"event"}],"truncated":false,"worktree":"/w/app"})");
}

TEST_F(CaptureReads, TheSessionLimitAndTheEntryCapSetTruncated) {
  // 201 sessions: the oldest is left out.
  for (int i = 0; i < 201; ++i) add(session("s" + std::to_string(1000 + i), AgentKind::kCodex, at(i), "/w/many"));
  auto many = get_json("/session-correlation?worktree=/w/many");
  EXPECT_EQ(many["sessionCount"], 200);
  EXPECT_EQ(many["truncated"], true);
  // These sessions have no events, so each contributes just its start entry and the timeline is as
  // long as the session count.
  EXPECT_EQ(many["timeline"].size(), 200u);
  // The limit keeps the 200 latest starts, which drops s1000 at second 0. Within those kept, the
  // timeline still runs from oldest to newest.
  EXPECT_EQ(many["timeline"][0]["sessionId"], "s1001");

  // 10 sessions and 4,995 events: the 5,000 earliest entries.
  for (int i = 0; i < 10; ++i) add(session("big" + std::to_string(i), AgentKind::kCodex, at(i), "/w/big"));
  // 10 starts plus 4,995 events make 5,005 entries, five over the cap. The events begin at second
  // 20, after the last start at second 9.
  add_events("big0", 4995, 20);
  auto big = get_json("/session-correlation?worktree=/w/big");
  EXPECT_EQ(big["sessionCount"], 10);
  EXPECT_EQ(big["truncated"], true);
  ASSERT_EQ(big["timeline"].size(), 5000u);
  EXPECT_EQ(big["timeline"][9]["entryId"], "big9");
  // The starts take positions 0 to 9, so position 4999 holds event 4999 - 10 = 4989. Events 4990
  // to 4994 are cut.
  EXPECT_EQ(big["timeline"][4999]["entryId"], "big0_e4989");

  // Exactly 5,000 entries.
  for (int i = 0; i < 10; ++i) add(session("ex" + std::to_string(i), AgentKind::kCodex, at(i), "/w/exact"));
  add_events("ex0", 4990, 20);
  auto exact = get_json("/session-correlation?worktree=/w/exact");
  // 10 starts plus 4,990 events fill the cap exactly. Nothing is dropped, so truncated must stay
  // false; this catches a check that uses "at least" where "more than" is needed.
  EXPECT_EQ(exact["truncated"], false);
  ASSERT_EQ(exact["timeline"].size(), 5000u);
  EXPECT_EQ(exact["timeline"][4999]["entryId"], "ex0_e4989");
}

TEST(BuildTimeline, SkipsEventsOfUnknownSessionsAndKeepsTiesInInputOrder) {
  store::WorktreeCorrelation c;
  c.sessions.push_back(session("s1", AgentKind::kCodex, at(0)));
  // Both "dup" events share id, session and time, so only their kind shows which came first. The
  // stray between them names a session that is not in the input.
  c.events.push_back(event("dup", "s1", at(1)));
  c.events.push_back(event("stray", "nope", at(1)));
  c.events.push_back(event("dup", "s1", at(1), AgentSessionEventKind::kPlan));
  const auto t = session_correlation::build_timeline(c, 10);
  // One session start plus the two "dup" events; the stray is gone.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1].event_kind, AgentSessionEventKind::kTaskPrompt);
  EXPECT_EQ(t[2].event_kind, AgentSessionEventKind::kPlan);
  // With a cap of 2 the start and the first event remain, so the cap counts session starts as well
  // as events.
  EXPECT_EQ(session_correlation::build_timeline(c, 2).size(), 2u);
}

TEST_F(CaptureReads, RecentPromptsLimitsCollapseRepeatsAndCount) {
  auto r = get("/capture/recent-prompts");
  ASSERT_EQ(r.status, 200);
  // The rate is null, not 0, when there are no prompts to take a share of.
  EXPECT_EQ(r.body, R"({"counts":{"agent":0,"human":0,"loop":0,"template":0,"unknown":0,"unknownRatePct":null},)"
                    R"("prompts":[]})");
  auto bad = get("/capture/recent-prompts?limit=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");

  add(session("s1", AgentKind::kCodex, at(0)));
  for (int i = 0; i < 60; ++i) add(event("p" + std::to_string(100 + i), "s1", at(10 + i),
                                         AgentSessionEventKind::kTaskPrompt, "prompt " + std::to_string(i)));
  // The 60 texts all differ, so nothing collapses and the sizes show the limit alone: 8 by
  // default, 500 lowered to 50, and 0 raised to 1.
  EXPECT_EQ(get_json("/capture/recent-prompts")["prompts"].size(), 8u);
  EXPECT_EQ(get_json("/capture/recent-prompts?limit=500")["prompts"].size(), 50u);
  EXPECT_EQ(get_json("/capture/recent-prompts?limit=0")["prompts"].size(), 1u);

  // Newest first: three of one text, then another; then a, b, a.
  auto s2 = session("s2", AgentKind::kClaudeCode, at(0));
  s2.repo = "app";
  s2.branch = "main";
  add(s2);
  // These times lie far past the earlier prompts, which end at second 69, so the small limits
  // below read only rows of s2.
  add(event("q1", "s2", at(1000), AgentSessionEventKind::kTaskPrompt, "a"));
  add(event("q2", "s2", at(1001), AgentSessionEventKind::kTaskPrompt, "b"));
  add(event("q3", "s2", at(1002), AgentSessionEventKind::kTaskPrompt, "a"));
  add(event("q4", "s2", at(1003), AgentSessionEventKind::kTaskPrompt, "other"));
  for (int i = 0; i < 3; ++i)
    add(event("r" + std::to_string(i), "s2", at(1004 + i), AgentSessionEventKind::kTaskPrompt, "same"));
  auto four = get_json("/capture/recent-prompts?limit=4");
  // The limit counts rows before repeats collapse. The newest four are r2, r1, r0 and q4, which
  // leave two entries, and the newest of a run represents it.
  ASSERT_EQ(four["prompts"].size(), 2u);
  EXPECT_EQ(four["prompts"][0]["eventId"], "r2");
  EXPECT_EQ(four["prompts"][1]["text"], "other");
  auto seven = get_json("/capture/recent-prompts?limit=7");
  std::vector<std::string> texts;
  for (const auto& p : seven["prompts"]) texts.push_back(p["text"]);
  // Only neighbours with the same text collapse. The two "a" prompts stay separate because "b"
  // lies between them.
  EXPECT_EQ(texts, (std::vector<std::string>{"same", "other", "a", "b", "a"}));
}

TEST_F(CaptureReads, RecentPromptsShowAuthorshipAndTheUnknownRate) {
  add(session("s1", AgentKind::kCodex, at(0)));
  auto human = event("e1", "s1", at(1), AgentSessionEventKind::kTaskPrompt, "by hand");
  human.authorship = protocol::AuthorshipVerdict{protocol::Authorship::kHuman, true, 1, false,
                                                 protocol::AuthorshipBasis::kDeclaration, protocol::PromptHost::kUnknown};
  add(human);
  auto loop = event("e2", "s1", at(2), AgentSessionEventKind::kTaskPrompt, "again");
  loop.authorship = protocol::AuthorshipVerdict{protocol::Authorship::kLoop, false, 1, false,
                                                protocol::AuthorshipBasis::kMatchedOpener, protocol::PromptHost::kUnknown};
  add(loop);
  add(event("e3", "s1", at(3)));  // no summary, no authorship
  add(event("e4", "s1", at(4), AgentSessionEventKind::kAssistantMessage, "not a prompt"));

  const auto r = get("/capture/recent-prompts");
  ASSERT_EQ(r.status, 200);
  // One unknown among three prompts is 33.3 percent, shown as 34, so the rate is rounded up. A
  // prompt without a verdict counts as unknown with the basis "unspecified", and the assistant
  // message is neither listed nor counted. Unlike the timeline, this route writes absent repo and
  // branch as null.
  EXPECT_EQ(r.body,
            R"({"counts":{"agent":0,"human":1,"loop":1,"template":0,"unknown":1,"unknownRatePct":34},"prompts":[)"
            R"({"agent":"codex","authorship":"unknown","authorshipBasis":"unspecified","branch":null,"eventId":"e3",)"
            R"("observedAt":"2026-03-01T00:00:03.000Z","repo":null,"sessionId":"s1","text":""},)"
            R"({"agent":"codex","authorship":"loop","authorshipBasis":"matched_opener","branch":null,"eventId":"e2",)"
            R"("observedAt":"2026-03-01T00:00:02.000Z","repo":null,"sessionId":"s1","text":"again"},)"
            R"({"agent":"codex","authorship":"human","authorshipBasis":"declaration","branch":null,"eventId":"e1",)"
            R"("observedAt":"2026-03-01T00:00:01.000Z","repo":null,"sessionId":"s1","text":"by hand"}]})");
}

TEST_F(CaptureReads, CaptureHealthListsThreeAgentsInOrder) {
  auto r = get("/capture/health");
  ASSERT_EQ(r.status, 200);
  // The tail of an entry for an agent without any capture. It starts after the agent key and
  // includes the closing brace, so it can be joined behind each agent name.
  const std::string none = R"("lastEventAt":null,"lastPromptAt":null,"lastPromptBranch":null,"lastPromptRepo":null,)"
                           R"("lastPromptSessionId":null,"sessionCount":0})";
  EXPECT_EQ(r.body, R"([{"agent":"claude_code",)" + none + R"(,{"agent":"codex",)" + none +
                        R"(,{"agent":"opencode",)" + none + "]");

  // Hermes is not among the listed agents. Its event at second 50 is the latest in the ledger, so
  // it would show up if it leaked into another agent's entry.
  add(session("h1", AgentKind::kHermes, at(0)));
  add(event("h1e", "h1", at(50)));
  // Codex: one session with only an answer, one without events started later.
  add(session("c1", AgentKind::kCodex, at(0)));
  add(event("c1e", "c1", at(10), AgentSessionEventKind::kAssistantMessage));
  add(session("c2", AgentKind::kCodex, at(20)));
  // Claude Code: two prompts at the same time; the larger id wins.
  auto cl = session("cl", AgentKind::kClaudeCode, at(0));
  cl.repo = "app";
  cl.branch = "dev";
  add(cl);
  add(event("p_b", "cl", at(30)));
  add(event("p_a", "cl", at(30)));
  r = get("/capture/health");
  ASSERT_EQ(r.status, 200);
  // For codex, lastEventAt is second 20, the start of c2, not the answer at second 10: a session
  // start counts as activity. An answer is no prompt, so its prompt fields stay null.
  EXPECT_EQ(r.body,
            R"([{"agent":"claude_code","lastEventAt":"2026-03-01T00:00:30.000Z","lastPromptAt":)"
            R"("2026-03-01T00:00:30.000Z","lastPromptBranch":"dev","lastPromptRepo":"app","lastPromptSessionId":"cl",)"
            R"("sessionCount":1},)"
            R"({"agent":"codex","lastEventAt":"2026-03-01T00:00:20.000Z","lastPromptAt":null,"lastPromptBranch":null,)"
            R"("lastPromptRepo":null,"lastPromptSessionId":null,"sessionCount":2},)"
            R"({"agent":"opencode",)" + none + "]");
}

}  // namespace
}  // namespace dadid::daemon::http
