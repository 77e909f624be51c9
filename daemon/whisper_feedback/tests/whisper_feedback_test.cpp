/*
 * Records the same verdict twice with a fixed clock and checks the JSON reply, the audit row ids
 * and the stored times. The second verdict matters because it finds a non-empty audit log, which
 * changes how its row id is built.
 */
#include "daemon/whisper_feedback/whisper_feedback.hpp"

#include <gtest/gtest.h>

#include "dadid_json/writer.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::whisper_feedback {
namespace {

constexpr const char* kVerdictNow = "2026-03-01T10:00:00.000Z";

class WhisperVerdicts : public store::testutil::LedgerTest {
 protected:
  Result<MovedThreshold> record_verdict(std::string candidate, whisper::WhisperFeedbackKind kind) {
    Verdict verdict{std::move(candidate), protocol::SignalClass::kPriorSolution, kind, "local"};
    return record({pool(), [] { return std::string(kVerdictNow); }}, {}, verdict);
  }
};

TEST_F(WhisperVerdicts, TheDepsClockStampsTheMoveAndEachChainedAuditRow) {
  auto first = record_verdict("c1", whisper::WhisperFeedbackKind::kDismiss);
  ASSERT_TRUE(first) << first.error().display();
  // One dismissal from the default 0.6 gives 0.65; the reply carries the value after the move.
  EXPECT_EQ(json::write(*first), R"({"candidateId":"c1","signalClass":"prior_solution","threshold":0.65})");
  ASSERT_TRUE(record_verdict("c1", whisper::WhisperFeedbackKind::kDismiss));

  const auto ids = texts("SELECT id FROM audit WHERE action = 'feedback_recorded' ORDER BY sequence");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "aud_c1");
  // The second names the chain head it follows.
  EXPECT_EQ(ids[1].size(), std::string("aud_c1_").size() + 8) << ids[1];
  EXPECT_TRUE(ids[1].starts_with("aud_c1_")) << ids[1];
  EXPECT_EQ(texts("SELECT updated_at FROM whisper_thresholds"), std::vector<std::string>{kVerdictNow});
  // Both audit rows share one timestamp, which is why the ids above are ordered by sequence and
  // not by time.
  EXPECT_EQ(texts("SELECT occurred_at FROM audit"), (std::vector<std::string>{kVerdictNow, kVerdictNow}));
}

}  // namespace
}  // namespace dadid::daemon::whisper_feedback
