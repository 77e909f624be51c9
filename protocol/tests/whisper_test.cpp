/*
 * Exercises the generic JSON values of whisper candidates and decisions, the parsing and filtering
 * rules of nudge modes, and the wire strings of training labels. Expected texts have sorted keys,
 * because they are produced through the generic value and not by a direct writer. The mode tests
 * cover two separate steps: turning a word into a mode, then deciding by confidence whether that
 * mode keeps a card.
 */
#include "dadid_protocol/nudge_mode.hpp"
#include "dadid_protocol/training.hpp"
#include "dadid_protocol/whisper.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

TEST(WhisperCandidate, GenericValueHasSortedKeysAndEmptyLists) {
  // The two empty braces are the memory ids and evidence references. They must be written as empty
  // arrays, not left out, so the set of keys is the same for a bare candidate as for a full one.
  const WhisperCandidate c{"w1", SignalClass::kConventionDrift, "one", "deep", {}, {}, "ctx"};
  EXPECT_EQ(json::write_value(to_value(c)),
            R"({"contextSummary":"ctx","depthContent":"deep","evidenceRefs":[],"id":"w1","memoryIds":[],)"
            R"("oneLine":"one","signalClass":"convention_drift"})");
  const WhisperCandidate full{"w2", SignalClass::kPriorSolution, "o", "d", {"m1", "dec_1"}, {"file:a.rs"}, "c"};
  EXPECT_EQ(to_value(full)["memoryIds"], nlohmann::json::parse(R"(["m1","dec_1"])"));
  EXPECT_EQ(to_value(full)["evidenceRefs"], nlohmann::json::parse(R"(["file:a.rs"])"));
  EXPECT_EQ(to_value(SignalClass::kConventionGuidance), nlohmann::json("convention_guidance"));
  EXPECT_EQ(to_value(SignalClass::kPriorSolution), nlohmann::json("prior_solution"));
}

TEST(WhisperDecision, GenericValue) {
  // 0.25 and 0.5 are exact in binary, so the expected text does not hinge on how doubles are
  // rounded for printing.
  const WhisperDecision kept{"w1", false, 0.25, 0.5, "below threshold; kept for training", true};
  EXPECT_EQ(json::write_value(to_value(kept)),
            R"({"candidateId":"w1","reason":"below threshold; kept for training","score":0.25,"show":false,)"
            R"("suppressedForTraining":true,"threshold":0.5})");
  // JSON has no notation for NaN or infinity, so both come out as null while their keys stay in
  // place.
  const WhisperDecision odd{"w2", true, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), "score >= threshold", false};
  EXPECT_EQ(json::write_value(to_value(odd)),
            R"({"candidateId":"w2","reason":"score >= threshold","score":null,"show":true,)"
            R"("suppressedForTraining":false,"threshold":null})");
}

TEST(NudgeMode, FromWire) {
  struct Case {
    std::string text;
    std::optional<NudgeMode> mode;
  };
  // Each mode has two accepted words, matched without regard to ASCII case. Nothing is trimmed and
  // the whole text must match, so a space, a newline or a longer word such as quieter gives no
  // mode. The explicit length of 4 keeps the zero byte after low; without it the string would end
  // at low and match kQuiet.
  const std::vector<Case> cases = {
      {"verbose", NudgeMode::kVerbose},   {"high", NudgeMode::kVerbose},      {"HIGH", NudgeMode::kVerbose},
      {"balanced", NudgeMode::kBalanced}, {"medium", NudgeMode::kBalanced},   {"MEDIUM", NudgeMode::kBalanced},
      {"BaLaNcEd", NudgeMode::kBalanced}, {"quiet", NudgeMode::kQuiet},       {"QUIET", NudgeMode::kQuiet},
      {"Low", NudgeMode::kQuiet},         {"", std::nullopt},                 {" quiet", std::nullopt},
      {"quiet ", std::nullopt},           {"quiet\n", std::nullopt},          {"quieter", std::nullopt},
      {"loud", std::nullopt},             {"H\xc4\xb0GH", std::nullopt},      {std::string("low\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nudge_mode_from_wire(c.text), c.mode) << c.text;
  }
}

TEST(NudgeMode, KeepsCardsByConfidence) {
  using C = Confidence;
  struct Case {
    NudgeMode mode;
    bool low, medium, high;
  };
  // Each stricter mode drops one more level from the bottom: verbose keeps all three, balanced
  // drops low, and quiet keeps high alone.
  for (const auto& c : {Case{NudgeMode::kVerbose, true, true, true}, Case{NudgeMode::kBalanced, false, true, true},
                        Case{NudgeMode::kQuiet, false, false, true}}) {
    EXPECT_EQ(nudge_mode_keeps(c.mode, C::kLow), c.low);
    EXPECT_EQ(nudge_mode_keeps(c.mode, C::kMedium), c.medium);
    EXPECT_EQ(nudge_mode_keeps(c.mode, C::kHigh), c.high);
  }
}

TEST(TrainingLabel, WireStrings) {
  EXPECT_EQ(json::write(TrainingLabel::kNegative), R"("negative")");
  EXPECT_EQ(json::read_text<TrainingLabel>(R"("positive")"), TrainingLabel::kPositive);
  // Labels are matched by exact case, unlike the nudge mode words above.
  EXPECT_FALSE(json::read_text<TrainingLabel>(R"("Positive")"));
}

}  // namespace
