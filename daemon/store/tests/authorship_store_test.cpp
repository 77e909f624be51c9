/*
 * Checks how prompt counts per month and author kind become a trend. The first tests feed
 * hand-made rows to fold_periods; the last one writes prompts to a real ledger and reads them back
 * through the store's trend, so it covers the query as well. A row's period and author kind may
 * both be null, and rows of one month fold into one entry.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/store/authorship_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using Row = AuthorshipTrendRow;

AuthorshipPeriod period(std::string p, AuthorshipCounts c) { return AuthorshipPeriod{std::move(p), c}; }

TEST(FoldPeriods, KeepsTheLastWindowOfMonthsOldestFirst) {
  std::vector<Row> rows;
  for (int m = 1; m <= 14; ++m) {
    // Months 13 and 14 run into 2026, so the rows span 2025-01 to 2026-02; a window of 12 drops
    // the first two and starts at 2025-03.
    const auto p = m <= 12 ? fmt::format("2025-{:02}", m) : fmt::format("2026-{:02}", m - 12);
    rows.push_back(Row{p, "human", m});
    rows.push_back(Row{p, std::nullopt, 1});
  }
  auto twelve = fold_periods(rows, 12);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.front(), period("2025-03", {.human = 3, .unknown = 1}));
  EXPECT_EQ(twelve.back(), period("2026-02", {.human = 14, .unknown = 1}));
  // A window below 1 still gives the newest month.
  EXPECT_EQ(fold_periods(rows, 0), std::vector<AuthorshipPeriod>{period("2026-02", {.human = 14, .unknown = 1})});
  EXPECT_EQ(fold_periods(rows, -5).size(), 1u);
  EXPECT_TRUE(fold_periods({}, 12).empty());
}

TEST(FoldPeriods, MapsEveryAuthorshipAndSkipsRowsWithoutAPeriod) {
  const std::vector<Row> rows = {
      {std::nullopt, "human", 7},  // a stored time SQLite cannot read
      {"2026-01", "agent", 2},     {"2026-01", "human", 3},    {"2026-01", "loop", 4},
      {"2026-01", "template", 5},  {"2026-01", "unknown", 1},  {"2026-01", "robot", 2},
      {"2026-01", std::nullopt, 3}, {"2026-01", "human", -9},  {"2026-02", std::nullopt, 6},
  };
  // Unknown is 6: 1 for "unknown", 2 for the unlisted "robot" and 3 for no authorship. The -9
  // takes nothing from human, which stays 3.
  EXPECT_EQ(fold_periods(rows, 12),
            (std::vector<AuthorshipPeriod>{
                period("2026-01", {.human = 3, .loop = 4, .agent = 2, .templated = 5, .unknown = 6}),
                period("2026-02", {.unknown = 6}),
            }));
}

class AuthorshipTrend : public testutil::LedgerTest {};

TEST_F(AuthorshipTrend, CountsPromptsByMonthFromTheLedger) {
  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('s', 'codex', 't', 'v1', '{}')");
  const char* events[][4] = {
      {"e1", "task_prompt", "2026-01-05T00:00:00.000Z", "'human'"},
      {"e2", "task_prompt", "2026-01-06T00:00:00.000Z", "NULL"},
      {"e3", "task_prompt", "2026-02-01T00:00:00.000Z", "'agent'"},
      {"e4", "tool_call", "2026-02-01T00:00:00.000Z", "'human'"},
      {"e5", "task_prompt", "sometime last week", "'human'"},
  };
  for (const auto& e : events) {
    sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                    "VALUES ('{}', 's', '{}', '{}', '{{}}', {})",
                    e[0], e[1], e[2], e[3]));
  }
  auto trend = AuthorshipStore(pool()).trend(kTaskPromptKind, 12);
  ASSERT_TRUE(trend.has_value()) << trend.error().display();
  // e4 is no prompt and e5 has no readable month, so February holds the agent prompt alone.
  EXPECT_EQ(*trend, (std::vector<AuthorshipPeriod>{period("2026-01", {.human = 1, .unknown = 1}),
                                                   period("2026-02", {.agent = 1})}));
}

}  // namespace
}  // namespace dadid::daemon::store
