#include "daemon/dogfood/next_action_cache.hpp"
#include "daemon/dogfood/next_action.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "dadid_json/codec.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::dogfood {
namespace {

class NextActionCacheTest : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    store::testutil::LedgerTest::SetUp();
    protocol::AgentSession s;
    s.id = "s-a";
    s.worktree_path = "/w/app";
    s.started_at = "2026-03-01T10:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(sessions().upsert_session(s).has_value());
  }
  store::AgentSessionStore sessions() const { return store::AgentSessionStore(pool()); }
  // The event ids the answer shows for the one project.
  std::vector<std::string> refs(NextActionCache& cache) {
    auto r = cache.recent();
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r || r->statuses.empty()) return {"no answer"};
    return r->statuses.front().event_refs;
  }
};

// Kept while nothing is written; any commit, by the daemon's own stores or
// by a connection of another program (here a delete), is seen by the next
// caller.
TEST_F(NextActionCacheTest, KeptBetweenWritesAndReadAfreshAfterAny) {
  NextActionCache cache(pool(), store::LedgerVersion(pool()));
  const std::vector<std::string> none;
  const std::vector<std::string> one{"e-1"};
  EXPECT_EQ(refs(cache), none);
  EXPECT_EQ(refs(cache), none);
  EXPECT_EQ(cache.reads(), 1u);

  protocol::AgentSessionEvent e;
  e.id = "e-1";
  e.session_id = "s-a";
  e.kind = protocol::AgentSessionEventKind::kToolCall;
  e.observed_at = "2026-03-01T10:00:05.000Z";
  e.summary = "Ran the build";
  ASSERT_TRUE(sessions().import_event(e).has_value());
  EXPECT_EQ(refs(cache), one);
  EXPECT_EQ(cache.reads(), 2u);

  auto other = pool().open_dedicated();
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->exec_script("DELETE FROM agent_session_events", "delete").has_value());
  EXPECT_EQ(refs(cache), none);
  EXPECT_EQ(refs(cache), none);
  EXPECT_EQ(cache.reads(), 3u);
}

// A crowd asking at one version gets one read between them, and the answer
// the service gives alone.
TEST_F(NextActionCacheTest, ACrowdAtOneVersionSharesOneRead) {
  NextActionCache cache(pool(), store::LedgerVersion(pool()));
  const auto alone = service::next_action_response(sessions(), std::nullopt);
  ASSERT_TRUE(alone.has_value());
  std::vector<std::string> answers(16);
  std::vector<std::thread> crowd;
  for (auto& a : answers) {
    crowd.emplace_back([&cache, &a] {
      auto r = cache.recent();
      a = r ? json::write(*r) : r.error().display();
    });
  }
  for (auto& t : crowd) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, json::write(*alone));
  EXPECT_EQ(cache.reads(), 1u);
}

