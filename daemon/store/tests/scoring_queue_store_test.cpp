// The scoring queue, call counter and turn scores on a real ledger.

#include <gtest/gtest.h>

#include "daemon/store/scoring_queue_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class ScoringQueue : public testutil::LedgerTest {
 protected:
  // A new store is built for each call, so whatever carries over from one step to the next is in
  // the ledger, not in the object.
  ScoringQueueStore q() const { return ScoringQueueStore(pool()); }
  std::int64_t attempts(const std::string& id) {
    return count("SELECT attempts FROM scoring_jobs WHERE session_id = '" + id + "'");
  }
  // An unknown session gives no rows, and at(0) then throws instead of reading past the end.
  std::string state(const std::string& id) {
    return texts("SELECT state FROM scoring_jobs WHERE session_id = '" + id + "'").at(0);
  }
};

TEST_F(ScoringQueue, PromptsCollapseIntoOneJobWithTheNewestTime) {
  // The tenth call wraps round to second 00, the smallest time of the ten. That is the one kept,
  // so the last call wins even over the larger 09 before it.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(q().enqueue("s", "2026-03-01T10:00:0" + std::to_string(i % 10) + ".000Z"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_jobs"), 1);
  EXPECT_EQ(texts("SELECT enqueued_at FROM scoring_jobs"), std::vector<std::string>{"2026-03-01T10:00:00.000Z"});
  EXPECT_EQ(state("s"), "queued");
}

TEST_F(ScoringQueue, AttemptCeilingAndRequeueAfterFailure) {
  ASSERT_TRUE(q().enqueue("s", "t1"));
  // Set directly to one attempt below the ceiling: the claim below raises 2 to 3, and finishing as
  // failed leaves it at 3.
  sql("UPDATE scoring_jobs SET state = 'failed', attempts = 2");
  ASSERT_TRUE(q().enqueue("s", "t2"));  // a failed job keeps its attempts
  EXPECT_EQ(attempts("s"), 2);
  EXPECT_EQ(q().claim_next("t3").value(), std::optional<std::string>("s"));
  EXPECT_EQ(attempts("s"), 3);
  ASSERT_TRUE(q().finish("s", FinishState::kFailed, "t4", std::string("boom"), "2026-03-01", 1));
  EXPECT_EQ(attempts("s"), 3);
  // The job goes from failed to queued but keeps its 3 attempts, so the next claim passes over it.
  ASSERT_TRUE(q().enqueue("s", "t5"));
  EXPECT_EQ(attempts("s"), 3);
  EXPECT_EQ(q().claim_next("t6").value(), std::nullopt);  // at the ceiling
  ASSERT_TRUE(q().enqueue("s", "t7"));                     // queued now: reset
  EXPECT_EQ(attempts("s"), 0);
  EXPECT_EQ(q().claim_next("t8").value(), std::optional<std::string>("s"));
  // This claim had raised attempts from 0 to 1; a scored finish clears them again.
  ASSERT_TRUE(q().finish("s", FinishState::kScored, "t9", std::nullopt, "2026-03-01", 2));
  EXPECT_EQ(attempts("s"), 0);
  EXPECT_EQ(state("s"), "scored");
  // The calls of both finishes add up under the day passed in: 1 for the failed one plus 2 for the
  // scored one. A day without a row reads as 0.
  EXPECT_EQ(q().calls_today("2026-03-01").value(), 3);
  EXPECT_EQ(q().calls_today("2026-03-02").value(), 0);
  // No such job exists, yet the finish succeeds and still creates the counter row for that day,
  // with 0 calls.
  ASSERT_TRUE(q().finish("none", FinishState::kScored, "t9", std::nullopt, "2026-03-02", 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scoring_calls WHERE utc_date = '2026-03-02' AND calls = 0"), 1);
}

TEST_F(ScoringQueue, ClaimOrderDeferralSkipAndCounts) {
  ASSERT_TRUE(q().enqueue("b", "2026-03-01T10:00:01.000Z"));
  // a and b share one time, and b was added first. The claims below take a before b, so ties go by
  // session id and not by order of arrival.
  ASSERT_TRUE(q().enqueue("a", "2026-03-01T10:00:01.000Z"));
  ASSERT_TRUE(q().enqueue("c", "2026-03-01T10:00:00.000Z"));
  EXPECT_EQ(q().claim_next("n").value(), std::optional<std::string>("c"));
  ASSERT_TRUE(q().defer_for_substance("c", "2026-03-01T09:00:00.000Z"));
  EXPECT_EQ(q().claim_next("n").value(), std::optional<std::string>("a"));  // c waits although oldest
  EXPECT_EQ(q().claim_next("n").value(), std::optional<std::string>("b"));
  EXPECT_EQ(q().claim_next("n").value(), std::nullopt);
  ASSERT_TRUE(q().skip("b", "2026-03-01T11:00:00.000Z", "all_machine_injected"));
  const auto counts = q().counts().value();
  // c is counted twice, as queued and as waiting for substance, so the waiting number is part of
  // the queued one. a is still processing and b was skipped.
  EXPECT_EQ(counts, (QueueCounts{.queued = 1, .processing = 1, .scored = 0, .failed = 0, .skipped = 1,
                                 .waiting_for_substance = 1}));
  EXPECT_EQ(q().skip_reason_counts().value(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"all_machine_injected", 1}}));
  EXPECT_EQ(q().processing_session().value(), std::optional<std::string>("a"));
  // Only a was processing, so one job is put back in the queue, where it can be claimed again.
  EXPECT_EQ(q().reset_stuck().value(), 1);
  ASSERT_TRUE(q().enqueue("c", "2026-03-01T12:00:00.000Z"));  // a new prompt frees it
  EXPECT_EQ(attempts("c"), 0);
  // c now carries the 12:00 time of its new prompt, so a, still at 10:00:01, comes first.
  EXPECT_EQ(q().claim_next("n").value(), std::optional<std::string>("a"));
  EXPECT_EQ(q().claim_next("n").value(), std::optional<std::string>("c"));
  const auto active = q().active_job_states().value();
  // a and c are processing and b is skipped, so skipped jobs are listed here too.
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0], (ActiveJob{"a", "processing", false}));
}

