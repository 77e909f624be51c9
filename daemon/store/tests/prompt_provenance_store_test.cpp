#include <gtest/gtest.h>

#include "daemon/store/prompt_provenance_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::AgentKind;

TEST(FoldHosts, OneEntryPerAgentWithItsLatestPrompt) {
  const std::vector<HostPromptRow> rows = {
      {"claude_code", std::nullopt, 2, "2026-01-03T00:00:00.000Z"},
      {"claude_code", "human", 5, "2026-01-02T00:00:00.000Z"},
      {"codex", std::nullopt, 1, std::nullopt},
      {"codex", "human", 4, "2026-01-09T00:00:00.000Z"},
      {"codex", "loop", -3, "2026-01-01T00:00:00.000Z"},
  };
  auto hosts = fold_hosts(rows);
  ASSERT_TRUE(hosts.has_value()) << hosts.error().display();
  EXPECT_EQ(*hosts, (std::vector<HostPromptProvenance>{
                        {AgentKind::kClaudeCode, {.human = 5, .unknown = 2}, "2026-01-03T00:00:00.000Z"},
                        {AgentKind::kCodex, {.human = 4, .unknown = 1}, "2026-01-09T00:00:00.000Z"},
                    }));
  EXPECT_TRUE(fold_hosts({}).value().empty());

  auto unknown = fold_hosts({{"cursor", "human", 1, std::nullopt}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().payload().starts_with("unreadable session agent cursor: unknown variant `cursor`"))
      << unknown.error().payload();
}

class PromptProvenance : public testutil::LedgerTest {};

TEST_F(PromptProvenance, CountsPromptsByAgentFromTheLedger) {
  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('a', 'codex', 't', 'v1', '{}'), ('b', 'claude_code', 't', 'v1', '{}'), ('c', 'codex', 't', 'v1', '{}')");
  const char* events[][5] = {
      {"e1", "a", "task_prompt", "2026-01-05T00:00:00.000Z", "'human'"},
      {"e2", "c", "task_prompt", "2026-01-07T00:00:00.000Z", "'human'"},
      {"e3", "b", "task_prompt", "2026-01-02T00:00:00.000Z", "NULL"},
      {"e4", "a", "tool_call", "2026-01-09T00:00:00.000Z", "'human'"},
  };
  insert_event_rows(events);
  PromptProvenanceStore store(pool());
  auto hosts = store.by_host(kTaskPromptKind);
  ASSERT_TRUE(hosts.has_value()) << hosts.error().display();
  EXPECT_EQ(*hosts, (std::vector<HostPromptProvenance>{
                        {AgentKind::kClaudeCode, {.unknown = 1}, "2026-01-02T00:00:00.000Z"},
                        {AgentKind::kCodex, {.human = 2}, "2026-01-07T00:00:00.000Z"},
                    }));

  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('d', 'cursor', 't', 'v1', '{}'); INSERT INTO agent_session_events (id, session_id, kind, observed_at, "
      "raw_json) VALUES ('e5', 'd', 'task_prompt', 't', '{}')");
  auto broken = store.by_host(kTaskPromptKind);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("unreadable session agent cursor")) << broken.error().payload();
}

}  // namespace
}  // namespace dadid::daemon::store