// Each session's tally is kept while its events stay as they were: after
// every kind of change (an append, an insert in the middle, an update and a
// delete, by the stores or by another connection, and a write elsewhere)
// the kept answer is the answer read whole, without any kept tally.
TEST_F(NextActionCacheTest, SessionTalliesKeepTheWholeAnswer) {
  protocol::AgentSession b;
  b.id = "s-b";
  b.agent = protocol::AgentKind::kCodex;
  b.worktree_path = "/w/app/";  // the same project as s-a
  b.started_at = "2026-03-01T11:00:00.000Z";
  b.redaction_policy_version = "v1";
  ASSERT_TRUE(sessions().upsert_session(b).has_value());
  protocol::AgentSession c = b;
  c.id = "s-c";
  c.worktree_path = "/w/lib";
  c.started_at = "2026-03-01T12:00:00.000Z";
  ASSERT_TRUE(sessions().upsert_session(c).has_value());
  const auto event = [&](const std::string& id, const std::string& session, const std::string& at,
                         const std::string& summary) {
    protocol::AgentSessionEvent e;
    e.id = id;
    e.session_id = session;
    e.kind = protocol::AgentSessionEventKind::kToolCall;
    e.observed_at = at;
    e.summary = summary;
    ASSERT_TRUE(sessions().import_event(e).has_value()) << id;
  };
  event("e-1", "s-a", "2026-03-01T10:00:01.000Z", "Drafted the parser's design document");
  event("e-2", "s-b", "2026-03-01T11:00:01.000Z", "Finished the design review: found two issues");
  event("e-3", "s-c", "2026-03-01T12:00:01.000Z", "Drafted the design document");
  for (int i = 0; i < 60; ++i) {
    event(fmt::format("f-{:02}", i), "s-a", fmt::format("2026-03-01T10:01:{:02}.000Z", i), "Ran the build");
  }

  NextActionCache cache(pool(), store::LedgerVersion(pool()));
  const auto same_as_whole = [&](const char* step) {
    SCOPED_TRACE(step);
    const auto whole = service::next_action_response(sessions(), std::nullopt);
    const auto kept = cache.recent();
    ASSERT_TRUE(whole.has_value() && kept.has_value());
    EXPECT_EQ(json::write(*kept), json::write(*whole));
  };
  auto other = pool().open_dedicated();
  ASSERT_TRUE(other.has_value());
  const auto raw = [&](const std::string& sql) {
    ASSERT_TRUE((*other)->exec_script(sql, "raw").has_value()) << sql;
  };

  same_as_whole("first read");
  raw("CREATE TABLE elsewhere (n INTEGER); INSERT INTO elsewhere VALUES (1)");
  same_as_whole("a write elsewhere");
  event("e-4", "s-b", "2026-03-01T11:00:02.000Z", "Incorporated the findings");
  same_as_whole("an append");
  event("e-0", "s-a", "2026-03-01T10:00:00.500Z", "Ran a junior developer review: no issues found");
  same_as_whole("an insert before the others");
  raw("UPDATE agent_session_events SET raw_json = json_set(raw_json, '$.summary', 'Read a file') WHERE id = 'e-3'");
  same_as_whole("an update");
  raw("DELETE FROM agent_session_events WHERE id IN ('e-2', 'f-59')");
  same_as_whole("a delete");
  raw("DELETE FROM agent_session_events WHERE id = 'e-4'");
  event("e-5", "s-b", "2026-03-01T11:00:03.000Z", "Drafted the design document again");
  same_as_whole("a delete and an insert that leave the count as it was");
  raw("UPDATE agent_sessions SET agent = 'claude_code', raw_json = json_set(raw_json, '$.agent', 'claude_code') "
      "WHERE id = 's-b'");
  same_as_whole("the session's agent changed");
}

// The one function every front end calls: without a path it answers from
// the kept answer, with one it reads that worktree's sessions alone.
TEST_F(NextActionCacheTest, TheNextActionKeepsOnlyTheNewestSessionsAnswer) {
  const NextActionDeps deps{pool(), std::make_shared<NextActionCache>(pool(), store::LedgerVersion(pool()))};
  const net::server::Request req;
  for (int i = 0; i < 2; ++i) {
    const auto newest = next_action(deps, req, {});
    ASSERT_TRUE(newest.has_value()) << newest.error().display();
    EXPECT_EQ(newest->statuses.size(), 1u);
  }
  EXPECT_EQ(deps.recent->reads(), 1u);

  const auto app = next_action(deps, req, {.worktree_path = "/w/app/"});
  ASSERT_TRUE(app.has_value()) << app.error().display();
  EXPECT_EQ(json::write(*app), json::write(*next_action(deps, req, {})));
  const auto other = next_action(deps, req, {.worktree_path = "/w/other"});
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(other->empty_reason, service::DogfoodEmptyReason::kNoMatchingScope);
  EXPECT_EQ(deps.recent->reads(), 1u);
}

}  // namespace
}  // namespace dadid::daemon::dogfood
