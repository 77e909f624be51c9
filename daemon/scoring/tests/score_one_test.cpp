// The session scoring pass on a real ledger against a loopback mock provider.

#include <atomic>
#include <chrono>
#include <thread>

#include "scoring_fixture.hpp"

namespace dadid::daemon::scoring_worker::testing {
namespace {

using namespace std::chrono_literals;

// Runs score_one on the fixture's ledger and reads the stored rows back as text, with columns
// joined by "|" and SQL nulls shown as NULL. No offload is passed, so the judging request gets a
// thread of its own and these tests need no JobPool.
class ScoreOne : public ScoringFixture {
 protected:
  Result<std::size_t> run(const std::string& session, bool prefilter = true) {
    const auto s = stores();
    auto credential = keys_->get_credential();
    EXPECT_TRUE(credential.has_value() && credential->has_value());
    // A value no run produces: a later check for 0 then proves that score_one wrote the count
    // itself, even when it ended before any request.
    sent = 99;
    return score_one(s.sessions, s.turn_scores, s.judgments, *api_, **credential, session, clock(), prefilter, {},
                     &sent);
  }
  // Provider requests the last run says it sent.
  std::uint32_t sent = 0;
  std::vector<std::string> turn_scores() {
    return texts("SELECT seq, score, reason, scored_at, scorer_provider, scorer_model FROM turn_scores ORDER BY seq",
                 6);
  }
  std::vector<std::string> judgment() {
    return texts("SELECT score, level, p_count, n_count, insufficient_evidence, judged_at, judge_provider, "
                 "judge_model, origin_gate_version, requeued_for_gate FROM helm_judgments",
                 10);
  }
  // Ordered by id, so the rows come back in the order they were inserted.
  std::vector<std::string> history() {
    return texts("SELECT score, level, insufficient_evidence, judged_at, negative_item_ids, origin_gate_version "
                 "FROM helm_judgment_history ORDER BY id",
                 6);
  }
};

// The first run covers a fresh insert and the second, an hour later by the set clock, covers the
// update. Turn scores and the judgment are overwritten in place, while the history gains a row per
// judgment.
TEST_F(ScoreOne, StoresScoresInTheWindowAndTheEnforcedJudgmentThenUpdatesOnARerun) {
  // Prompts are seq 1 and 3; the model answers for seq 1..40.
  add_scorable("a");
  LogCapture logs;
  auto n = run("a");
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // Two, although the model answered for far more: scores for a seq that is not a prompt sent for
  // scoring are dropped.
  EXPECT_EQ(*n, 2u);
  const std::string first = kNow;
  EXPECT_EQ(turn_scores(), (std::vector<std::string>{"1|70|steered|" + first + "|NULL|NULL",
                                                     "3|70|steered|" + first + "|NULL|NULL"}));
  // Q4's only receipt is the assistant turn: it becomes NA.
  const auto row = judgment();
  ASSERT_EQ(row.size(), 1u);
  // P 3, N 1: balance 0.5, score 75.
  EXPECT_TRUE(row[0].starts_with("75|")) << row[0];
  // The tail reads as 3 P and 1 N verdicts, evidence sufficient, then time, provider, model and
  // the two gate columns. The level sits between the two checks and is left unchecked.
  EXPECT_TRUE(row[0].ends_with("|3|1|0|" + first + "|anthropic|claude-haiku-4-5-20251001|1|1")) << row[0];
  const auto stored = texts("SELECT verdicts_json FROM helm_judgments", 1).at(0);
  EXPECT_NE(stored.find(R"(["Q3",{"verdict":"N","receipts":[{"turnIndex":3,"quote":"b"}]}])"), std::string::npos);
  // The verdict loses its receipts along with its value, leaving an empty list.
  EXPECT_NE(stored.find(R"(["Q4",{"verdict":"NA","receipts":[]}])"), std::string::npos);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_TRUE(history()[0].starts_with("75|")) << history()[0];
  EXPECT_TRUE(history()[0].ends_with("|0|" + first + "|[\"Q3\"]|1")) << history()[0];
  EXPECT_EQ(logs.with("selected turns for scoring session_id=a events=4 selected=4 prefiltered_turns=0 "
                      "human_turns=2")
                .size(),
            1u);
  EXPECT_EQ(logs.with("helm rubric judgment recorded session_id=a").size(), 1u);

  set_now("2026-03-05T01:00:00.000Z");
  // Scores outside 0 to 100 are clamped when stored: 150 becomes 100 and -4 becomes 0. The empty
  // reason is stored as an empty string, not as null.
  nlohmann::json scores = {{"scores", {{{"seq", 1}, {"score", 150}, {"reason", "again"}},
                                       {{"seq", 3}, {"score", -4}, {"reason", ""}}}}};
  answer(scores, verdicts_json());
  ASSERT_EQ(run("a").value(), 2u);
  EXPECT_EQ(turn_scores(), (std::vector<std::string>{"1|100|again|2026-03-05T01:00:00.000Z|NULL|NULL",
                                                     "3|0||2026-03-05T01:00:00.000Z|NULL|NULL"}));
  EXPECT_EQ(judgment().size(), 1u);
  EXPECT_NE(judgment()[0].find("|2026-03-05T01:00:00.000Z|"), std::string::npos);
  const auto h = history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_NE(h[0].find(first), std::string::npos);
  EXPECT_NE(h[1].find("2026-03-05T01:00:00.000Z"), std::string::npos);
}

// A judge that answers with no verdicts has still succeeded: a judgment row is written with 0 P, 0
// N and the insufficient flag at 1, and score and level are null rather than 0. The turn scores do
// not depend on it.
TEST_F(ScoreOne, InsufficientEvidenceStoresNullScoreAndLevel) {
  add_scorable("a");
  answer(scores_for_all(), nlohmann::json::object());
  ASSERT_EQ(run("a").value(), 2u);
  EXPECT_EQ(judgment(),
            std::vector<std::string>{std::string("NULL|NULL|0|0|1|") + kNow +
                                     "|anthropic|claude-haiku-4-5-20251001|1|1"});
  EXPECT_EQ(history(), std::vector<std::string>{std::string("NULL|NULL|1|") + kNow + "|[]|1"});
}

// The second run gets a 503 for the judging request only. It must store the new turn scores and
// log a warning, while the judgment and its history stay exactly as the first run left them.
TEST_F(ScoreOne, AFailedJudgeKeepsTheOldJudgmentAndTheScoresAreStillStored) {
  add_scorable("a");
  ASSERT_EQ(run("a").value(), 2u);
  const auto before = judgment();
  set_now("2026-03-05T01:00:00.000Z");
  respond_with([](const RecordedRequest& r) {
    if (!asks_for(r, "record_turn_scores")) return MockResponse{503, "{}"};
    // Only seq 3 is scored this time and without a reason, so the run returns 1 and the reason is
    // stored empty.
    return MockResponse{200, messages_answer("record_turn_scores", {{"scores", {{{"seq", 3}, {"score", 12}}}}})};
  });
  LogCapture logs;
  ASSERT_EQ(run("a").value(), 1u);
  EXPECT_EQ(judgment(), before);
  EXPECT_EQ(history().size(), 1u);
  // Seq 3 is still the second row: the seq 1 score from the first run is kept when the new answer
  // leaves it out.
  EXPECT_EQ(turn_scores().at(1), "3|12||2026-03-05T01:00:00.000Z|NULL|NULL");
  EXPECT_EQ(logs.with("turn scores stored; rubric judgement unavailable from this provider session_id=a "
                      "provider=anthropic error=http error: anthropic helm judge returned status 503")
                .size(),
            1u);
}

// The reverse of the case above: the turn scores decide the outcome. Both requests went out, but
// the good verdicts are discarded with the failed scoring, so no table holds half a result.
TEST_F(ScoreOne, AFailedScoringWritesNothingEvenWhenJudgingWorked) {
  add_scorable("a");
  respond_with([](const RecordedRequest& r) {
    if (asks_for(r, "record_turn_scores")) return MockResponse{429, "{}"};
    return MockResponse{200, messages_answer("record_helm_verdicts", verdicts_json())};
  });
  auto n = run("a");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "http error: anthropic score returned status 429");
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_TRUE(turn_scores().empty());
  EXPECT_TRUE(judgment().empty());
}

TEST_F(ScoreOne, SendsBothRequestsAtOnce) {
  add_scorable("a");
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  respond_with([&](const RecordedRequest& r) {
    const int now = ++in_flight;
    int seen = most.load();
    // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop ends
    // once this count is stored or another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the other request to arrive while this one waits.
    std::this_thread::sleep_for(300ms);
    --in_flight;
    const bool scoring = asks_for(r, "record_turn_scores");
    return MockResponse{200, scoring ? messages_answer("record_turn_scores", scores_for_all())
                                     : messages_answer("record_helm_verdicts", verdicts_json())};
  });
  ASSERT_EQ(run("a").value(), 2u);
  // Requests sent one after another would leave the peak at 1.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ScoreOne, NothingToScoreMakesNoRequest) {
  LogCapture logs;
  // No events at all.
  const store::AgentSessionStore sessions(pool());
  protocol::AgentSession empty;
  empty.id = "empty";
  empty.started_at = kNow;
  empty.redaction_policy_version = "v1";
  ASSERT_TRUE(sessions.upsert_session(empty));
  EXPECT_EQ(run("empty").value(), 0u);
  EXPECT_EQ(sent, 0u);
  // Every prompt pre-filtered away.
  add_session("trivial", {{"k"}, {" "}}, kNow, false);
  EXPECT_EQ(run("trivial").value(), 0u);
  EXPECT_EQ(sent, 0u);
  // Both cases so far end silently; only the next one, with prompts but no human author, logs a
  // line.
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
  // Prompts, but none a person wrote.
  add_session("agent", {{"agent prompt here", Authorship::kAgent}});
  EXPECT_EQ(run("agent").value(), 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(logs.with("no human-authored prompts; nothing scored and no provider call made session_id=agent "
                      "selected=2")
                .size(),
            1u);
  EXPECT_TRUE(server_.requests().empty());
  // With the switch off a short prompt is sent.
  add_session("short", {{"k"}, {"ok"}});
  // The same "k" that was filtered out above now counts, because the pre-filter is switched off
  // for this run.
  ASSERT_TRUE(run("short", false).has_value());
  // The server's list covers the whole test, so 2 also confirms that the earlier sessions sent
  // nothing.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(sent, 2u);
}

// Each prompt is followed by an assistant turn, so the three prompts have seq 1, 3 and 5. "k" at
// seq 1 is filtered out, which leaves two human turns to score.
TEST_F(ScoreOne, PrefilteredPromptsAreCountedAndLeftOut) {
  add_session("a", {{"k"}, {"use the retry helper"}, {"keep the diff small"}});
  LogCapture logs;
  ASSERT_EQ(run("a").value(), 2u);
  EXPECT_EQ(logs.with("prefiltered_turns=1 human_turns=2").size(), 1u) << ::testing::PrintToString(logs.lines());
  // Scores for seq 1 (the skipped prompt) are dropped.
  EXPECT_EQ(texts("SELECT seq FROM turn_scores ORDER BY seq", 1), (std::vector<std::string>{"3", "5"}));
}

}  // namespace
}  // namespace dadid::daemon::scoring_worker::testing
