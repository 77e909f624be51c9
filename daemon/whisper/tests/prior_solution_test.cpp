// The observation both front ends share, over a real ledger for the
// thresholds and a scripted memory: what the back ends cannot produce (a hit
// without a memory id, a failing search) is scripted here.

#include "daemon/whisper/prior_solution.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "dadid_json/writer.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::whisper {
namespace {

class ScriptedMemory final : public memory::MemoryProvider {
 public:
  Result<std::vector<protocol::MemoryHit>> answer = std::vector<protocol::MemoryHit>{};
  mutable std::uint64_t last_limit = 0;

  memory::ProviderCapabilities capabilities() const override { return {"scripted"}; }
  Result<std::vector<protocol::MemoryHit>> hits_for_event(const protocol::DadidEvent&, memory::Seeds) const override {
    return std::vector<protocol::MemoryHit>{};
  }
  Result<std::vector<protocol::MemoryHit>> search(std::string_view, memory::Seeds, std::uint64_t limit) const override {
    last_limit = limit;
    return answer;
  }
  Result<void> ingest(const protocol::MemoryAtom&) const override { return fail(DaemonError::unsupported("ingest")); }
  Result<std::optional<protocol::MemoryAtom>> get(std::string_view) const override {
    return std::optional<protocol::MemoryAtom>{};
  }
  Result<std::vector<protocol::MemoryAtom>> list_recent(std::uint64_t) const override {
    return std::vector<protocol::MemoryAtom>{};
  }
  Result<void> delete_(std::string_view) const override { return fail(DaemonError::unsupported("delete")); }
};

// Counts its calls and gives a fixed triple.
class CountingScorer final : public RelevanceScorer {
 public:
  mutable std::atomic<int> calls{0};
  FeatureVector features(std::string_view, std::span<const protocol::MemoryHit>) const override {
    ++calls;
    return {0.5, 0.5, 0.5};  // just under 0.5 under the gate
  }
};

class PriorSolution : public store::testutil::LedgerTest {
 protected:
  std::expected<std::vector<ShownWhisper>, ObserveError> observe(const RelevanceScorer& scorer,
                                                                 std::string_view user = "local") {
    return prior_solution_whispers(memory_, scorer, pool(), "fix the flaky login test", "flaky", user);
  }
  ScriptedMemory memory_;
};

TEST_F(PriorSolution, OneTripleForAllHitsAndHitsWithoutAnIdOnlyFeedTheFeatures) {
  // The first hit has no memory id: it is what the heuristic scores, yet it
  // gives no candidate.
  memory_.answer = std::vector<protocol::MemoryHit>{
      {std::nullopt, "fix the flaky login test", 0.9, std::nullopt},
      {"m-1", "something else entirely", 0.5, std::nullopt},
      {"m-2", "another note", std::nullopt, std::nullopt},
  };
  const HeuristicScorer heuristic;
  auto shown = observe(heuristic);
  ASSERT_TRUE(shown) << shown.error().error.display();
  EXPECT_EQ(memory_.last_limit, kPriorSolutionHits);
  // Jaccard 1 with the id-less hit: 0.7 for both candidates.
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ((*shown)[0].candidate.id, "whisper_prior_m-1");
  EXPECT_EQ((*shown)[1].candidate.id, "whisper_prior_m-2");
  for (const auto& s : *shown) {
    EXPECT_DOUBLE_EQ(s.decision.score, 0.7);
    EXPECT_EQ(s.decision.threshold, 0.6);
    EXPECT_EQ(s.decision.candidate_id, s.candidate.id);
  }

  CountingScorer counting;
  sql("INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) "
      "VALUES ('low', 'prior_solution', 0.45, 't')");
  shown = observe(counting, "low");
  ASSERT_TRUE(shown);
  EXPECT_EQ(counting.calls.load(), 1);
  EXPECT_EQ(shown->size(), 2u);  // the shared score clears 0.45
  // The local user's default 0.6 keeps them back.
  shown = observe(counting);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->empty());
  EXPECT_EQ(counting.calls.load(), 2);
}

TEST_F(PriorSolution, FailuresNameTheirStep) {
  memory_.answer = fail(DaemonError::database("search exploded"));
  const HeuristicScorer heuristic;
  auto shown = observe(heuristic);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().step, ObserveStep::kSearch);
  EXPECT_EQ(shown.error().error.display(), "database error: search exploded");

  memory_.answer = std::vector<protocol::MemoryHit>{{"m-1", "note", 0.5, std::nullopt}};
  sql("INSERT INTO whisper_thresholds (user_id, signal_class, threshold, updated_at) "
      "VALUES ('local', 'prior_solution', 'high', 't')");
  shown = observe(heuristic);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().step, ObserveStep::kThreshold);
  EXPECT_EQ(shown.error().error.display(), "database error: threshold get: stored threshold is not a number");

  // No hits need no threshold: the broken row is never read.
  memory_.answer = std::vector<protocol::MemoryHit>{};
  shown = observe(heuristic);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->empty());
}

TEST(ShownAnswer, KeysSortedAndANonFiniteScoreIsNull) {
  ShownWhisper s;
  s.candidate.id = "c";
  s.candidate.one_line = "o";
  s.decision.candidate_id = "c";
  s.decision.score = std::numeric_limits<double>::quiet_NaN();
  s.decision.threshold = 0.6;
  s.decision.reason = "r";
  const std::vector<ShownWhisper> list{s};
  EXPECT_EQ(json::write_value(shown_answer(list)),
            R"({"shown":[{"candidate":{"contextSummary":"","depthContent":"","evidenceRefs":[],"id":"c",)"
            R"("memoryIds":[],"oneLine":"o","signalClass":"prior_solution"},"decision":{"candidateId":"c",)"
            R"("reason":"r","score":null,"show":false,"suppressedForTraining":false,"threshold":0.6}}]})");
  EXPECT_EQ(json::write_value(shown_answer({})), R"({"shown":[]})");
}

}  // namespace
}  // namespace dadid::daemon::whisper
