// The consent store and the history reader on a real ledger file, with rows
// written through the stores that own them and odd rows written raw.

#include <gtest/gtest.h>

#include "dadid_json/codec.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/reveal/consent.hpp"
#include "daemon/store/decision_store.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::reveal {
namespace {

using history::ActionRow;
using history::DecisionRow;
using history::PromptRow;
using protocol::AgentSessionEventKind;

// Gives each test its own ledger file. session, event and decision write through the stores; sql
// is for rows and schema changes those helpers do not make. An ASSERT in a helper returns only
// from that helper, so a failed write marks the test as failed without ending its body.
class RevealLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = repository::open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }
  void sql(const std::string& text) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    store::testutil::exec(**c, text);
  }
  void session(const std::string& id, std::optional<std::string> repo) {
    protocol::AgentSession s;
    s.id = id;
    s.repo = std::move(repo);
    s.started_at = "2026-03-01T09:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions().upsert_session(s).has_value());
  }
  void event(const std::string& id, const std::string& session_id, AgentSessionEventKind kind,
             const std::string& at, std::optional<std::string> summary = std::nullopt,
             std::vector<std::string> files = {}) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session_id;
    e.kind = kind;
    e.observed_at = at;
    e.summary = std::move(summary);
    e.files_touched = std::move(files);
    auto r = sessions().import_event(e);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  void decision(const std::string& id, const std::string& claim, std::optional<std::string> reasoning,
                const std::string& at) {
    protocol::Decision d;
    d.id = id;
    d.claim = claim;
    d.reasoning = std::move(reasoning);
    d.created_at = at;
    auto r = store::DecisionStore(*pool_).insert_if_absent(d);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(*pool_); }
  ConsentStore consent() const { return ConsentStore(*pool_); }
  history::HistoryReader reader() const { return history::HistoryReader(*pool_); }

  testing::TempDir dir_;
  std::optional<store::LedgerPool> pool_;
};

TEST_F(RevealLedger, ConsentGrantAndRead) {
  // Two layers: the outer one tells a failed read from a good one, the inner one is empty while no
  // consent is recorded.
  auto none = consent().read();
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  // Without consent no history is read: a missing history table cannot fail it.
  sql("ALTER TABLE agent_session_events RENAME TO away");
  // The events table is away, so a read of it would come back as an error; an empty result shows
  // the consent check comes first.
  auto gated = analyze_with_consent(consent(), reader());
  ASSERT_TRUE(gated.has_value()) << gated.error().display();
  EXPECT_FALSE(gated->has_value());
  sql("ALTER TABLE away RENAME TO agent_session_events");

  auto first = consent().grant("2026-03-01T10:00:00.000Z");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const store::ConsentRecord expected{"2026-03-01T10:00:00.000Z", 1,
                                      {"~/.claude/projects", "~/.codex/sessions", "~/.opencode/storage"}};
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(consent().read().value(), expected);
  EXPECT_EQ(json::write(expected),
            R"({"grantedAt":"2026-03-01T10:00:00.000Z","disclosureVersion":1,)"
            R"("sources":["~/.claude/projects","~/.codex/sessions","~/.opencode/storage"]})");
  {
    // Looks past the store at the column itself, where the list is kept as JSON text. The block
    // drops this connection handle before the next grant.
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(store::testutil::query_texts(**c, "SELECT sources FROM reveal_consent"),
              std::vector<std::string>{R"(["~/.claude/projects","~/.codex/sessions","~/.opencode/storage"])"});
  }

  // A second grant replaces the first: one row, the later time.
  ASSERT_TRUE(consent().grant("2026-03-02T08:30:00.125Z").has_value());
  auto second = consent().read();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->granted_at, "2026-03-02T08:30:00.125Z");
  {
    auto c = pool_->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(store::testutil::query_int(**c, "SELECT COUNT(*) FROM reveal_consent"), 1);
  }

  // Sources that are no array of texts read as an empty list, the rest intact.
  for (const char* sources : {"'not json'", "'{\"a\":1}'", "'[\"x\",1]'", "'[]'"}) {
    // One wrong element empties the whole list: ["x",1] reads as no sources, not as "x". That is
    // stricter than the event files further down, where only the wrong elements go.
    sql(std::string("UPDATE reveal_consent SET sources = ") + sources);
    auto odd = consent().read();
    ASSERT_TRUE(odd.has_value() && odd->has_value()) << sources;
    EXPECT_EQ(**odd, (store::ConsentRecord{"2026-03-02T08:30:00.125Z", 1, {}})) << sources;
  }

  // With the table gone both calls must fail with the step they were at, then SQLite's own
  // message. A missing table is an error and must not be taken for missing consent.
  sql("DROP TABLE reveal_consent");
  auto broken = consent().read();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), DaemonError::Kind::Database);
  EXPECT_EQ(broken.error().payload(), "read reveal consent: no such table: reveal_consent");
  auto refused = consent().grant("2026-03-03T00:00:00.000Z");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload(), "record reveal consent: no such table: reveal_consent");
}

