// The prompt queries read agent_session_events through the partial prompt
// index. SQLite uses a partial index only when the query names its condition
// literally, so a prompt query that binds its kind instead silently scans
// every event. Each query runs on a one-connection pool; the statements it
// left in that connection's cache are then explained. The newest sessions,
// listed on every prompt, are read in the order of their index too, and so
// are the newest prompts, through a prompt index in their order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "daemon/store/authorship_store.hpp"
#include "daemon/store/prompt_backfill_store.hpp"
#include "daemon/store/prompt_provenance_store.hpp"
#include "daemon/store/session_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

constexpr std::string_view kPromptIndex = "idx_agent_session_events_prompt_authorship";
constexpr std::string_view kRecentPromptIndex = "idx_agent_session_events_prompt_recent";

class PromptIndex : public testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
        "('a', 'codex', 't', 'v1', '{}'), ('b', 'claude_code', 't', 'v1', '{}')");
    const char* events[][5] = {
        {"e1", "a", "task_prompt", "2026-01-05T00:00:00.000Z", "'human'"},
        {"e2", "b", "task_prompt", "2026-02-07T00:00:00.000Z", "NULL"},
        {"e3", "a", "tool_call", "2026-01-09T00:00:00.000Z", "'agent'"},
        {"e4", "b", "tool_call", "2026-02-09T00:00:00.000Z", "NULL"},
        {"e5", "b", "command_result", "2026-02-10T00:00:00.000Z", "NULL"},
    };
    insert_event_rows(events);
  }

  // Runs `query` on a fresh pool of one connection and returns, for every
  // statement on `table` it prepared, its query plan lines.
  std::vector<std::vector<std::string>> plans_of(const std::function<void(const LedgerPool&)>& query,
                                                 const std::string& table = "agent_session_events") {
    auto pool = LedgerPool::create(path(), PoolOptions{.max_connections = 1});
    query(pool);
    auto conn = pool.acquire();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    // Split so this statement does not find itself.
    const auto cached = testutil::query_texts(**conn, "SELECT sql FROM sqlite_stmt WHERE instr(sql, '" +
                                                          table.substr(0, 3) + "' || '" + table.substr(3) +
                                                          "') > 0 ORDER BY sql");
    std::vector<std::vector<std::string>> out;
    for (const auto& text : cached) {
      auto st = (*conn)->prepare("EXPLAIN QUERY PLAN " + text, "test plan");
      EXPECT_TRUE(st.has_value()) << text;
      if (!st) continue;
      std::vector<std::string> lines;
      for (;;) {
        auto row = st->step();
        EXPECT_TRUE(row.has_value()) << text;
        if (!row || !*row) break;
        lines.push_back(st->column_text(3));
      }
      out.push_back(std::move(lines));
    }
    return out;
  }
};

TEST_F(PromptIndex, EveryPromptQueryReadsThePartialIndex) {
  struct Case {
    const char* name;
    std::function<void(const LedgerPool&)> query;
    // What the plan must say about the prompt index (a covering read for the
    // counts, which need nothing else of the row).
    std::string use;
  };
  const std::string covering = fmt::format("USING COVERING INDEX {}", kPromptIndex);
  const std::string indexed = fmt::format("USING INDEX {}", kPromptIndex);
  const Case cases[] = {
      {"provenance by host",
       [](const LedgerPool& p) { ASSERT_TRUE(PromptProvenanceStore(p).by_host(kTaskPromptKind).has_value()); },
       covering},
      {"authorship trend",
       [](const LedgerPool& p) { ASSERT_TRUE(AuthorshipStore(p).trend(kTaskPromptKind, 12).has_value()); },
       covering},
      {"unclassified, first page",
       [](const LedgerPool& p) {
         ASSERT_TRUE(prompt_backfill::list_unclassified(p, kTaskPromptKind, std::nullopt, 10).has_value());
       },
       fmt::format("USING INDEX {} (authorship=?)", kPromptIndex)},
      {"unclassified, later page",
       [](const LedgerPool& p) {
         ASSERT_TRUE(prompt_backfill::list_unclassified(p, kTaskPromptKind, "e0", 10).has_value());
       },
       fmt::format("USING INDEX {} (authorship=?)", kPromptIndex)},
      {"recent prompts", [](const LedgerPool& p) { ASSERT_TRUE(AgentSessionStore(p).recent_prompts(5).has_value()); },
       fmt::format("SCAN e USING INDEX {}", kRecentPromptIndex)},
      {"last prompt per agent",
       [](const LedgerPool& p) { ASSERT_TRUE(AgentSessionStore(p).last_prompt_per_agent().has_value()); }, indexed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plans = plans_of(c.query);
    ASSERT_EQ(plans.size(), 1u);
    const auto& lines = plans.front();
    const bool uses = std::any_of(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.find(c.use) != std::string::npos; });
    EXPECT_TRUE(uses) << ::testing::PrintToString(lines);
  }
  // The newest prompts stop after the rows they answer with: no sort of
  // every prompt first.
  const auto recent = plans_of([](const LedgerPool& p) { ASSERT_TRUE(AgentSessionStore(p).recent_prompts(5)); });
  ASSERT_EQ(recent.size(), 1u);
  for (const auto& line : recent.front()) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
}

