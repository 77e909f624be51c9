/*
 * Exercises the session store through its public reads and writes, with plain SQL used to plant or
 * damage rows. Sessions are put first, since an event whose session is missing is refused by the
 * foreign key; events then arrive through the intake writer, the store's import, or as bare rows.
 * Reads either decode raw_json or use the projected columns, and many tests depend on which of the
 * two is touched. Larger tests compute the expected answer a second way, by sorting in memory or
 * by a SQL join, and compare. State lives in the pool's ledger, not in the store objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "daemon/store/intake_writer.hpp"
#include "daemon/store/session_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::AgentKind;
using protocol::AgentSession;

// Fills just the fields the tests need; repo, branch, worktree_path and ended_at stay unset unless
// a test sets them, and an unset ended_at means the session is open.
AgentSession session(std::string id, std::string started, AgentKind agent = AgentKind::kClaudeCode) {
  AgentSession s;
  s.id = std::move(id);
  s.agent = agent;
  s.started_at = std::move(started);
  s.redaction_policy_version = "v1";
  return s;
}

using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;

AgentSessionEvent event(std::string id, std::string session_id, AgentSessionEventKind kind, std::string at) {
  AgentSessionEvent e;
  e.id = std::move(id);
  e.session_id = std::move(session_id);
  e.kind = kind;
  e.observed_at = std::move(at);
  return e;
}

// Reduces a list to its ids in the order given, so one comparison checks both membership and
// order.
template <class T>
std::vector<std::string> ids(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class Sessions : public testutil::LedgerTest {
 protected:
  // An ASSERT inside a helper returns from the helper only. After a failed put the test body goes
  // on, so later failures may just be consequences of the first one.
  void put(const AgentSession& s) {
    auto r = store().upsert_session(s);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Capture events go in as raw rows here; only their projected columns matter.
  void raw_event(const std::string& id, const std::string& session_id, const std::string& kind,
                 const std::string& at) {
    // The '{}' in raw_json lacks the fields an event needs, so rows made here suit only reads that
    // stay on the columns. Tests that call list_events or another decoding read must use append
    // instead.
    sql("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES ('" + id + "', '" +
        session_id + "', '" + kind + "', '" + at + "', '{}')");
  }
  // Builds a new store on each call, so nothing can carry over from one call to the next except
  // through the ledger.
  AgentSessionStore store() const { return AgentSessionStore(pool()); }
  // Goes through import_event, which accepts an id that is already stored and keeps the old row. A
  // test that reuses an id by mistake gets no error here.
  void append(const AgentSessionEvent& e) {
    auto r = store().import_event(e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
};

TEST_F(Sessions, AppendRefusesARepeatedIdImportLeavesItUnchanged) {
  put(session("s1", "2026-03-01T10:00:00.000Z"));
  auto first = event("e1", "s1", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:01:00.000Z");
  first.summary = "first";
  // Live events are appended by the intake writer.
  IntakeWriter writer(pool());
  auto appended = writer.append(first, std::nullopt).appended;
  ASSERT_TRUE(appended.has_value()) << appended.error().display();

  // The same id with another summary: the writer must refuse it, while the import below reports
  // success and changes nothing. The comparison with first at the end shows that the summary is
  // still "first".
  auto again = first;
  again.summary = "second";
  auto dup = writer.append(again, std::nullopt).appended;
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(dup.error().payload(), "append agent event: UNIQUE constraint failed: agent_session_events.id");
  auto imported = store().import_event(again);
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  auto events = store().list_events("s1");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0], first);

  // The session must exist.
  auto orphan = writer.append(event("e2", "nope", AgentSessionEventKind::kStop, "t"), std::nullopt).appended;
  // The two paths differ on a repeated id but agree on a missing session: both fail, and the
  // prefix of the message tells which one was running.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().payload(), "append agent event: FOREIGN KEY constraint failed");
  auto orphan_import = store().import_event(event("e3", "nope", AgentSessionEventKind::kStop, "t"));
  ASSERT_FALSE(orphan_import.has_value());
  EXPECT_EQ(orphan_import.error().payload(), "import agent event: FOREIGN KEY constraint failed");
}

TEST_F(Sessions, RecentPromptsProjectAuthorshipWithoutGuessing) {
  auto s = session("s1", "2026-03-01T10:00:00.000Z", AgentKind::kOpencode);
  s.repo = "acme";
  put(s);
  auto plain = event("p1", "s1", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:01:00.000Z");
  plain.summary = "fix the build";
  append(plain);
  auto human = event("p2", "s1", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:02:00.000Z");
  human.authorship = protocol::AuthorshipVerdict{};
  human.authorship->authorship = protocol::Authorship::kHuman;
  human.authorship->basis = protocol::AuthorshipBasis::kInteractiveTty;
  append(human);
  append(event("t1", "s1", AgentSessionEventKind::kToolCall, "2026-03-01T10:03:00.000Z"));
  append(event("p3", "s1", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:04:00.000Z"));
  // A value no build writes reads as unknown, never as human.
  sql("UPDATE agent_session_events SET authorship = 'HUMAN' WHERE id = 'p3'");

  // Checks the column before the read: in id order p1 is NULL, p2 human, p3 the altered HUMAN and
  // t1 NULL. The unknown seen below therefore comes from reading the token, not from the row
  // failing to change.
  EXPECT_EQ(texts("SELECT coalesce(authorship, 'NULL') FROM agent_session_events ORDER BY id"),
            (std::vector<std::string>{"NULL", "human", "HUMAN", "NULL"}));
  auto prompts = store().recent_prompts(10);
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  // Four events are stored and the limit is 10, but the tool call t1 is left out, so three prompts
  // remain, newest first.
  ASSERT_EQ(prompts->size(), 3u);
  const auto& newest = (*prompts)[0];
  EXPECT_EQ(newest.event_id, "p3");
  EXPECT_EQ(newest.authorship, protocol::Authorship::kUnknown);
  const auto& h = (*prompts)[1];
  EXPECT_EQ(h.authorship, protocol::Authorship::kHuman);
  EXPECT_EQ(h.authorship_basis, protocol::AuthorshipBasis::kInteractiveTty);
  // Compares the whole projection: agent and repo come from the session row, and a prompt stored
  // without a verdict reads as unknown authorship with an unspecified basis.
  CapturedPrompt oldest{"p1", "s1", "2026-03-01T10:01:00.000Z", AgentKind::kOpencode, "acme", {},
                        "fix the build", protocol::Authorship::kUnknown, protocol::AuthorshipBasis::kUnspecified};
  EXPECT_EQ((*prompts)[2], oldest);
  auto limited = store().recent_prompts(1);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 1u);

  // A missing token and an unrecognised one both fall back to unspecified instead of failing.
  EXPECT_EQ(basis_from_token(std::nullopt), protocol::AuthorshipBasis::kUnspecified);
  EXPECT_EQ(basis_from_token("nonsense"), protocol::AuthorshipBasis::kUnspecified);
  EXPECT_EQ(basis_from_token("matched_opener"), protocol::AuthorshipBasis::kMatchedOpener);
}

TEST_F(Sessions, RecentPromptsAreTheNewestOfAFoldOverEveryRow) {
  put(session("a", "2026-03-01T10:00:00.000Z", AgentKind::kCodex));
  put(session("b", "2026-03-01T10:00:00.000Z", AgentKind::kOpencode));
  // Instants repeat (ties go to the larger id), ids run against time, and
  // other kinds sit between and after the prompts.
  struct Row {
    std::string id, session, kind, at;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    // Day and minute both repeat after 15 steps, so i = 0 and i = 30 share 2026-03-01T10:00. Their
    // ids are e97 and e67, both prompts, and e97 must be listed first. Ids run from e97 down to
    // e58, all with two digits, so text order and number order agree.
    const std::string at = "2026-03-0" + std::to_string(1 + (i * 7) % 5) + "T10:0" + std::to_string(i % 3) + ":00.000Z";
    // Every fourth row is a tool call, which leaves 30 prompts among the 40 rows.
    const std::string kind = i % 4 == 3 ? "tool_call" : "task_prompt";
    rows.push_back({"e" + std::to_string(97 - i), i % 2 == 0 ? "a" : "b", kind, at});
  }
  // The newest row of all is not a prompt, so it must not use up a place in the limit.
  rows.push_back({"zz", "a", "tool_call", "2026-03-09T00:00:00.000Z"});
  for (const auto& r : rows) raw_event(r.id, r.session, r.kind, r.at);

  std::vector<Row> prompts;
  for (const auto& r : rows) {
    if (r.kind == "task_prompt") prompts.push_back(r);
  }
  // The arguments are swapped inside the comparison, which sorts descending by instant and then by
  // id.
  std::sort(prompts.begin(), prompts.end(),
            [](const Row& x, const Row& y) { return std::tie(y.at, y.id) < std::tie(x.at, x.id); });
  // With 30 prompts stored, the limits cover a single row, a part, exactly all, and more than
  // there are. The last must return 30 rows and not fail.
  for (const std::size_t limit : {1u, 7u, 30u, 50u}) {
    auto got = store().recent_prompts(static_cast<std::int64_t>(limit));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<std::string> want, seen;
    for (std::size_t i = 0; i < std::min(limit, prompts.size()); ++i) {
      want.push_back(prompts[i].id + "/" + prompts[i].session + "/" + prompts[i].at);
    }
    for (const auto& p : *got) {
      seen.push_back(p.event_id + "/" + p.session_id + "/" + p.observed_at);
      EXPECT_EQ(p.agent, p.session_id == "a" ? AgentKind::kCodex : AgentKind::kOpencode);
    }
    EXPECT_EQ(seen, want) << "limit " << limit;
  }
}

TEST_F(Sessions, BehaviourBeforeTakesTheNewestOfOtherSessionsOldestFirst) {
  put(session("mine", "2026-03-01T10:00:00.000Z"));
  put(session("other", "2026-03-01T10:00:00.000Z"));
  append(event("o1", "other", AgentSessionEventKind::kToolCall, "2026-03-01T10:01:00.000Z"));
  append(event("o2", "other", AgentSessionEventKind::kUserDecision, "2026-03-01T10:02:00.000Z"));
  append(event("o3", "other", AgentSessionEventKind::kCommandResult, "2026-03-01T10:03:00.000Z"));
  append(event("o4", "other", AgentSessionEventKind::kTestResult, "2026-03-01T10:04:00.000Z"));
  append(event("o5", "other", AgentSessionEventKind::kToolCall, "2026-03-01T10:05:00.000Z"));
  append(event("o6", "other", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:06:00.000Z"));
  append(event("m1", "mine", AgentSessionEventKind::kToolCall, "2026-03-01T10:07:00.000Z"));

  // The newest event, m1, belongs to the session asked about, and o6 is a prompt, so neither
  // counts. The limit then takes o5, o4 and o3 from the new end, and the result is turned round to
  // run oldest first.
  auto got = store().behaviour_before("mine", 3);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"o3", "o4", "o5"}));
}

TEST_F(Sessions, EventListsMergeInTimeOrderAndFailWholeOnABadRow) {
  put(session("a", "2026-03-01T10:00:00.000Z"));
  put(session("b", "2026-03-01T10:00:00.000Z"));
  put(session("c", "2026-03-01T10:00:00.000Z"));
  append(event("b2", "b", AgentSessionEventKind::kStop, "2026-03-01T10:02:00.000Z"));
  append(event("a1", "a", AgentSessionEventKind::kPlan, "2026-03-01T10:01:00.000Z"));
  append(event("a3", "a", AgentSessionEventKind::kPlan, "2026-03-01T10:02:00.000Z"));
  append(event("c1", "c", AgentSessionEventKind::kPlan, "2026-03-01T10:00:00.000Z"));

  auto empty = store().list_events_for_sessions({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // The sessions are named b first, yet the result follows time. a3 and b2 share 10:02, so the id
  // decides and a3 comes first. c1 is the earliest event of all but its session was not asked for.
  auto merged = store().list_events_for_sessions({"b", "a"});
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"a1", "a3", "b2"}));
  // The one-at-a-time read hands over the same events in the same order.
  std::vector<AgentSessionEvent> streamed;
  ASSERT_TRUE(store().for_each_event_of_sessions({"b", "a"}, [&](AgentSessionEvent&& e) {
    streamed.push_back(std::move(e));
  }).has_value());
  EXPECT_EQ(streamed, *merged);

  // Only raw_json is damaged; the columns keep their values, so the row is still selected in its
  // usual place and fails when it is decoded.
  sql("UPDATE agent_session_events SET raw_json = '{\"id\":\"a3\"}' WHERE id = 'a3'");
  auto bad = store().list_events("a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().payload().starts_with("deserialize agent event: missing field")) << bad.error().payload();
  // Session b has no bad row, but a merged list is all or nothing, so it fails with a.
  EXPECT_FALSE(store().list_events_for_sessions({"a", "b"}).has_value());
  // It stops at the row that does not decode, with the same error.
  std::vector<std::string> before_bad;
  auto stopped = store().for_each_event_of_sessions({"a", "b"}, [&](AgentSessionEvent&& e) {
    before_bad.push_back(e.id);
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().payload().starts_with("deserialize agent event: missing field"))
      << stopped.error().payload();
  // The callback has already received a1 when a3 fails. A caller must expect events to have been
  // handed over before an error comes back, and has to undo its own work if it needs all or
  // nothing.
  EXPECT_EQ(before_bad, std::vector<std::string>{"a1"});
  EXPECT_TRUE(store().list_events("b").has_value());
}

TEST_F(Sessions, CorrelateWorktreeListsTheNewestSessionsOldestFirst) {
  // w2 and w3 start at the same instant, so the id has to settle their order; w1 is older and is
  // the one a limit of 2 drops.
  for (auto [id, started] : {std::pair{"w1", "2026-03-01T10:00:00.000Z"}, std::pair{"w3", "2026-03-03T10:00:00.000Z"},
                             std::pair{"w2", "2026-03-03T10:00:00.000Z"}}) {
    auto s = session(id, started);
    s.worktree_path = "/src/app";
    put(s);
  }
  append(event("e_w3", "w3", AgentSessionEventKind::kStop, "2026-03-03T11:00:00.000Z"));
  append(event("e_w2", "w2", AgentSessionEventKind::kStop, "2026-03-03T10:30:00.000Z"));
  append(event("e_w1", "w1", AgentSessionEventKind::kStop, "2026-03-01T10:30:00.000Z"));

  auto got = store().correlate_worktree("/src/app/", 2);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(ids(got->sessions), (std::vector<std::string>{"w2", "w3"}));
  // Events are taken for the chosen sessions only, so e_w1 disappears with w1. Here e_w2 at 10:30
  // comes before e_w3 at 11:00, although e_w3 was stored first.
  EXPECT_EQ(ids(got->events), (std::vector<std::string>{"e_w2", "e_w3"}));
}

TEST_F(Sessions, UpsertKeepsTheFirstStartInColumnAndJson) {
  auto first = session("s1", "2026-03-01T10:00:00.000Z");
  first.repo = "acme";
  put(first);
  auto second = session("s1", "2026-03-02T10:00:00.000Z");
  second.repo = "acme2";
  second.ended_at = "2026-03-02T11:00:00.000Z";
  put(second);

  auto got = store().get_session("s1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // get_session decodes raw_json, so this checks the JSON copy of the start; the query further
  // down checks the column. If an upsert kept the first start in only one of them, sorting and
  // decoding would disagree.
  EXPECT_EQ((*got)->started_at, "2026-03-01T10:00:00.000Z");
  // Fields other than the start follow the latest upsert.
  EXPECT_EQ((*got)->repo, "acme2");
  EXPECT_EQ((*got)->ended_at, "2026-03-02T11:00:00.000Z");
  EXPECT_EQ(texts("SELECT started_at FROM agent_sessions"), std::vector<std::string>{"2026-03-01T10:00:00.000Z"});

  // Re-sent without an end: open again.
  put(session("s1", "2026-03-03T10:00:00.000Z"));
  got = store().get_session("s1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_FALSE((*got)->ended_at.has_value());
  // The end must be cleared in the column as well as in the JSON that get_session decodes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE ended_at IS NULL"), 1);
}

TEST_F(Sessions, GetOfUnknownIdIsNoneAndUndecodableRowFails) {
  auto none = store().get_session("nope");
  // The outer value says whether the read worked and the inner one whether a row was found, so an
  // unknown id is a success holding nothing.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  put(session("s1", "2026-03-01T10:00:00.000Z"));
  sql("UPDATE agent_sessions SET raw_json = '{\"id\":\"s1\"}'");
  auto bad = store().get_session("s1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DaemonError::Kind::Database);
  EXPECT_TRUE(bad.error().payload().starts_with("deserialize agent session: missing field `agent`"))
      << bad.error().payload();
  // One row that does not decode fails the whole list; it is not skipped.
  auto list = store().list_recent_sessions(10);
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().payload().starts_with("deserialize agent session: ")) << list.error().payload();
}

TEST_F(Sessions, ListsOrderAndFilter) {
  put(session("a", "2026-03-01T10:00:00.000Z"));
  auto closed_old = session("b", "2026-03-01T09:00:00.000Z");
  closed_old.ended_at = "2026-03-01T09:30:00.000Z";
  put(closed_old);
  auto closed_late = session("c", "2026-03-01T08:00:00.000Z");
  closed_late.ended_at = "2026-03-05T00:00:00.000Z";
  put(closed_late);
  put(session("d", "2026-03-04T00:00:00.000Z"));
  put(session("e", "2026-03-04T00:00:00.000Z"));

  // d and e start at the same instant and the larger id comes first, so a limit of 3 gives e, d,
  // a.
  auto recent = store().list_recent_sessions(3);
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(ids(*recent), (std::vector<std::string>{"e", "d", "a"}));

  // "a" is still open though it started long before the instant; "b" ended before it.
  auto active = store().list_sessions_active_since("2026-03-03T00:00:00.000Z");
  ASSERT_TRUE(active.has_value());
  // Order is by start, newest first, not by end: c started at 08:00 on the first and comes last,
  // though it ended on the fifth and so counts as active on the third.
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"e", "d", "a", "c"}));
}

// Listed again and again, as the codify step does on every prompt: always
// what the full listing gives, also after a row is changed or damaged.
TEST_F(Sessions, RecentIdsFollowTheFullListing) {
  // One object serves all the calls below, so anything it remembers from an earlier listing is put
  // to the test by the later ones. Making a new one per call would leave nothing to check.
  RecentSessionIds recent;
  const auto same_as_full = [&](const std::string& step) {
    auto got = recent.list(pool(), 3);
    auto want = store().list_recent_sessions(3);
    ASSERT_TRUE(got.has_value() && want.has_value()) << step;
    EXPECT_EQ(*got, ids(*want)) << step;
  };
  put(session("a", "2026-03-01T10:00:00.000Z"));
  put(session("b", "2026-03-02T10:00:00.000Z"));
  same_as_full("first");
  same_as_full("unchanged");
  // Four sessions now stand against a limit of 3, so the expected ids become d, c, b and a drops
  // out, where the listing before held just b and a.
  put(session("c", "2026-03-03T10:00:00.000Z"));
  put(session("d", "2026-03-04T10:00:00.000Z"));
  same_as_full("newer sessions");
  // Same id and same start, so the list of ids does not change, but the stored row does. A
  // remembered result for c must not hide that.
  auto ended = session("c", "2026-03-03T10:00:00.000Z");
  ended.ended_at = "2026-03-05T00:00:00.000Z";
  put(ended);
  same_as_full("a row rewritten");

  // A row already decoded once and then damaged fails the listing again.
  sql("UPDATE agent_sessions SET raw_json = '{\"id\":\"c\"}' WHERE id = 'c'");
  auto bad = recent.list(pool(), 3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().payload().starts_with("deserialize agent session: missing field `agent`"))
      << bad.error().payload();
  // Writing the session again replaces the damaged JSON, and the same object must recover after
  // its failed call.
  put(ended);
  same_as_full("mended");
}

TEST_F(Sessions, WorktreeMatchIgnoresTrailingSlashes) {
  auto plain = session("plain", "2026-03-01T10:00:00.000Z");
  plain.worktree_path = "/src/app";
  auto doubled = session("doubled", "2026-03-02T10:00:00.000Z");
  doubled.worktree_path = "/src/app//";
  auto other = session("other", "2026-03-03T10:00:00.000Z");
  // Shares the prefix /src/app but is another directory, so a plain prefix match would wrongly
  // include it.
  other.worktree_path = "/src/app2";
  put(plain);
  put(doubled);
  put(other);
  // The newest session has no worktree at all and must not match.
  put(session("none", "2026-03-04T10:00:00.000Z"));

  auto found = store().list_sessions_for_worktree("/src/app/", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"doubled", "plain"}));
  // The limit counts matching sessions: other and none are newer, yet the one result is doubled.
  auto limited = store().list_sessions_for_worktree("/src/app", 1);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(ids(*limited), std::vector<std::string>{"doubled"});
}

TEST_F(Sessions, DeleteInTransactionCountsRowsAndIsRefusedWhileArtifactsRemain) {
  put(session("s1", "2026-03-01T10:00:00.000Z"));
  put(session("s2", "2026-03-01T10:00:00.000Z"));
  raw_event("e1", "s1", "task_prompt", "2026-03-01T10:01:00.000Z");
  raw_event("e2", "s1", "stop", "2026-03-01T10:02:00.000Z");
  raw_event("e3", "s2", "stop", "2026-03-01T10:02:00.000Z");

  auto removed = pool().with_transaction(
      [](Connection& tx) { return AgentSessionStore::delete_session_in_tx(tx, "s1"); });
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ(removed->events, 2);
  EXPECT_EQ(removed->sessions, 1);
  // Three events were stored and two went with s1, so the one left belongs to s2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events"), 1);

  auto again = pool().with_transaction(
      [](Connection& tx) { return AgentSessionStore::delete_session_in_tx(tx, "s1"); });
  // Deleting a session that is already gone is a success with zero counts, not an error.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->events, 0);
  EXPECT_EQ(again->sessions, 0);

  // This row refers to s2 and is not removed by the delete, so the foreign key stops the session
  // row from going.
  sql("INSERT INTO session_artifacts (id, session_id, retention_class, created_at, redaction_policy_version, "
      "content_digest, nonce, ciphertext) VALUES ('art_1', 's2', 'raw_short', 't', 'v1', 'd', x'00', x'00')");
  auto blocked = pool().with_transaction(
      [](Connection& tx) { return AgentSessionStore::delete_session_in_tx(tx, "s2"); });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().payload(), "delete agent session: FOREIGN KEY constraint failed");
  // Rolled back: the event of s2 is still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE session_id = 's2'"), 1);
}

// Health reads each session's newest rows through the order index; it must
// agree with a fold over every event (the join below), ties included: equal
// instants across sessions and agents, sessions without events, a session
// whose only rows are older than another's start, an instant with an offset.
TEST_F(Sessions, CaptureHealthAgreesWithAFoldOverEveryEvent) {
  // Entries 0 and 1 are equal, as are 2 and 4, which makes ties common. Entry 3 is 04:30 on the
  // second in UTC but reads as 23:30 on the first; it falls between the other two instants either
  // way, so text order and time order agree.
  constexpr const char* kAt[] = {"2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z", "2026-03-02T09:00:00.000Z",
                                 "2026-03-01T23:30:00-05:00", "2026-03-02T09:00:00.000Z"};
  for (int i = 0; i < 24; ++i) {
    // Starts in UTC; the offset instant is an event's.
    auto s = session("s" + std::to_string(i), kAt[(i * 3) % 5 == 3 ? 4 : (i * 3) % 5],
                     i % 3 == 0 ? AgentKind::kCodex : AgentKind::kClaudeCode);
    if (i % 4 == 1) s.repo = "repo" + std::to_string(i);
    put(s);
    // Sessions get from none to five events; s0, s6, s12 and s18 have none and must fall back to
    // their start.
    for (int j = 0; j < i % 6; ++j) {
      // Ids whose order crosses the sessions' order, so ties are decided by id.
      const std::string id = "e" + std::to_string((i * 37 + j * 11) % 97) + "_" + std::to_string(i * 10 + j);
      raw_event(id, s.id, (i + j) % 3 == 0 ? "task_prompt" : "tool_call", kAt[(i + j * 2) % 5]);
    }
  }
  // The left join keeps sessions without events, and COALESCE gives them their start as last
  // activity. The join repeats a session once per event, hence COUNT(DISTINCT). A row reads agent,
  // count and instant joined by bars, in agent order.
  const auto folded = texts(
      "SELECT s.agent || '|' || COUNT(DISTINCT s.id) || '|' || MAX(COALESCE(e.observed_at, s.started_at)) FROM "
      "agent_sessions s LEFT JOIN agent_session_events e ON e.session_id = s.id GROUP BY s.agent ORDER BY s.agent");
  const auto prompts = store().last_prompt_per_agent();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();

  const auto health = store().capture_health();
  ASSERT_TRUE(health.has_value()) << health.error().display();
  ASSERT_EQ(health->size(), folded.size());
  for (std::size_t i = 0; i < health->size(); ++i) {
    const auto& h = (*health)[i];
    EXPECT_EQ(std::string(dadid::json::to_wire(h.agent)) + "|" + std::to_string(h.session_count) + "|" +
                  h.last_event_at.value_or(""),
              folded[i]);
    // An agent without any prompt has no entry in that list, and its health must then carry no
    // prompt instant. Otherwise the prompt fields of both reads must agree, including a repo that
    // is unset.
    const auto p = std::find_if(prompts->begin(), prompts->end(), [&](const LastPrompt& l) { return l.agent == h.agent; });
    if (p == prompts->end()) {
      EXPECT_EQ(h.last_prompt_at, std::nullopt);
      continue;
    }
    EXPECT_EQ(h.last_prompt_at, p->observed_at);
    EXPECT_EQ(h.last_prompt_session_id, p->session_id);
    EXPECT_EQ(h.last_prompt_repo, p->repo);
    EXPECT_EQ(h.last_prompt_branch, p->branch);
  }
}

TEST_F(Sessions, CaptureHealthMergesTheLastPromptPerAgent) {
  auto c1 = session("c1", "2026-03-01T10:00:00.000Z");
  c1.repo = "acme";
  c1.branch = "main";
  put(c1);
  put(session("c2", "2026-03-02T10:00:00.000Z"));
  // A codex session with no events at all.
  put(session("x1", "2026-03-03T10:00:00.000Z", AgentKind::kCodex));
  raw_event("p1", "c1", "task_prompt", "2026-03-01T10:05:00.000Z");
  raw_event("p2", "c1", "task_prompt", "2026-03-01T10:06:00.000Z");
  raw_event("t1", "c2", "tool_call", "2026-03-02T10:07:00.000Z");

  auto prompts = store().last_prompt_per_agent();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  ASSERT_EQ(prompts->size(), 1u);
  EXPECT_EQ((*prompts)[0], (LastPrompt{AgentKind::kClaudeCode, "2026-03-01T10:06:00.000Z", "c1", "acme", "main"}));

  auto health = store().capture_health();
  ASSERT_TRUE(health.has_value()) << health.error().display();
  ASSERT_EQ(health->size(), 2u);
  // The two halves come from different sessions: the last event is the tool call of c2 at 10:07 on
  // the second, while the last prompt is p2 in c1, a day earlier. The repo and branch go with the
  // prompt.
  AgentCaptureHealth claude{AgentKind::kClaudeCode, 2, "2026-03-02T10:07:00.000Z", "2026-03-01T10:06:00.000Z",
                            "c1", "acme", "main"};
  EXPECT_EQ((*health)[0], claude);
  // With no events, the session's own start stands in as the last event, and the four prompt
  // fields stay empty.
  AgentCaptureHealth codex{AgentKind::kCodex, 1, "2026-03-03T10:00:00.000Z", {}, {}, {}, {}};
  EXPECT_EQ((*health)[1], codex);

  // Changes the column and not the JSON, so the failure shows that health takes the agent from the
  // column. One unknown token fails the whole report, even though the other agent's rows are good.
  sql("UPDATE agent_sessions SET agent = 'cursor' WHERE id = 'x1'");
  auto bad = store().capture_health();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(),
            "unknown agent token \"cursor\": unknown variant `cursor`, expected one of `claude_code`, `codex`, "
            "`opencode`, `hermes` at line 1 column 8");
}

TEST_F(Sessions, RepositoryRefsOnlyForLinkedSessions) {
  put(session("s2", "2026-03-01T10:00:00.000Z"));
  put(session("s1", "2026-03-01T10:00:00.000Z"));
  put(session("s3", "2026-03-01T10:00:00.000Z"));
  sql("INSERT INTO repositories (repository_id, repository_key, display_label) VALUES ('rrid_1', 'k', 'app')");
  sql("UPDATE agent_sessions SET repository_id = 'rrid_1' WHERE id IN ('s1', 's2')");

  auto empty = store().repository_refs_for_sessions({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto refs = store().repository_refs_for_sessions({"s3", "s2", "s1", "missing"});
  ASSERT_TRUE(refs.has_value()) << refs.error().display();
  // s3 exists but has no repository and missing does not exist; both are simply absent from the
  // result, so a caller must look an id up before using it.
  ASSERT_EQ(refs->size(), 2u);
  // The result is ordered by session id, not by the order of the request or of insertion.
  EXPECT_EQ(refs->begin()->first, "s1");
  EXPECT_EQ(refs->at("s2"), (SessionRepositoryRef{"rrid_1", "app"}));
}

}  // namespace
}  // namespace dadid::daemon::store
