#include "daemon/dogfood/next_action_cache.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dadid::daemon::dogfood