TEST_F(PromptIndex, NewestSessionsAreReadInTheOrderOfTheirIndex) {
  sql("DELETE FROM agent_session_events");
  sql("DELETE FROM agent_sessions");
  for (const char* id : {"a", "b", "c"}) {
    protocol::AgentSession s;
    s.id = id;
    s.started_at = std::string("2026-03-0") + (id[0] == 'b' ? "1" : "2") + "T10:00:00.000Z";
    s.redaction_policy_version = "v1";
    ASSERT_TRUE(AgentSessionStore(pool()).upsert_session(s).has_value());
  }
  const std::function<void(const LedgerPool&)> listings[] = {
      [](const LedgerPool& p) {
        const auto listed = AgentSessionStore(p).list_recent_sessions(2);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        ASSERT_EQ(listed->size(), 2u);
        EXPECT_EQ((*listed)[0].id, "c");
        EXPECT_EQ((*listed)[1].id, "a");
      },
      [](const LedgerPool& p) {
        RecentSessionIds recent;
        const auto listed = recent.list(p, 2);
        ASSERT_TRUE(listed.has_value()) << listed.error().display();
        EXPECT_EQ(*listed, (std::vector<std::string>{"c", "a"}));
      },
  };
  for (const auto& list : listings) {
    const auto plans = plans_of(list, "agent_sessions");
    ASSERT_EQ(plans.size(), 1u);
    const auto& lines = plans.front();
    const auto says = [&](std::string_view what) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; });
    };
    EXPECT_TRUE(says("idx_agent_sessions_started")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(says("TEMP B-TREE")) << ::testing::PrintToString(lines);
  }
}

TEST_F(PromptIndex, OtherKindsAreStillAnsweredFromTheWholeTable) {
  auto hosts = PromptProvenanceStore(pool()).by_host("tool_call");
  ASSERT_TRUE(hosts.has_value()) << hosts.error().display();
  EXPECT_EQ(*hosts, (std::vector<HostPromptProvenance>{
                        {protocol::AgentKind::kClaudeCode, {.unknown = 1}, "2026-02-09T00:00:00.000Z"},
                        {protocol::AgentKind::kCodex, {.agent = 1}, "2026-01-09T00:00:00.000Z"},
                    }));

  auto trend = AuthorshipStore(pool()).trend("tool_call", 12);
  ASSERT_TRUE(trend.has_value()) << trend.error().display();
  EXPECT_EQ(*trend, (std::vector<AuthorshipPeriod>{{"2026-01", {.agent = 1}}, {"2026-02", {.unknown = 1}}}));

  // Paging by id keeps the bound kind apart from the bound id and limit.
  auto first = prompt_backfill::list_unclassified(pool(), "tool_call", std::nullopt, 10);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().id, "e4");
  auto after = prompt_backfill::list_unclassified(pool(), "command_result", "e4", 1);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->front().id, "e5");
  auto none = prompt_backfill::list_unclassified(pool(), "command_result", "e5", 1);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());

  auto prompts = prompt_backfill::list_unclassified(pool(), kTaskPromptKind, "e1", 10);
  ASSERT_TRUE(prompts.has_value()) << prompts.error().display();
  ASSERT_EQ(prompts->size(), 1u);
  EXPECT_EQ(prompts->front().id, "e2");
}

}  // namespace
}  // namespace dadid::daemon::store
