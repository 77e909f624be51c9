// The daily digest over a real ledger: judgments are written into the
// judgment history as the scoring worker leaves them, and the day's summary
// is read back in a named zone.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/digest/digest.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::digest {
namespace {

// Each test gets an empty ledger in its own temporary directory, fills it through judge and reads
// one day back through day.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = store::open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    // The pool is optional because it can be set only once the ledger is open; if opening fails,
    // the assertion above keeps the test body from running.
    pool_.emplace(*pool);
  }

  // One history row of the current origin gate.
  void judge(const std::string& session, const std::string& at, std::optional<int> score,
             const std::optional<std::string>& negative_ids = std::nullopt) {
    // The text is wrapped in quotes without escaping, so the arguments must not contain a single
    // quote. An absent value becomes NULL.
    auto quoted = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : std::string("NULL"); };
    store::testutil::exec(*pool_, "INSERT INTO helm_judgment_history (session_id, rubric_version, score, level, "
                                  "p_count, n_count, insufficient_evidence, judged_at, negative_item_ids, "
                                  "origin_gate_version) VALUES ('" + session + "', 'v1', " +
                                      (score ? std::to_string(*score) : "NULL") + ", NULL, 0, 0, 0, '" + at + "', " +
                                      quoted(negative_ids) + ", 1)");
  }

  DailySteeringSummary day(const std::string& d, const std::string& zone = "UTC") {
    auto tz = local_day::zone_named(zone);
    EXPECT_TRUE(tz.has_value());
    auto got = compute(*pool_, d, *tz);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    // A failed read is reported above and then yields an empty summary, so the test can go on to
    // its other checks.
    return got.value_or(DailySteeringSummary{});
  }

  testing::TempDir dir_;
  std::optional<store::LedgerPool> pool_;
};

// 72.5 and 0.5 tell this rounding from rounding halves to even, which would give 72 and 0.
TEST(DigestRounding, HalvesGoAwayFromZeroAndNegativesBecomeZero) {
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {72.5, 73}, {71.5, 72}, {72.4, 72}, {71.6, 72}, {0.5, 1}, {-3.0, 0}, {0.0, 0}};
  for (const auto& [mean, want] : cases) EXPECT_EQ(round_mean(mean), want) << mean;
}

TEST_F(DigestTest, TrendComparesRoundedMeans) {
  // 71.5 then 72.5: 72 then 73, up.
  judge("a", "2026-03-01T10:00:00.000Z", 71);
  judge("b", "2026-03-01T11:00:00.000Z", 72);
  judge("c", "2026-03-02T10:00:00.000Z", 72);
  judge("d", "2026-03-02T11:00:00.000Z", 73);
  auto s = day("2026-03-02");
  EXPECT_EQ(s.score, 73u);
  EXPECT_EQ(s.prior_score, 72u);
  EXPECT_EQ(s.trend, Trend::kUp);
  EXPECT_EQ(s.sessions_judged, 2u);

  // 72.4 after 71.6 round to the same 72: flat. Five sessions a day.
  int n = 0;
  // The sums are 358 and 362, so over five sessions the means are 71.6 and 72.4. The counter runs
  // on across both loops and keeps the session ids distinct, p0 to p4 and q5 to q9.
  for (int score : {71, 72, 72, 72, 71}) judge("p" + std::to_string(n++), "2026-03-05T10:00:00.000Z", score);
  for (int score : {72, 72, 72, 72, 74}) judge("q" + std::to_string(n++), "2026-03-06T10:00:00.000Z", score);
  s = day("2026-03-06");
  EXPECT_EQ(s.score, 72u);
  // The value comes from 03-05, the nearest earlier scored day, not from the days set up first.
  EXPECT_EQ(s.prior_score, 72u);
  EXPECT_EQ(s.trend, Trend::kFlat);
  EXPECT_EQ(trend_text(s.trend), "flat");
}

