// Prompt learning: which corrections teach an adjustment, its size and
// texts, dismissal, and the register's JSON in declared key order.

#include <gtest/gtest.h>

#include "daemon/base/read_file.hpp"
#include "daemon/steering/prompt_learning.hpp"

namespace dadid::daemon::prompt_learning {
namespace {

using store::PromptCalibration;

// Checks how derive turns stored score corrections into learned adjustments per band. This builder
// makes the rows for the threshold and dismissal tests, find picks an inference out of the result
// by its "band:direction" id, and the last test compares a whole register with a golden file.
// Chained add calls put supporting and opposing rows into one list, and derive takes that list
// together with the ids the user dismissed.
struct Corrections {
  std::vector<PromptCalibration> rows;
  Corrections& add(std::size_t n, const std::string& label, std::optional<std::string> band) {
    for (std::size_t i = 0; i < n; ++i) {
      // Numbering continues across chained calls, so add(5).add(3) yields seq 0 to 7 without
      // repeats, spread over s0, s1 and s2. The day falls as k grows, from 28 down to 9 before
      // wrapping, so rows start out newest first and derive has to sort them itself.
      const auto k = rows.size();
      rows.push_back({fmt::format("s{}", k % 3), static_cast<std::int64_t>(k), label, 40, band, std::nullopt,
                      fmt::format("2026-02-{:02}T09:00:00.000Z", 28 - k % 20)});
    }
    return *this;
  }
};

// The result points into the list, so the register must outlive it; null means no inference has
// that id.
const LearnedInference* find(const std::vector<LearnedInference>& list, std::string_view id) {
  for (const auto& i : list) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

TEST(PromptLearning, Thresholds) {
  struct Case {
    std::string name;
    Corrections corrections;
    std::string id;
    std::optional<std::int64_t> adjustment;  // nothing: no inference
    std::uint64_t opposing = 0;
  };
  // The size follows the share of supporting rows, not their lead: 6 against 1 and 9 against 4
  // both lead by five, yet give 8 and 4, while an unopposed five gives 12. Five against three
  // reaches the minimum count but teaches nothing. Both "agree" and the opposite label oppose;
  // "meh" does neither. Too harsh raises the score, too kind lowers it.
  std::vector<Case> cases = {
      {"four harsh", Corrections().add(4, "too_harsh", "vague"), "vague:too_harsh", std::nullopt},
      {"five harsh three agree", Corrections().add(5, "too_harsh", "thin").add(3, "agree", "thin"), "thin:too_harsh",
       std::nullopt},
      {"six harsh, two kind, one agree",
       Corrections().add(6, "too_harsh", "thin").add(2, "too_kind", "thin").add(1, "agree", "thin"),
       "thin:too_harsh", 4, 3},
      {"six harsh one agree", Corrections().add(6, "too_harsh", "thin").add(1, "agree", "thin"), "thin:too_harsh", 8,
       1},
      {"five kind", Corrections().add(5, "too_kind", "stamp"), "stamp:too_kind", -12, 0},
      {"nine harsh four kind", Corrections().add(9, "too_harsh", "strong").add(4, "too_kind", "strong"),
       "strong:too_harsh", 4, 4},
      {"unknown band", Corrections().add(20, "too_harsh", "Vague"), "Vague:too_harsh", std::nullopt},
      {"no band", Corrections().add(9, "too_harsh", std::nullopt).add(9, "too_harsh", "  "), "", std::nullopt},
      {"other labels count nowhere", Corrections().add(5, "too_kind", "delegate").add(9, "meh", "delegate"),
       "delegate:too_kind", -12, 0},
  };
  for (const auto& c : cases) {
    const auto reg = derive(c.corrections.rows, {});
    // Every row is counted here, even those with no usable band or label, so the "no band" case
    // still reports 18.
    EXPECT_EQ(reg.corrections_considered, c.corrections.rows.size()) << c.name;
    EXPECT_EQ(reg.min_supporting, 5u);
    EXPECT_TRUE(reg.dismissed.empty());
    const auto* got = find(reg.active, c.id);
    ASSERT_EQ(got != nullptr, c.adjustment.has_value()) << c.name;
    // This also shows that the opposite direction raised nothing, and it is the real check for the
    // "no band" case, whose id is empty.
    EXPECT_EQ(reg.active.size(), c.adjustment ? 1u : 0u) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->score_adjustment, *c.adjustment) << c.name;
    EXPECT_EQ(got->opposing, c.opposing) << c.name;
    // Adjustments are keyed by band alone, without the direction that is part of the id.
    EXPECT_EQ(reg.adjustments.at(got->band), *c.adjustment) << c.name;
    EXPECT_EQ(got->citations.size(), got->supporting) << c.name;
  }
}

TEST(PromptLearning, TextsCitationsAndDismissal) {
  // The rows are copied out before the temporary builder dies; binding a reference here would
  // dangle.
  auto corrections = Corrections().add(5, "too_kind", "stamp").add(6, "too_harsh", "thin").rows;
  const auto reg = derive(corrections, {});
  const auto* stamp = find(reg.active, "stamp:too_kind");
  ASSERT_NE(stamp, nullptr);
  EXPECT_EQ(stamp->statement, "Dadid learned: you hold a short approval to a higher bar than Dadid does.");
  EXPECT_EQ(stamp->evidence_line, "Based on 5 corrections.");
  EXPECT_EQ(stamp->direction, "too_kind");
  // Oldest first, then by session and turn.
  for (std::size_t i = 1; i < stamp->citations.size(); ++i) {
    const auto& a = stamp->citations[i - 1];
    const auto& b = stamp->citations[i];
    EXPECT_TRUE(std::tie(a.created_at, a.session_id, a.seq) <= std::tie(b.created_at, b.session_id, b.seq));
  }
  // Bands in byte order: stamp before thin.
  ASSERT_EQ(reg.active.size(), 2u);
  EXPECT_EQ(reg.active[0].band, "stamp");

  // A dismissed inference moves to its own list with a zero score and leaves the adjustments map.
  // The second id matches no inference in these rows and so adds no entry.
  const auto dismissed = derive(corrections, {"thin:too_harsh", "vague:too_kind"});
  ASSERT_EQ(dismissed.active.size(), 1u);
  ASSERT_EQ(dismissed.dismissed.size(), 1u);
  EXPECT_EQ(dismissed.dismissed[0].id, "thin:too_harsh");
  EXPECT_EQ(dismissed.dismissed[0].score_adjustment, 0);
  EXPECT_TRUE(dismissed.dismissed[0].dismissed);
  EXPECT_EQ(dismissed.adjustments, (std::map<std::string, std::int64_t>{{"stamp", -12}}));

  const auto none = derive({}, {});
  // Empty lists and maps are still written out, and the exact string fixes the key order.
  EXPECT_EQ(json::write(none), R"({"active":[],"dismissed":[],"adjustments":{},"correctionsConsidered":0,"minSupporting":5})");
}

TEST(PromptLearning, GoldenRegister) {
  std::vector<PromptCalibration> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back({"sess-b", 10 + i, "too_harsh", 35, std::string("thin"),
                    i == 0 ? std::optional<std::string>("I gave the context two turns earlier") : std::nullopt,
                    fmt::format("2026-03-0{}T08:00:00.000Z", 6 - i)});
  }
  rows.push_back({"sess-a", 3, "agree", 40, std::string("thin"), std::nullopt, "2026-03-01T08:00:00.000Z"});
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"sess-a", 20 + i, "too_kind", std::nullopt, std::string("vague"), std::nullopt,
                    "2026-03-02T08:00:00.000Z"});
  }
  // A row without a band teaches nothing but still counts, making 13 corrections considered.
  rows.push_back({"sess-a", 40, "too_harsh", 50, std::nullopt, std::nullopt, "2026-03-02T08:00:00.000Z"});
  const auto reg = derive(rows, {"vague:too_kind"});
  auto golden = read_file_bytes(std::string(DADID_SOURCE_DIR) + "/daemon/steering/tests/golden/learned_register.json");
  ASSERT_TRUE(golden);
  while (!golden->empty() && golden->back() == '\n') golden->pop_back();
  EXPECT_EQ(json::write(reg), *golden);
  // A citation is the stored row as the store writes it.
  std::string citations;
  // Dismissing the vague inference leaves thin as the only active one, so index 0 is the six harsh
  // rows, which derive must have put in date order.
  for (const auto& c : reg.active[0].citations) citations += (citations.empty() ? "" : ",") + store::to_json(c);
  EXPECT_NE(golden->find("\"citations\":[" + citations + "]"), std::string::npos);
  // It reads back to the same register.
  EXPECT_EQ(json::read_text<LearnedRegister>(*golden).value(), reg);
}

}  // namespace
}  // namespace dadid::daemon::prompt_learning