TEST_F(RevealLedger, HistoryThroughTheStores) {
  session("s1", "app");
  session("s2", std::nullopt);
  event("e1", "s1", AgentSessionEventKind::kTaskPrompt, "2026-03-01T10:00:00.000Z", "  use tabs  ");
  event("e2", "s1", AgentSessionEventKind::kToolCall, "2026-03-01T10:00:01.000Z", "Edit", {"src/a.rs", "b.rs"});
  event("e3", "s2", AgentSessionEventKind::kTaskPrompt, "2026-03-01T09:59:00.000Z", "earlier");
  // e0 shares its session and time with e3 and is written after it, so the id is what puts it
  // first in the actions.
  event("e0", "s2", AgentSessionEventKind::kTestResult, "2026-03-01T09:59:00.000Z");
  event("e4", "s2", AgentSessionEventKind::kTaskPrompt, "2026-03-01T11:00:00.000Z");
  // d1 has reasoning with spaces around it, d2 has none and d3 has only spaces; d2 and d3 share a
  // time, so their order falls to the id.
  decision("d1", "  Use tabs ", " The linter  ", "2026-03-01T00:00:00.000Z");
  decision("d2", "No reasoning", std::nullopt, "2026-03-02T00:00:00.000Z");
  decision("d3", "Blank reasoning", "   ", "2026-03-02T00:00:00.000Z");
  // The rows go in out of order, so the expected 50, -3, 70 comes from ordering by session and
  // then seq, not from insertion.
  sql("INSERT INTO turn_scores (session_id, seq, score, scored_at) VALUES ('s2', 1, 70, 't'), ('s1', 2, -3, 't'), "
      "('s1', 1, 50, 't')");

  auto prompts = reader().prompts();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  // Oldest first across sessions, so s2 stands on both sides of s1. Text is trimmed, and a session
  // without a repository or an event without a summary gives an empty string.
  EXPECT_EQ(*prompts, (std::vector<PromptRow>{{"s2", "", "2026-03-01T09:59:00.000Z", "earlier"},
                                              {"s1", "app", "2026-03-01T10:00:00.000Z", "use tabs"},
                                              {"s2", "", "2026-03-01T11:00:00.000Z", ""}}));
  auto actions = reader().actions();
  ASSERT_TRUE(actions.has_value()) << actions.error().display();
  // Grouped by session, then by time, then by id, so the 09:59 events of s2 come after the 10:00
  // ones of s1. Prompts count as actions too.
  EXPECT_EQ(*actions, (std::vector<ActionRow>{{"s1", "task_prompt", "2026-03-01T10:00:00.000Z", {}},
                                              {"s1", "tool_call", "2026-03-01T10:00:01.000Z", {"src/a.rs", "b.rs"}},
                                              {"s2", "test_result", "2026-03-01T09:59:00.000Z", {}},
                                              {"s2", "task_prompt", "2026-03-01T09:59:00.000Z", {}},
                                              {"s2", "task_prompt", "2026-03-01T11:00:00.000Z", {}}}));
  auto decisions = reader().decisions();
  ASSERT_TRUE(decisions.has_value()) << decisions.error().display();
  // Newest first, with equal times in id order. Claim and reasoning are trimmed, and reasoning
  // left blank by that becomes nullopt, the same as none at all.
  EXPECT_EQ(*decisions, (std::vector<DecisionRow>{{"d2", "No reasoning", std::nullopt, "2026-03-02T00:00:00.000Z"},
                                                  {"d3", "Blank reasoning", std::nullopt, "2026-03-02T00:00:00.000Z"},
                                                  {"d1", "Use tabs", "The linter", "2026-03-01T00:00:00.000Z"}}));
  EXPECT_EQ(reader().turn_scores().value(), (std::vector<std::int64_t>{50, -3, 70}));

  // With consent the same reads feed the analysis.
  ASSERT_TRUE(consent().grant("2026-03-03T00:00:00.000Z").has_value());
  auto analysis = analyze_with_consent(consent(), reader());
  ASSERT_TRUE(analysis.has_value() && analysis->has_value());
  EXPECT_EQ((*analysis)->corpus, (analysis::Corpus{2, 3, 2}));
  // Three scores and their sum: 50 - 3 + 70 = 117, so a negative score lowers the total.
  EXPECT_EQ((*analysis)->helm, (analysis::Helm{3, 117}));
  // Three decisions were written, but d1 is the only one with reasoning.
  EXPECT_EQ((*analysis)->decisions.size(), 1u);
}

