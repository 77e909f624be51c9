// The trend reads each prompt's month off its instant's text where that is
// certain and asks SQLite otherwise; held here to SQLite's own grouping of
// every prompt, over texts where the two could part: offsets across a month
// end, days a month does not have, leap days, the last millisecond of a
// month, other layouts SQLite reads, and texts it cannot read.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "daemon/store/authorship_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class AuthorshipTrendMonths : public testutil::LedgerTest {
 protected:
  // The trend as SQLite groups every prompt.
  std::vector<AuthorshipPeriod> grouped_by_sqlite(std::int64_t window) {
    auto conn = pool().acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = (*conn)->prepare(
        "SELECT strftime('%Y-%m', observed_at) AS period, authorship, COUNT(*) FROM agent_session_events WHERE kind = "
        "'task_prompt' GROUP BY period, authorship ORDER BY period ASC",
        "grouped");
    EXPECT_TRUE(st.has_value());
    std::vector<AuthorshipTrendRow> rows;
    while (st && st->step().value_or(false)) {
      rows.push_back({st->column_optional_text(0), st->column_optional_text(1), st->column_int64(2)});
    }
    return fold_periods(rows, window);
  }
};

TEST_F(AuthorshipTrendMonths, SameMonthsAsSqliteGivesEveryPrompt) {
  sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES "
      "('s', 'codex', 't', 'v1', '{}')");
  const char* instants[] = {
      "2026-01-05T00:00:00.000Z",       "2026-01-31T23:59:59.999Z",      "2026-02-01T00:30:00.000+01:00",
      "2026-02-28T23:30:00.000-01:00",  "2024-02-29T12:00:00.000Z",      "2025-02-29T12:00:00.000Z",
      "2026-04-31T00:00:00.000Z",       "2026-01-31T24:00:00.000Z",      "2026-01-31T23:59:60.000Z",
      "2026-13-01T00:00:00.000Z",       "2026-00-10T00:00:00.000Z",      "2026-03-00T00:00:00.000Z",
      "2026-03-05T10:00:00Z",           "2026-03-05 10:00:00.000Z",      "2026-03-31T23:59:59.9999Z",
      "2026-03-05T10:00:00.000z",       "2460000.5",                     "sometime last week",
      "",                               "1900-02-29T00:00:00.000Z",      "2000-02-29T00:00:00.000Z",
      "0999-12-31T23:59:59.999Z",       "2026-1a-05T00:00:00.000Z",      "2026-06-15T12:00:00.000Z",
  };
  const char* classes[] = {"'human'", "NULL", "'agent'", "'loop'", "'template'", "'unknown'", "'odd'"};
  int n = 0;
  for (const char* at : instants) {
    for (int k = 0; k < 2; ++k) {
      sql(fmt::format("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) "
                      "VALUES ('e{}', 's', 'task_prompt', '{}', '{{}}', {})",
                      n, at, classes[n % 7]));
      ++n;
    }
  }
  // Other kinds never count.
  sql("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json, authorship) VALUES "
      "('t1', 's', 'tool_call', '2027-01-01T00:00:00.000Z', '{}', 'human')");
  for (const std::int64_t window : {1, 3, 6, 24}) {
    SCOPED_TRACE(window);
    const auto trend = AuthorshipStore(pool()).trend(kTaskPromptKind, window);
    ASSERT_TRUE(trend.has_value()) << trend.error().display();
    EXPECT_EQ(*trend, grouped_by_sqlite(window));
  }
  EXPECT_GE(AuthorshipStore(pool()).trend(kTaskPromptKind, 24)->size(), 8u);
}

}  // namespace
}  // namespace dadid::daemon::store