// Of four days in a row the second has a session but no score. That separates the two conditions
// on the prior day: it must lie earlier and it must have a mean.
TEST_F(DigestTest, PriorDaySkipsUnscoredDaysAndNeverLooksLater) {
  judge("a", "2026-03-01T10:00:00.000Z", 60);
  judge("b", "2026-03-02T10:00:00.000Z", std::nullopt);
  judge("c", "2026-03-03T10:00:00.000Z", 70);
  judge("d", "2026-03-04T10:00:00.000Z", 90);

  auto s = day("2026-03-03");
  EXPECT_EQ(s.prior_score, 60u);  // not 03-02 (no mean), not 03-04 (later)
  EXPECT_EQ(s.trend, Trend::kUp);

  // Judged but unscored: no score, no trend, the session still counts.
  s = day("2026-03-02");
  EXPECT_EQ(s.score, std::nullopt);
  EXPECT_EQ(s.prior_score, 60u);
  EXPECT_EQ(s.trend, Trend::kNoPrior);
  EXPECT_EQ(s.sessions_judged, 1u);

  // A day without judgments still names the latest earlier scored day.
  s = day("2026-03-05");
  // With no statistics for the day the count keeps its default of 0 and the score stays unset, but
  // the search for an earlier day still runs and finds 03-04.
  EXPECT_EQ(s.sessions_judged, 0u);
  EXPECT_EQ(s.score, std::nullopt);
  EXPECT_EQ(s.prior_score, 90u);
  EXPECT_EQ(s.trend, Trend::kNoPrior);
  EXPECT_EQ(s.suggestion, std::nullopt);
}

TEST_F(DigestTest, LateUtcJudgmentBelongsToTheNextDayAheadOfUtc) {
  // Tokyo is nine hours ahead, so 23:30 UTC on 03-01 is 08:30 there on 03-02.
  judge("late", "2026-03-01T23:30:00.000Z", 80, R"(["Q4"])");
  const auto tokyo = day("2026-03-02", "Asia/Tokyo");
  EXPECT_EQ(tokyo.sessions_judged, 1u);
  EXPECT_EQ(tokyo.score, 80u);
  ASSERT_TRUE(tokyo.suggestion.has_value());
  EXPECT_EQ(tokyo.suggestion->rubric_item, "Q4");
  EXPECT_EQ(tokyo.suggestion->action_text, "Ask it to prove the change before you accept it.");

  // The same row read in UTC leaves 03-02 empty and puts the suggestion on 03-01, so the zone has
  // to reach the negative items as well as the statistics.
  const auto utc = day("2026-03-02", "UTC");
  EXPECT_EQ(utc.sessions_judged, 0u);
  EXPECT_EQ(utc.suggestion, std::nullopt);
  EXPECT_EQ(day("2026-03-01", "UTC").suggestion.value_or(Suggestion{}).rubric_item, "Q4");
}

// Repeats within one judgment count: Q2 gets 2 from new and 1 from mid, Q5 gets 1 from new and 2
// from old. At 3 each the smaller id wins.
TEST_F(DigestTest, EqualCountsGoToTheSmallerIdWithTheNewestSessionAsLink) {
  judge("old", "2026-03-01T09:00:00.000Z", 50, R"(["Q5","Q5"])");
  judge("mid", "2026-03-01T10:00:00.000Z", 50, R"(["Q2"])");
  judge("new", "2026-03-01T11:00:00.000Z", 50, R"(["Q2","Q5","Q2"])");
  const auto s = day("2026-03-01");
  ASSERT_TRUE(s.suggestion.has_value());
  EXPECT_EQ(*s.suggestion, (Suggestion{"Q2", 3, "State the constraints up front, not after the fact.", "new"}));
}

// Q9 wins by 2 to 1 although Q1 is the smaller id, so ids matter only between equal counts. The
// link is a, not the newer b, because b did not name Q9.
TEST_F(DigestTest, OtherItemsGetTheGeneralSentence) {
  judge("a", "2026-03-01T09:00:00.000Z", 50, R"(["Q9","Q9"])");
  judge("b", "2026-03-01T10:00:00.000Z", 50, R"(["Q1"])");
  const auto s = day("2026-03-01");
  ASSERT_TRUE(s.suggestion.has_value());
  EXPECT_EQ(*s.suggestion, (Suggestion{"Q9", 2, "Engage on the decision before the agent proceeds.", "a"}));
}

// The four rows hold NULL, text that is not JSON, an array with a number in it and an object. The
// valid Q1 in the third is dropped with the rest of its list, yet all four sessions still count as
// judged.
TEST_F(DigestTest, UnreadableNegativeItemsCountAsNone) {
  judge("a", "2026-03-01T09:00:00.000Z", 50);
  judge("b", "2026-03-01T10:00:00.000Z", 50, "not json");
  judge("c", "2026-03-01T11:00:00.000Z", 50, R"(["Q1",3])");
  judge("d", "2026-03-01T12:00:00.000Z", 50, R"({"Q1":1})");
  const auto s = day("2026-03-01");
  EXPECT_EQ(s.suggestion, std::nullopt);
  EXPECT_EQ(s.sessions_judged, 4u);
}

}  // namespace
}  // namespace dadid::daemon::digest