TEST_F(RevealLedger, OddRowsReadAsEmpty) {
  session("s1", "app");
  // Rows a store would never write: wrong column types, JSON that does not
  // parse or has members of other types, and events without a session row.
  sql("PRAGMA foreign_keys = OFF;"
      "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES "
      "('p1', 's1', 'task_prompt', 'a', '{\"summary\":'),"
      "('p2', X'7331', 'task_prompt', 'b', '{\"summary\":7}'),"
      "('p3', 'ghost', 'task_prompt', 'c', '[\"array\"]'),"
      "('p4', 's1', 'task_prompt', 'd', X'7B7D'),"
      "('p5', 's1', 'task_prompt', 'e', '{\"summary\":\" kept \",\"filesTouched\":[\"x.rs\",3,null,\"y.rs\"]}'),"
      "('a1', 's1', 'tool_call', X'3132', '{\"filesTouched\":\"x.rs\"}'),"
      "('a2', 's1', 'tool_call', 'f', '{\"filesTouched\":[\"x.rs\"],\"filesTouched\":[\"y.rs\"]}');"
      "PRAGMA foreign_keys = ON;");
  // Each member is read on its own: in d2 the numeric claim reads as empty while the reasoning
  // beside it is kept.
  sql("INSERT INTO decisions (id, status, kind, scope, created_at, raw_json) VALUES "
      "('d1', 'merged', 'other', 'personal', 'z', 'nope'),"
      "('d2', 'merged', 'other', 'personal', X'61', '{\"claim\":5,\"reasoning\":\"why\"}'),"
      "('d3', 'merged', 'other', 'personal', 'y', '{\"claim\":\"c\",\"reasoning\":[1]}')");
  // A score that is not an integer reads as 0 and keeps its place: 2.5 is not cut to 2, and the
  // list still has three entries.
  sql("INSERT INTO turn_scores (session_id, seq, score, scored_at) VALUES ('s1', 1, 'high', 't'), ('s1', 2, 2.5, 't'), "
      "('s1', 3, 9, 't')");

  auto prompts = reader().prompts();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  // No prompt is dropped for being odd. A blob session id and an id without a session row both end
  // with no repository, but the ghost id itself is kept while the blob reads as empty. JSON stored
  // as a blob gives no text, even in a session that exists.
  EXPECT_EQ(*prompts, (std::vector<PromptRow>{{"s1", "app", "a", ""},
                                              {"", "", "b", ""},
                                              {"ghost", "", "c", ""},
                                              {"s1", "app", "d", ""},
                                              {"s1", "app", "e", "kept"}}));
  auto actions = reader().actions();
  ASSERT_TRUE(actions.has_value()) << actions.error().display();
  std::map<std::string, std::vector<std::string>> files;
  // The file lists are keyed by observed_at; that works since the seven events here read back with
  // seven different times.
  for (const auto& a : *actions) files[a.observed_at] = a.files;
  EXPECT_EQ(files["e"], (std::vector<std::string>{"x.rs", "y.rs"}));
  EXPECT_EQ(files[""], std::vector<std::string>{});  // a blob time reads empty
  EXPECT_EQ(files["f"], std::vector<std::string>{});  // a repeated member refuses the JSON
  auto decisions = reader().decisions();
  ASSERT_TRUE(decisions.has_value()) << decisions.error().display();
  // A blob sorts after every text, so the blob time comes first.
  EXPECT_EQ(*decisions, (std::vector<DecisionRow>{{"d2", "", "why", ""},
                                                  {"d1", "", std::nullopt, "z"},
                                                  {"d3", "c", std::nullopt, "y"}}));
  EXPECT_EQ(reader().turn_scores().value(), (std::vector<std::int64_t>{0, 0, 9}));
}

