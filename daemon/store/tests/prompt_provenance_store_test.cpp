/*
 * Checks the count of prompts per agent, split by who wrote them, with the time of the latest one.
 * fold_hosts() is tested first on hand-made rows, each holding the count for one agent and
 * authorship. The store's by_host() is then run on real sessions and events, and finally compared
 * with a fold computed in the test. An event names only its session, so its agent has to be found
 * through that session.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/store/prompt_provenance_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::AgentKind;

// A missing authorship counts as unknown. For claude_code the latest time comes from its first
// row, so it is a maximum and not the last value seen. For codex the row without a time does not
// disturb the maximum, and the loop count of -3 adds nothing.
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

  // One agent name that cannot be read fails the whole fold, so no host is silently left out of
  // the counts.
  auto unknown = fold_hosts({{"cursor", "human", 1, std::nullopt}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().payload().starts_with("unreadable session agent cursor: unknown variant `cursor`"))
      << unknown.error().payload();
}

class PromptProvenance : public testutil::LedgerTest {};

TEST_F(PromptProvenance, CountsPromptsByAgentFromTheLedger) {
  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('a', 'codex', 't', 'v1', '{}'), ('b', 'claude_code', 't', 'v1', '{}'), ('c', 'codex', 't', 'v1', '{}')");
  // Each row holds id, session, kind, time and authorship. The authorship is SQL text with its own
  // quotes, so that NULL can be given too.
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
  // Sessions a and c both belong to codex, so their prompts add up to 2. The tool call e4 is later
  // than either, but it changes neither the count nor the latest time.
  EXPECT_EQ(*hosts, (std::vector<HostPromptProvenance>{
                        {AgentKind::kClaudeCode, {.unknown = 1}, "2026-01-02T00:00:00.000Z"},
                        {AgentKind::kCodex, {.human = 2}, "2026-01-07T00:00:00.000Z"},
                    }));

  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('d', 'cursor', 't', 'v1', '{}'); INSERT INTO agent_session_events (id, session_id, kind, observed_at, "
      "raw_json) VALUES ('e5', 'd', 'task_prompt', 't', '{}')");
  // The sessions that could be read before are still there, yet the whole answer is now an error.
  auto broken = store.by_host(kTaskPromptKind);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("unreadable session agent cursor")) << broken.error().payload();
}

TEST_F(PromptProvenance, AgreesWithAFoldOverEveryPrompt) {
  const std::vector<std::pair<std::string, std::string>> sessions = {
      {"s0", "codex"}, {"s1", "claude_code"}, {"s2", "opencode"}, {"s3", "codex"}, {"s4", "claude_code"}, {"s5", "codex"}};
  for (const auto& [id, agent] : sessions) {
    sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES ('" + id +
        "', '" + agent + "', 't', 'v1', '{}')");
  }
  const std::vector<std::optional<std::string>> authorships = {"human", std::nullopt, "loop", "agent", "HUMAN"};
  // Every prompt's agent, authorship and time; s5 has no prompt at all.
  std::map<std::pair<std::string, std::optional<std::string>>, HostPromptRow> fold;
  for (int i = 0; i < 90; ++i) {
    // Both indexes depend only on i modulo 5, so each session gets one fixed authorship: i = 1
    // gives s2 with agent, i = 2 gives s4 with none. The index stays below 5 and never reaches s5.
    const auto& [session, agent] = sessions[static_cast<std::size_t>(i * 7 % 5)];
    const auto& authorship = authorships[static_cast<std::size_t>(i * 3 % 5)];
    // Every sixth event is a tool call, 15 of the 90, which leaves 75 prompts.
    const std::string kind = i % 6 == 5 ? "tool_call" : "task_prompt";
    // Days run from 1 to 28; i = 3 gives 33 % 28 = 5 and so day 06. The zero padding makes
    // comparing the strings the same as comparing the times.
    const std::string at = fmt::format("2026-01-{:02}T00:00:{:02}.000Z", 1 + i * 11 % 28, i % 60);
    sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                    "VALUES ('e{}', '{}', '{}', '{}', '{{}}', {})",
                    i, session, kind, at, authorship ? "'" + *authorship + "'" : std::string("NULL")));
    if (kind != "task_prompt") continue;
    // The map sorts by agent and puts a missing authorship first, so the rows reach fold_hosts()
    // grouped by agent.
    auto& row = fold[{agent, authorship}];
    row.agent = agent;
    row.authorship = authorship;
    ++row.count;
    if (!row.latest || at > *row.latest) row.latest = at;
  }
  std::vector<HostPromptRow> rows;
  for (const auto& [key, row] : fold) rows.push_back(row);
  const auto want = fold_hosts(rows);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(want->size(), 3u);
  const auto got = PromptProvenanceStore(pool()).by_host(kTaskPromptKind);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, *want);
  // Another kind is read through a bound parameter, the same way.
  const auto tools = PromptProvenanceStore(pool()).by_host("tool_call");
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  std::int64_t total = 0;
  // All five counts are added, so a tool call is found here whatever its authorship was read as.
  for (const auto& h : *tools) total += h.counts.human + h.counts.loop + h.counts.agent + h.counts.templated + h.counts.unknown;
  EXPECT_EQ(total, 15);
}

}  // namespace
}  // namespace dadid::daemon::store
