/*
 * Follows session judgments from storage to the views built on them. An upsert replaces the
 * session's current row and appends a history row, and the score history and daily views are
 * checked against that history. The repair tests work on current rows together with the scoring
 * queue. Raw SQL seeds states that a present-day upsert would not leave, such as judgments from
 * before the origin gate.
 */
#include <gtest/gtest.h>

#include "daemon/store/helm_judgment_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class HelmJudgments : public testutil::LedgerTest {
 protected:
  HelmJudgmentStore store() const { return HelmJudgmentStore(pool()); }

  // An unknown zone name is recorded as a failure and gives a null zone, so the caller continues
  // instead of throwing on an empty result.
  static local_day::Zone zone(const char* name) {
    auto z = local_day::zone_named(name);
    EXPECT_TRUE(z.has_value());
    return z.value_or(nullptr);
  }

  // A default judgment counts as insufficient evidence, as the thin one in the upsert test shows,
  // so the flag has to be cleared for a scored one.
  static protocol::HelmJudgment scored(std::uint32_t score, std::string level = "B") {
    protocol::HelmJudgment j;
    j.score = score;
    j.level = std::move(level);
    j.p_count = 5;
    j.n_count = 1;
    j.insufficient_evidence = false;
    return j;
  }

  // A history row written straight to the table, for day views.
  void history_row(const std::string& session, const std::string& score, const std::string& judged_at, int gate = 1,
                   const std::string& negative = "NULL") {
    // score and negative go in as SQL text, which allows NULL. A JSON value for negative must
    // therefore bring its own single quotes, while session and judged_at are quoted here.
    sql("INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, p_count, n_count, "
        "insufficient_evidence, judged_at, negative_item_ids, origin_gate_version) VALUES ('" +
        session + "', '1.0', " + score + ", NULL, 0, 0, 0, '" + judged_at + "', " + negative + ", " +
        std::to_string(gate) + ")");
  }

  // A judgment from before the origin gate, as migrated ledgers hold them.
  void stale_judgment(const std::string& session, const std::string& judged_at) {
    // The gate columns are left out, so their defaults apply; the repair must treat such a row as
    // stale.
    sql("INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
        "insufficient_evidence, verdicts_json, judged_at) VALUES ('" +
        session + "', '1.0', 70, 'B', 3, 0, 0, '[]', '" + judged_at + "')");
  }
  // All times and an error text are filled in, so a requeue shows up as a changed enqueued_at and
  // a cleared last_error.
  void job(const std::string& session, const std::string& state, int attempts, int waiting = 0) {
    sql("INSERT INTO scoring_jobs (session_id, state, enqueued_at, started_at, finished_at, attempts, last_error, "
        "waiting_for_substance) VALUES ('" +
        session + "', '" + state + "', '2026-03-01T00:00:00.000Z', '2026-03-01T00:00:01.000Z', " +
        "'2026-03-01T00:00:02.000Z', " + std::to_string(attempts) + ", 'boom', " + std::to_string(waiting) + ")");
  }
  // Joining with NULL gives NULL in SQL, so a cleared error is turned into a dash to keep the
  // row's text.
  std::vector<std::string> jobs() {
    return texts(
        "SELECT session_id || ':' || state || ':' || attempts || ':' || enqueued_at || ':' || "
        "COALESCE(last_error, '-') FROM scoring_jobs ORDER BY session_id");
  }
};