TEST_F(RevealLedger, PromptCapKeepsTheOldest) {
  session("s1", "app");
  // The recursion yields 0 to 20000, which is 20,001 prompts, one more than the cap. Times are
  // padded to five digits because they sort as text: without padding 10000 would come before 9.
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) "
      "SELECT printf('p%05d', i), 's1', 'task_prompt', printf('2026-03-01T%05d', i), "
      "printf('{\"summary\":\"prompt %d\"}', i) FROM n");
  auto prompts = reader().prompts();
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  ASSERT_EQ(prompts->size(), 20'000u);
  EXPECT_EQ(prompts->front().text, "prompt 0");
  // The newest row, prompt 20000, is the one left out.
  EXPECT_EQ(prompts->back().text, "prompt 19999");
}

TEST_F(RevealLedger, ReadFailuresNameTheirStep) {
  sql("DROP TABLE turn_scores");
  auto scores = reader().turn_scores();
  ASSERT_FALSE(scores.has_value());
  EXPECT_EQ(scores.error().payload(), "reveal turn scores: no such table: turn_scores");
  sql("ALTER TABLE decisions RENAME TO gone");
  EXPECT_EQ(reader().decisions().error().payload(), "reveal decisions: no such table: decisions");
  sql("ALTER TABLE agent_sessions RENAME TO gone_sessions");
  // The events table is still there at this point, so the prompts read needs the session table as
  // well.
  EXPECT_EQ(reader().prompts().error().payload(), "reveal prompts: no such table: agent_sessions");
  sql("ALTER TABLE agent_session_events RENAME TO gone_events");
  EXPECT_EQ(reader().actions().error().payload(), "reveal actions: no such table: agent_session_events");
  // Consent has to be on record, or the analysis would return empty without touching the missing
  // tables.
  ASSERT_TRUE(consent().grant("2026-03-03T00:00:00.000Z").has_value());
  // All four history tables are gone, and the error names the prompts: that failure is the one
  // reported. Only the start is compared, so the check does not depend on which missing table
  // SQLite names.
  EXPECT_TRUE(analyze_with_consent(consent(), reader()).error().payload().starts_with("reveal prompts: no such table: "));
}

}  // namespace
}  // namespace dadid::daemon::reveal