TEST_F(ScoringQueue, OutcomesFailuresAndLocalDays) {
  ASSERT_TRUE(q().enqueue("s1", "t"));
  ASSERT_TRUE(q().enqueue("s2", "t"));
  // Neither job was claimed first: finish also accepts a job that is still queued.
  ASSERT_TRUE(q().finish("s1", FinishState::kScored, "2026-03-02T04:30:00.000Z", std::nullopt, "2026-03-02", 1));
  ASSERT_TRUE(q().finish("s2", FinishState::kFailed, "2026-03-01T10:00:00.000Z", std::string("model down"),
                         "2026-03-01", 1));
  const auto outcomes = q().recent_outcomes(10).value();
  ASSERT_EQ(outcomes.size(), 2u);
  // s1 finished last and comes first, so outcomes run from the newest finish to the oldest.
  EXPECT_EQ(outcomes[0], (ScoringOutcome{"s1", "scored", "2026-03-02T04:30:00.000Z", std::nullopt, std::nullopt,
                                         std::nullopt}));
  EXPECT_EQ(q().last_failure().value(), (std::optional<LastFailure>(LastFailure{"s2", "model down",
                                                                                "2026-03-01T10:00:00.000Z"})));
  // 04:30 UTC on 2 March is 23:30 on 1 March in New York.
  auto ny = local_day::zone_named("America/New_York");
  ASSERT_TRUE(ny.has_value());
  // s2 also finished on 1 March in New York, at 05:00, but it failed and is not counted. The day
  // comes from the finish time and the zone, not from the UTC date given to finish.
  EXPECT_EQ(q().scored_on("2026-03-01", *ny).value(), 1);
  EXPECT_EQ(q().scored_on("2026-03-02", *ny).value(), 0);
}

TEST_F(ScoringQueue, TurnScoresReplaceInPlaceAndKeepTheRest) {
  const TurnScoreStore t(pool());
  ASSERT_TRUE(t.upsert_scores("s", {{1, 50, "a"}, {3, 60, "b"}, {5, 70, "c"}}, "t1"));
  // Only turn 3 is passed, so turns 1 and 5 keep their scores and their old scored_at of t1.
  ASSERT_TRUE(t.upsert_scores("s", {{3, 90, "better"}}, "t2"));
  EXPECT_EQ(t.list_scores("s").value(), (std::vector<TurnScore>{{1, 50, "a"}, {3, 90, "better"}, {5, 70, "c"}}));
  EXPECT_EQ(texts("SELECT scored_at FROM turn_scores ORDER BY seq"), (std::vector<std::string>{"t1", "t2", "t1"}));
  EXPECT_TRUE(t.list_scores("other").value().empty());
  // The latest time sits on the middle turn, so it is the greatest time and not that of the last
  // turn.
  EXPECT_EQ(t.latest_scored_at("s").value(), std::optional<std::string>("t2"));
  EXPECT_EQ(t.latest_scored_at("other").value(), std::nullopt);
}

TEST_F(ScoringQueue, OutcomesAreCappedAndAFailureWithoutFinishTimeFailsTheRead) {
  // Sixty jobs are more than the cap of 50, so the second read below is cut by the cap and not by
  // a lack of rows.
  for (int i = 0; i < 60; ++i) {
    const auto id = fmt::format("s{:02}", i);
    ASSERT_TRUE(q().enqueue(id, "t"));
    ASSERT_TRUE(q().finish(id, FinishState::kScored, fmt::format("2026-03-01T10:00:{:02}.000Z", i), std::nullopt,
                           "2026-03-01", 1));
  }
  EXPECT_EQ(q().recent_outcomes(8).value().size(), 8u);
  EXPECT_EQ(q().recent_outcomes(500).value().size(), 50u);

  // Written directly because finish takes a time, while this row must have a NULL finished_at. The
  // read reports an error instead of acting as if there were no failure.
  sql("INSERT INTO scoring_jobs (session_id, state, enqueued_at, last_error) VALUES ('f', 'failed', 't', 'boom')");
  const auto failure = q().last_failure();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().display(), "database error: read finished_at: unexpected NULL");
}

TEST_F(ScoringQueue, ErrorsNameTheirStep) {
  sql("DROP TABLE scoring_jobs");
  const auto e = q().enqueue("s", "t");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "database error: enqueue scoring job: no such table: scoring_jobs");
  const auto c = q().claim_next("t");
  ASSERT_FALSE(c.has_value());
  // Only the start is compared: it shows that claiming fails at its select step, before a job is
  // changed.
  EXPECT_TRUE(c.error().display().starts_with("database error: select claimable job: ")) << c.error().display();
}

}  // namespace
}  // namespace dadid::daemon::store