TEST_F(HelmJudgments, UpsertKeepsOneCurrentRowAndAppendsHistory) {
  protocol::HelmJudgment thin;  // insufficient evidence: no score, no level
  thin.p_count = 1;
  const std::string verdicts = R"([["Q1",{"verdict":"N","receipts":[]}],["Q2",{"verdict":"P","receipts":[]}]])";
  auto r = store().upsert("s1", thin, verdicts, "2026-03-01T10:00:00.000Z", std::string("anthropic"), std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto got = store().get("s1");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (StoredHelmJudgment{"1.0", std::nullopt, std::nullopt, 1, 0, true, verdicts,
                                       "2026-03-01T10:00:00.000Z"}));
  // quote turns NULL into visible text, which keeps the joined string from becoming NULL. The
  // closing 11 is gate version 1 followed by the requeued mark 1, so a new judgment is never a
  // candidate for the repair.
  EXPECT_EQ(texts("SELECT quote(score) || quote(level) || judge_provider || quote(judge_model) || origin_gate_version "
                  "|| requeued_for_gate FROM helm_judgments"),
            std::vector<std::string>{"NULLNULLanthropicNULL11"});

  // Verdicts that are not JSON do not block the upsert. The history row just gets an empty list of
  // negative items.
  r = store().upsert("s1", scored(80, "A"), "not json", "2026-03-01T11:00:00.000Z", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(store().get("s1").value()->score, 80);
  EXPECT_EQ(count("SELECT COUNT(*) FROM helm_judgments"), 1);
  // The current table holds one row, but history keeps both judgments, the first with Q1 taken
  // from its stored verdicts.
  EXPECT_EQ(texts("SELECT quote(score) || ' ' || negative_item_ids || ' ' || origin_gate_version FROM "
                  "helm_judgment_history ORDER BY id"),
            (std::vector<std::string>{"NULL [\"Q1\"] 1", "80 [] 1"}));
  EXPECT_FALSE(store().get("nobody").value().has_value());

  // Only scored judgments are history points.
  r = store().upsert("s2", thin, "[]", "2026-03-02T00:00:00.000Z", std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  auto points = store().history(10);
  ASSERT_TRUE(points.has_value()) << points.error().display();
  EXPECT_EQ(*points, (std::vector<JudgmentPoint>{{"s1", 80, "A", "2026-03-01T11:00:00.000Z"}}));
}

TEST_F(HelmJudgments, NegativeItemIdsOfStoredVerdicts) {
  // Only pairs with a string id and an object whose verdict is N count. In the fourth case Q5
  // lacks a verdict, 7 is not a string and Q6 has no object, while Q7 is kept despite its extra
  // element. Any input that is not an array gives an empty list.
  const std::pair<const char*, const char*> cases[] = {
      {R"([["Q1",{"verdict":"N","receipts":[]}],["Q2",{"verdict":"P","receipts":[]}]])", R"(["Q1"])"},
      {"not json", "[]"},
      {R"({"Q1":{"verdict":"N"}})", "[]"},
      {R"([["Q4",{"verdict":"N"}],["Q5"],[7,{"verdict":"N"}],["Q6","N"],["Q7",{"verdict":"N"},1]])", R"(["Q4","Q7"])"},
      {"[]", "[]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(negative_item_ids_json(in), want) << in;
}

TEST_F(HelmJudgments, DailyStatsCountEachSessionOncePerDayWithItsNewestScore) {
  // New York is UTC-5 in March before the 8th: 04:30Z belongs to the day before.
  history_row("a", "60", "2026-03-02T15:00:00.000Z");
  history_row("a", "90", "2026-03-02T18:00:00.000Z");  // newer the same day: counts, 60 does not
  history_row("b", "NULL", "2026-03-02T16:00:00.000Z");  // thin: counted, not averaged
  history_row("f", "50", "2026-03-03T04:30:00.000Z");    // still 2026-03-02 locally
  history_row("c", "NULL", "2026-03-04T12:00:00.000Z");  // a day with no score at all
  history_row("d", "10", "2026-03-04T13:00:00.000Z", 0);  // before the gate: never counted
  history_row("a", "40", "2026-03-05T12:00:00.000Z");
  history_row("a", "30", "2026-03-01T12:00:00.000Z");
  history_row("e", "20", "2026-02-28T12:00:00.000Z");

  // The limit counts days that have judgments, not calendar days, so the empty 3 March is passed
  // over. On 2 March a counts with 90 and f with 50, giving a mean of 70, and the unscored b
  // raises the count to 3. On 4 March d is ignored and c has no score, so the mean is empty.
  auto three = store().daily_stats(3, zone("America/New_York"));
  ASSERT_TRUE(three.has_value()) << three.error().display();
  EXPECT_EQ(*three, (std::vector<DailyStat>{
                        {"2026-03-02", 70.0, 3}, {"2026-03-04", std::nullopt, 1}, {"2026-03-05", 40.0, 1}}));

  // Asking for more days than exist returns the five present, oldest first.
  auto all = store().daily_stats(10, zone("America/New_York"));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front(), (DailyStat{"2026-02-28", 20.0, 1}));

  EXPECT_TRUE(store().daily_stats(0, zone("UTC")).value().empty());
  // The largest possible day count must not overflow in any date arithmetic; it simply returns
  // everything.
  EXPECT_EQ(store().daily_stats(std::numeric_limits<std::int64_t>::max(), zone("America/New_York")).value().size(),
            5u);

  // A time that cannot be parsed fails the whole call instead of silently dropping a session from
  // the statistics.
  history_row("x", "1", "yesterday");
  auto broken = store().daily_stats(3, zone("UTC"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("daily helm stats: ")) << broken.error().payload();
}

// Tests the folding step without a ledger. Each case lists its rows newest first, and the result
// runs from the oldest day to the newest. In the mean case, 1 and 2 average to 1.5 although three
// sessions are counted.
TEST(FoldDailyStats, TableOfCases) {
  auto utc = local_day::zone_named("UTC").value();
  using Rows = std::vector<HistoryScore>;
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t days;
    std::vector<DailyStat> want;
  };
  const Case cases[] = {
      {"no rows", {}, 3, {}},
      {"newest judgment of the day wins",
       {{"a", 80, "2026-01-01T20:00:00.000Z"}, {"a", 20, "2026-01-01T08:00:00.000Z"}},
       3,
       {{"2026-01-01", 80.0, 1}}},
      {"mean over present scores",
       {{"a", 1, "2026-01-01T20:00:00.000Z"}, {"b", 2, "2026-01-01T19:00:00.000Z"},
        {"c", std::nullopt, "2026-01-01T18:00:00.000Z"}},
       3,
       {{"2026-01-01", 1.5, 3}}},
      {"most recent days kept",
       {{"a", 9, "2026-01-03T00:00:00.000Z"}, {"a", 8, "2026-01-02T00:00:00.000Z"},
        {"a", 7, "2026-01-01T00:00:00.000Z"}},
       2,
       {{"2026-01-02", 8.0, 1}, {"2026-01-03", 9.0, 1}}},
      {"no days", {{"a", 9, "2026-01-03T00:00:00.000Z"}}, 0, {}},
  };
  for (const auto& c : cases) {
    auto got = fold_daily_stats(c.rows, c.days, utc);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Unlike the daily scores, this view also reads rows from before the gate, and a missing or broken
// item list gives an empty one instead of an error. The row named next falls at 07:00 on 3 March
// in New York and is left out.
TEST_F(HelmJudgments, DailyNegativeItemsReadEveryJudgmentOfTheLocalDay) {
  history_row("old", "50", "2026-03-02T14:00:00.000Z", 0, R"('["Q3"]')");  // pre-gate rows are read here
  history_row("late", "50", "2026-03-03T03:00:00.000Z", 1, R"('["Q1","Q2"]')");  // 22:00 on 03-02 in New York
  history_row("legacy", "50", "2026-03-02T13:00:00.000Z", 1);                   // before the column: NULL
  history_row("garbled", "50", "2026-03-02T12:00:00.000Z", 1, "'{oops'");
  history_row("next", "50", "2026-03-03T12:00:00.000Z", 1, R"('["Q9"]')");

  auto items = store().daily_negative_items("2026-03-02", zone("America/New_York"));
  ASSERT_TRUE(items.has_value()) << items.error().display();
  EXPECT_EQ(*items, (DailyNegativeItems{{"late", {"Q1", "Q2"}},
                                        {"old", {"Q3"}},
                                        {"legacy", {}},
                                        {"garbled", {}}}));
}

TEST_F(HelmJudgments, ProjectJudgmentsCarryTheSessionsRepoAndWorktree) {
  // The worktree comes from the session's JSON and the repo from its column. s2 has neither, and
  // both must come back empty without losing the judgment.
  sql("INSERT INTO agent_sessions (id, agent, repo, started_at, redaction_policy_version, raw_json) VALUES "
      "('s1', 'codex', 'org/a', 't', 'v1', '{\"worktreePath\":\"/w/a\"}'), "
      "('s2', 'codex', NULL, 't', 'v1', '{}')");
  ASSERT_TRUE(store().upsert("s1", scored(70), "[]", "2026-03-01T00:00:00.000Z", std::nullopt, std::nullopt));
  ASSERT_TRUE(store().upsert("s2", scored(50), "[]", "2026-03-01T00:00:00.000Z", std::nullopt, std::nullopt));
  // No session row exists for this judgment, so it must be absent from the result even though it
  // is the newest.
  ASSERT_TRUE(store().upsert("orphan", scored(50), "[]", "2026-03-02T00:00:00.000Z", std::nullopt, std::nullopt));
  auto got = store().project_judgments(10);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<ProjectJudgment>{
                      {"s1", "org/a", "/w/a", 70, "B", false, "2026-03-01T00:00:00.000Z"},
                      {"s2", std::nullopt, std::nullopt, 50, "B", false, "2026-03-01T00:00:00.000Z"}}));
}

// A stale judgment gets one new scoring attempt unless a job that can still run will score it
// anyway. That leaves running and claimable untouched, and fresh already has the current gate
// version.
TEST_F(HelmJudgments, GateRepairSchedulesEachStaleSessionOnce) {
  stale_judgment("failed", "2026-01-05T00:00:00.000Z");
  job("failed", "failed", 3);
  stale_judgment("unjobbed", "2026-01-06T00:00:00.000Z");
  stale_judgment("running", "2026-01-07T00:00:00.000Z");
  job("running", "processing", 1);
  stale_judgment("claimable", "2026-01-08T00:00:00.000Z");
  job("claimable", "queued", 2);
  stale_judgment("waiting", "2026-01-09T00:00:00.000Z");
  // This job is queued but held back until there is more substance, so the repair releases it
  // instead of counting it as claimable.
  job("waiting", "queued", 0, 1);
  ASSERT_TRUE(store().upsert("fresh", scored(70), "[]", "2026-01-10T00:00:00.000Z", std::nullopt, std::nullopt));
  job("fresh", "done", 1);

  auto n = store().requeue_stale_gate_judgments();
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // The three are failed, unjobbed and waiting. Each ends up queued with 0 attempts and no error,
  // and takes its judgment's time as enqueued_at.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(jobs(), (std::vector<std::string>{
                        "claimable:queued:2:2026-03-01T00:00:00.000Z:boom",
                        "failed:queued:0:2026-01-05T00:00:00.000Z:-",
                        "fresh:done:1:2026-03-01T00:00:00.000Z:boom",
                        "running:processing:1:2026-03-01T00:00:00.000Z:boom",
                        "unjobbed:queued:0:2026-01-06T00:00:00.000Z:-",
                        "waiting:queued:0:2026-01-09T00:00:00.000Z:-",
                    }));
  // The mark is set only on the sessions that were scheduled. The gate version stays 0 until a new
  // judgment replaces the row.
  EXPECT_EQ(texts("SELECT session_id FROM helm_judgments WHERE requeued_for_gate = 1 AND origin_gate_version = 0 "
                  "ORDER BY session_id"),
            (std::vector<std::string>{"failed", "unjobbed", "waiting"}));

  // The re-scoring fails three more times: the queue's ceiling owns it now.
  sql("UPDATE scoring_jobs SET state = 'failed', attempts = 3 WHERE session_id = 'failed'");
  // The mark stops failed from being scheduled again. Without it, each repair would reset the
  // attempts and the session could be retried without end.
  auto later = store().requeue_stale_gate_judgments();
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_EQ(*later, 0u);
  EXPECT_EQ(texts("SELECT state || attempts FROM scoring_jobs WHERE session_id = 'failed'"),
            std::vector<std::string>{"failed3"});
}

TEST_F(HelmJudgments, GateRepairWorksThroughMoreThanOneBatch) {
  // Creates 1203 stale judgments with distinct ids from s0001 to s1203 and no jobs, so each one
  // needs a new job.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
      "INSERT INTO helm_judgments (session_id, rubric_version, score, level, p_count, n_count, "
      "insufficient_evidence, verdicts_json, judged_at) SELECT printf('s%04d', i), '1.0', 1, 'E', 0, 0, 0, '[]', "
      "'2026-01-01T00:00:00.000Z' FROM n");
  auto n = store().requeue_stale_gate_judgments();
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // The returned count must be the total over all batches, and the queue must hold as many jobs,
  // so no row is missed or counted twice between batches.
  EXPECT_EQ(*n, 1203u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs WHERE state = 'queued'"), 1203);
}

}  // namespace
}  // namespace dadid::daemon::store
