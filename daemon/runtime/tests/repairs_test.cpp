// The start-up repairs on a real ledger: the authorship backfill pages by id
// (every row visited once, the task ends even when many rows stay NULL), and
// both repairs log one line when they did something and nothing otherwise.

#include <gtest/gtest.h>

#include "daemon/runtime/repairs.hpp"
#include "daemon/sensor/tests/sensor_test_util.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::runtime {
namespace {

using sensor::testutil::LogCapture;

// Adds a single session `s` to the ledger fixture; the events that the tests insert belong to it.
class Repairs : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) VALUES ('s', "
        "'claude_code', '2026-01-01T00:00:00.000Z', 'v1', '{}')");
  }
  // `n` prompt events p{offset+i} with `raw_json` from `json_expr` (an SQL
  // expression over i).
  void prompts(int n, int offset, const std::string& json_expr) {
    // The recursive query counts i from 1 to n. Ids are padded to five digits so that their text
    // order is their numeric order, which matters to a backfill that pages by id: prompts(10, 600,
    // ...) makes p00601 to p00610. The first row comes from the base SELECT, so n must be at least
    // 1. `json_expr` goes into the statement as it is and may therefore use i.
    sql(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) "
                    "SELECT printf('p%05d', i + {}), 's', 'task_prompt', '2026-01-01T00:00:00.000Z', {} FROM n",
                    n, offset, json_expr));
  }
  // The stop check for runs that should go on to their end.
  const std::function<bool()> never = [] { return false; };
};

TEST_F(Repairs, BackfillClassifiesInBatchesAndLogsOnce) {
  // Every third prompt names its parent session; one names a blank one.
  prompts(1200, 0,
          "CASE WHEN i % 3 = 0 THEN json_object('authorSignals', json_object('parentSessionId', 'parent')) "
          "WHEN i = 1 THEN json_object('authorSignals', json_object('parentSessionId', '  ')) ELSE '{}' END");
  // An event that is not a prompt: it must stay out of the visited count and keep its NULL
  // authorship.
  sql("INSERT INTO agent_session_events (id, session_id, kind, observed_at, raw_json) VALUES ('other', 's', "
      "'tool_use', '2026-01-01T00:00:00.000Z', '{}')");
  LogCapture logs;
  auto counts = run_authorship_backfill(pool(), never);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(counts->visited, 1200u);
  // 1200 rows in pages of 500 make batches of 500, 500 and 200.
  EXPECT_EQ(counts->batches, 3u);
  // The multiples of 3 from 1 to 1200 are 400 rows. The blank parent id of row 1 doesn't count as
  // a parent, so that row is among the other 800.
  EXPECT_EQ(counts->agent, 400u);
  EXPECT_EQ(counts->unknown, 800u);
  EXPECT_EQ(counts->template_, 0u);
  // The verdict is written twice, to the column and into the JSON record; the query accepts a row
  // only when both agree.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE authorship = 'agent' AND "
                  "json_extract(raw_json, '$.authorship.basis') = 'parent_session'"),
            400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE authorship = 'unknown' AND "
                  "json_extract(raw_json, '$.authorship.basis') = 'unrecoverable_history'"),
            800);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE id = 'other' AND authorship IS NULL"), 1);
  EXPECT_EQ(logs.matching({"authorship backfill classified historical prompts", "visited=1200", "template=0",
                           "agent=400", "unknown=800"})
                .size(),
            1u);

  // A second start finds nothing and says nothing.
  LogCapture again;
  auto second = run_authorship_backfill(pool(), never);
  ASSERT_TRUE(second.has_value());
  // The first run left no prompt with an empty column, so there is nothing to visit.
  EXPECT_EQ(second->visited, 0u);
  EXPECT_TRUE(again.matching({"authorship backfill"}).empty());
}

TEST_F(Repairs, BackfillEndsWhenDeclaredRowsStayUnclassified) {
  // Declared verdicts in the record but an empty column: the guarded update
  // leaves them, so without paging by id the same page would come back forever.
  prompts(600, 0, "json_object('authorship', json_object('authorship', 'human', 'declared', json('true')))");
  // These ids sort after the 600 declared rows, so they are reached only if the paging moves past
  // a full page in which nothing was updated.
  prompts(10, 600, "'{}'");
  auto counts = run_authorship_backfill(pool(), never);
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  // Visited counts rows looked at, not rows changed: 610 are read in pages of 500 and 110, yet
  // only the last ten get a value in the column.
  EXPECT_EQ(counts->visited, 610u);
  EXPECT_EQ(counts->batches, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE authorship IS NULL"), 600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE authorship = 'unknown'"), 10);
  // The declared verdict inside the record must survive, even though its row was visited.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_session_events WHERE json_extract(raw_json, '$.authorship.authorship') "
                  "= 'human'"),
            600);
}

TEST_F(Repairs, BackfillStopsBetweenBatches) {
  prompts(700, 0, "'{}'");
  int asked = 0;
  // The check answers false the first time and true from the second on, which lets exactly one
  // batch of 500 through.
  auto counts = run_authorship_backfill(pool(), [&] { return ++asked > 1; });
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->visited, 500u);
  // The next start finishes the rest.
  auto rest = run_authorship_backfill(pool(), never);
  ASSERT_TRUE(rest.has_value());
  // The 200 left of 700 are found by their empty column, with no saved position needed between
  // runs.
  EXPECT_EQ(rest->visited, 200u);
}

TEST_F(Repairs, GateRequeueLogsOnceThenNothing) {
  // A judgment with no scoring job beside it, which is what the requeue looks for.
  sql("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, insufficient_evidence, "
      "verdicts_json, judged_at) VALUES ('old', '1.0', 1, 'E', 0, 0, 0, '[]', '2026-01-01T00:00:00.000Z')");
  LogCapture logs;
  auto first = run_origin_gate_requeue(pool(), never);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, 1u);
  auto second = run_origin_gate_requeue(pool(), never);
  ASSERT_TRUE(second.has_value());
  // The job queued by the first run keeps the session from being picked again.
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(logs.matching({"requeued sessions judged before the origin gate", "sessions=1"}).size(), 1u);
  // Leaving out the session count makes this match a line from either run, so a total of one shows
  // that the second run was silent.
  EXPECT_EQ(logs.matching({"requeued sessions"}).size(), 1u);
  // The job carries the judgment's own time from the seed, not the time of the requeue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs WHERE session_id = 'old' AND state = 'queued' AND "
                  "enqueued_at = '2026-01-01T00:00:00.000Z'"),
            1);
}

TEST_F(Repairs, FailuresAreLoggedAsWarnings) {
  // Without this table the requeue's first query fails, which gives a real database error to
  // follow into the log.
  sql("DROP TABLE scoring_jobs");
  sql("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, insufficient_evidence, "
      "verdicts_json, judged_at) VALUES ('old', '1.0', 1, 'E', 0, 0, 0, '[]', '2026-01-01T00:00:00.000Z')");
  LogCapture logs;
  // The failure has to reach the caller as well as the log.
  EXPECT_FALSE(run_origin_gate_requeue(pool(), never).has_value());
  EXPECT_EQ(logs.matching({"warning origin-gate requeue failed; stale judgments stay excluded",
                           "error=\"database error: select stale gate judgments: no such table: scoring_jobs\""})
                .size(),
            1u)
      << fmt::format("{}", fmt::join(logs.lines(), "\n"));
}

}  // namespace
}  // namespace dadid::daemon::runtime
