/*
 * Checks how users' answers about a prompt's score are stored, cleaned up and read back as rows
 * and as JSON. The tests write through upsert() and then look either at recent() or directly at
 * the table, so that both the returned and the stored form are covered. A session and turn
 * together identify an answer.
 */
#include <gtest/gtest.h>

#include "daemon/store/prompt_calibration_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class PromptCalibrations : public testutil::LedgerTest {
 protected:
  // A new store is built for every call, so whatever one call sees of another has passed through
  // the ledger.
  PromptCalibrationStore store() const { return PromptCalibrationStore(pool()); }
};

// Session s1 and turn 4 are fixed, so repeated upserts of this answer hit the same row.
PromptCalibration answer(std::string label, std::optional<std::string> reason, std::string at) {
  return PromptCalibration{"s1", 4, std::move(label), 62, "vague ask", std::move(reason), std::move(at)};
}

TEST_F(PromptCalibrations, AnsweringATurnAgainReplacesTheAnswer) {
  ASSERT_TRUE(store().upsert(answer("too_harsh", "it was fine", "2026-01-01T00:00:00.000Z")).has_value());
  ASSERT_TRUE(store().upsert(answer("agree", "  on reflection  ", "2026-01-02T00:00:00.000Z")).has_value());
  PromptCalibration other{"s2", 0, "too_kind", std::nullopt, std::nullopt, std::nullopt, "2026-01-03T00:00:00.000Z"};
  ASSERT_TRUE(store().upsert(other).has_value());

  auto rows = store().recent(10);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  // Newest first: the other session's answer of 3 January precedes the replacement of 2 January.
  // The first answer is gone, and the surrounding spaces of the second are trimmed.
  EXPECT_EQ(*rows, (std::vector<PromptCalibration>{other, answer("agree", "on reflection", "2026-01-02T00:00:00.000Z")}));
  EXPECT_EQ(store().recent(1).value().size(), 1u);
  // Absent values are written as null and their keys are kept.
  EXPECT_EQ(to_json(other), R"({"sessionId":"s2","seq":0,"label":"too_kind","shownScore":null,"shownIssue":null,)"
                            R"("reason":null,"createdAt":"2026-01-03T00:00:00.000Z"})");
  EXPECT_EQ(to_json(rows->at(1)), R"({"sessionId":"s1","seq":4,"label":"agree","shownScore":62,)"
                                  R"("shownIssue":"vague ask","reason":"on reflection","createdAt":"2026-01-02T00:00:00.000Z"})");
}

TEST_F(PromptCalibrations, ReasonIsTrimmedAndCutToItsFirst280Characters) {
  std::string long_reason;
  for (int i = 0; i < 300; ++i) long_reason += "é";  // two bytes, one character
  // 300 characters take 600 bytes, and the first 280 take 560. Cutting at 280 bytes would keep
  // only 140 of them. A blank reason becomes empty text, and the wide space U+3000 is trimmed like
  // an ordinary one.
  const std::pair<std::string, std::string> cases[] = {
      {long_reason, long_reason.substr(0, 560)},
      {"  ", ""},
      {"\u3000why\n", "why"},
  };
  for (const auto& [in, want] : cases) {
    ASSERT_TRUE(store().upsert(answer("agree", in, "t")).has_value());
    EXPECT_EQ(texts("SELECT reason FROM prompt_calibration"), std::vector<std::string>{want});
  }
  // No reason at all is stored as NULL, apart from the empty text a blank one gives.
  ASSERT_TRUE(store().upsert(answer("agree", std::nullopt, "t")).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_calibration WHERE reason IS NULL"), 1);
}

TEST_F(PromptCalibrations, RefusesABlankSessionOrANegativeTurn) {
  auto blank = answer("agree", std::nullopt, "t");
  blank.session_id = " \t";
  auto r = store().upsert(blank);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DaemonError::invalid_input("a calibration row must name its session"));
  auto negative = answer("agree", std::nullopt, "t");
  // Turn 0 is valid, as the first test stores it, so -1 is the nearest value to be refused.
  negative.seq = -1;
  r = store().upsert(negative);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DaemonError::invalid_input("a calibration row must name a non-negative turn"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_calibration"), 0);
}

}  // namespace
}  // namespace dadid::daemon::store
