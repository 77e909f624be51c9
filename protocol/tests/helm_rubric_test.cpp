/*
 * Checks the scoring of a twelve-item rubric and the storage of its verdicts. Items answered P or
 * N feed judge, which derives counts, a score, a balance and a level; too few answers leave the
 * score and level empty. Separately, enforce_human_receipts turns P and N verdicts into NA unless
 * a receipt points at a turn with a human role. The remaining tests cover decoding of single
 * verdicts and the ordered list of id and verdict pairs used for storage.
 */
#include "dadid_protocol/helm_rubric.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// A verdict with one receipt on turn 1 (P/N) or none (NA).
ItemVerdictEntry item(const std::string& id, Verdict v) {
  ItemVerdict iv{v, {}};
  // judge counts a P without receipts as NA, so an answered item needs one to take part in the
  // score.
  if (v != Verdict::kNA) iv.receipts.push_back({1, "quote"});
  return {id, iv};
}

// The twelve items, NA except those listed.
ItemVerdicts rubric(const std::vector<std::pair<int, Verdict>>& answered) {
  ItemVerdicts out;
  for (int q = 1; q <= 12; ++q) out.push_back(item("Q" + std::to_string(q), Verdict::kNA));
  // Item q sits at index q - 1, so q must be 1 to 12. Tests below rely on this layout when they
  // address an item by index.
  for (const auto& [q, v] : answered) out[static_cast<std::size_t>(q - 1)] = item("Q" + std::to_string(q), v);
  return out;
}

constexpr auto P = Verdict::kP;
constexpr auto N = Verdict::kN;

TEST(HelmRubric, JudgeReproducesTheWorkedCases) {
  struct Case {
    const char* name;
    ItemVerdicts verdicts;
    std::optional<std::uint32_t> score;
    std::optional<std::string> level;
    std::optional<double> balance;
    std::uint64_t p;
    std::uint64_t n;
  };
  // Score is the share of P among answered items, with halves rounded up: 1 of 8 is 12.5 and gives
  // 13. Balance is (P - N) / (P + N), so 1 P and 7 N give -6 / 8 = -0.75. The score alone does not
  // settle the level: 75 appears with both B and C, depending on which dimensions hold a P or an
  // N.
  std::vector<Case> cases = {
      {"four P across D1 D2 D3 D5", rubric({{1, P}, {3, P}, {5, P}, {9, P}}), 100, "A", 1.0, 4, 0},
      {"N in D4 blocks A", rubric({{1, P}, {5, P}, {9, P}, {7, N}}), 75, "B", 0.5, 3, 1},
      {"one P three N", rubric({{1, P}, {2, N}, {3, N}, {4, N}}), 25, "D", -0.5, 1, 3},
      {"no P in D1 or D4 falls to rule 5", rubric({{3, P}, {4, P}, {9, P}, {1, N}}), 75, "C", 0.5, 3, 1},
      {"four N", rubric({{1, N}, {2, N}, {3, N}, {4, N}}), 0, "E", -1.0, 0, 4},
      {"one P seven N rounds 12.5 up",
       rubric({{1, P}, {2, N}, {3, N}, {4, N}, {5, N}, {6, N}, {7, N}, {8, N}}), 13, "D", -0.75, 1, 7},
      {"seven P one N rounds 87.5 up",
       rubric({{1, P}, {2, P}, {3, P}, {4, P}, {5, P}, {6, P}, {9, P}, {12, N}}), 88, "A", 0.75, 7, 1},
      {"equal counts give 50", rubric({{1, P}, {5, P}, {2, N}, {6, N}}), 50, "C", 0.0, 2, 2},
      {"P in D1 and D4 with N <= P but two N", rubric({{1, P}, {7, P}, {2, N}, {8, N}}), 50, "C", 0.0, 2, 2},
      {"B through D4 with one N", rubric({{1, P}, {7, P}, {8, P}, {12, N}}), 75, "B", 0.5, 3, 1},
      {"D6 alone is never tested", rubric({{11, P}, {12, P}, {2, N}, {4, N}, {6, N}}), 40, "D", -0.2, 2, 3},
  };
  for (const auto& c : cases) {
    const auto j = judge(c.verdicts);
    EXPECT_FALSE(j.insufficient_evidence) << c.name;
    EXPECT_EQ(j.score, c.score) << c.name;
    EXPECT_EQ(j.level, c.level) << c.name;
    // Compared without tolerance, so the order of arithmetic matters: (2 - 3) / 5 gives exactly
    // the double written as -0.2, while 0.4 - 0.6 misses it slightly.
    EXPECT_EQ(j.balance, c.balance) << c.name;
    EXPECT_EQ(j.p_count, c.p) << c.name;
    EXPECT_EQ(j.n_count, c.n) << c.name;
    EXPECT_EQ(j.rubric_version, "1.0") << c.name;
  }
}

TEST(HelmRubric, InsufficientEvidence) {
  // Three P: balance kept, score and level absent.
  auto three = judge(rubric({{1, P}, {3, P}, {5, P}}));
  // Three answers are one short, as the four-answer cases above are all judged. Balance needs no
  // such minimum: 3 P and no N give 1.0.
  EXPECT_TRUE(three.insufficient_evidence);
  EXPECT_EQ(three.score, std::nullopt);
  EXPECT_EQ(three.level, std::nullopt);
  EXPECT_EQ(three.balance, 1.0);
  EXPECT_EQ(three.p_count, 3u);

  auto none = judge(rubric({}));
  EXPECT_TRUE(none.insufficient_evidence);
  // With nothing answered, P + N is zero and there is no ratio to form, so balance is absent
  // instead of 0.
  EXPECT_EQ(none.balance, std::nullopt);
  EXPECT_EQ(none.p_count, 0u);
  EXPECT_EQ(none.n_count, 0u);

  auto empty = judge({});
  EXPECT_TRUE(empty.insufficient_evidence);
  EXPECT_EQ(empty.balance, std::nullopt);
  // assign_level returns a level even for an empty list; withholding the level when evidence is
  // thin is left to judge.
  EXPECT_EQ(assign_level({}), "E");

  // A P without receipts is NA to the judge, even without the human rule.
  auto bare = rubric({{1, P}, {3, P}, {5, P}, {9, P}});
  // Index 8 is Q9. Losing its receipts leaves three counted P, which falls below the minimum.
  bare[8].second.receipts.clear();
  auto j = judge(bare);
  EXPECT_TRUE(j.insufficient_evidence);
  EXPECT_EQ(j.p_count, 3u);
  // The caller's list is left as it was.
  EXPECT_EQ(bare[8].second.verdict, Verdict::kP);
}

TEST(HelmRubric, ItemsWithoutDimensionCountButPassNoTest) {
  // None of these ids belongs to a dimension, and Q13 appears twice. Each entry still counts,
  // giving 4 P and a score of 100, but the level stays at C because no dimension holds a P.
  ItemVerdicts odd = {item("Q13", P), item("Q13", P), item("q1", P), item("Q0", P)};
  auto j = judge(odd);
  EXPECT_FALSE(j.insufficient_evidence);
  EXPECT_EQ(j.p_count, 4u);
  EXPECT_EQ(j.score, 100u);
  EXPECT_EQ(j.level, "C");
}

TEST(HelmRubric, DimensionOf) {
  // Ids pair up by number, so Q7 and Q8 both give D4. The match is exact: lowercase, a leading
  // zero or a stray space gives no dimension, shown by the empty braces.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"Q1", "D1"},  {"Q2", "D1"},      {"Q3", "D2"},     {"Q4", "D2"},   {"Q5", "D3"},     {"Q6", "D3"},
      {"Q7", "D4"},  {"Q8", "D4"},      {"Q9", "D5"},     {"Q10", "D5"},  {"Q11", "D6"},    {"Q12", "D6"},
      {"q1", {}},    {"Q0", {}},        {"Q13", {}},      {"Q01", {}},    {" Q1", {}},      {"Q1 ", {}},
      {"", {}},
  };
  for (const auto& [id, dim] : cases) EXPECT_EQ(dimension_of(id), dim) << id;
  // Holds the label table and dimension_of together: each label must start with the two-character
  // code of its item's dimension.
  for (const auto& it : kRubricItems) {
    EXPECT_EQ(it.dimension_label.substr(0, 2), *dimension_of(it.id)) << it.id;
  }
}

TEST(HelmRubric, HumanReceiptRule) {
  // The roles user, human, task_prompt and user_decision count as human. Matching is exact, so
  // "User" and "user " with a trailing space do not.
  const RoleMap roles = {{1, "user"},          {2, "scripted"}, {3, "human"},      {4, "task_prompt"},
                         {5, "user_decision"}, {6, "User"},     {7, "user "},      {8, "agent_prompt"}};
  // Builds a verdict with one receipt per turn. Quotes differ by turn, so a dropped or swapped
  // receipt shows up in the comparison.
  auto on = [](std::vector<std::int64_t> turns, Verdict v = Verdict::kP) {
    ItemVerdict iv{v, {}};
    for (auto t : turns) iv.receipts.push_back({t, "q" + std::to_string(t)});
    return iv;
  };
  struct Case {
    ItemVerdict in;
    bool kept;
  };
  // One human receipt is enough, as {2, 1} shows, and N is held to the same rule as P. Turn 99 has
  // no role in the map and so counts as not human.
  const std::vector<Case> cases = {
      {on({1}), true},          {on({3}), true},  {on({4}), true},         {on({5}, Verdict::kN), true},
      {on({2}), false},         {on({6}), false}, {on({7}), false},        {on({8}), false},
      {on({99}), false},        {on({}), false},  {on({2, 1}), true},      {on({2, 8}, Verdict::kN), false},
  };
  ItemVerdicts in;
  for (std::size_t i = 0; i < cases.size(); ++i) in.emplace_back("Q" + std::to_string(i + 1), cases[i].in);
  const ItemVerdicts before = in;
  const auto out = enforce_human_receipts(in, roles);
  // The rule works on a copy and must keep the length and order of the list, as the loop below
  // pairs input and output by index.
  EXPECT_EQ(in, before);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[i].first, in[i].first);
    if (cases[i].kept) {
      EXPECT_EQ(out[i].second, in[i].second) << i;  // every receipt stays, human or not
    } else {
      // A failed item loses its receipts along with its verdict, including those on known turns.
      EXPECT_EQ(out[i].second, (ItemVerdict{Verdict::kNA, {}})) << i;
    }
  }

  // NA items keep their receipts; an empty role map drops every P/N.
  ItemVerdicts na = {{"Q1", on({2}, Verdict::kNA)}, {"Q2", on({1})}};
  const auto na_out = enforce_human_receipts(na, roles);
  // Turn 2 is scripted, yet its receipt survives because the item was NA before the rule ran.
  EXPECT_EQ(na_out[0].second.receipts.size(), 1u);
  const auto no_roles = enforce_human_receipts(na, {});
  EXPECT_EQ(no_roles[1].second, (ItemVerdict{Verdict::kNA, {}}));
}

TEST(HelmRubric, ItemVerdictDecoding) {
  struct Case {
    std::string json;
    std::string expected;  // "ok" or the error message
  };
  // Receipts may be left out but not null, and both verdicts and receipts may come as arrays read
  // by position. A turn index may be negative but not fractional. Verdict names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {R"({"verdict":"P","receipts":[{"turnIndex":3,"quote":"x"}]})", "ok"},
      {R"({"verdict":"NA"})", "ok"},
      {R"({"verdict":"N","receipts":[[-4,"x"]],"why":{"a":[1]}})", "ok"},
      {R"(["P",[{"turnIndex":1,"quote":"q"}]])", "ok"},
      {R"(["NA"])", "ok"},
      {R"({"verdict":"p"})", "unknown variant `p`, expected one of `P`, `N`, `NA`"},
      {R"({"verdict":"P","receipts":null})", "invalid type: null, expected a sequence"},
      {R"({"receipts":[]})", "missing field `verdict`"},
      {R"({"verdict":"P","receipts":[{"turnIndex":1}]})", "missing field `quote`"},
      {R"({"verdict":"P","receipts":[{"turnIndex":1.5,"quote":"q"}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"verdict":"P","receipts":["x"]})", "invalid type: string \"x\", expected struct Receipt"},
      {R"("P")", "invalid type: string \"P\", expected struct ItemVerdict"},
      {R"([])", "invalid length 0, expected struct ItemVerdict with at least 1 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_item_verdict(nlohmann::json::parse(c.json));
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.json;
    // The text reader must give the same outcome and message as the reader of parsed values just
    // above.
    auto t = read_item_verdict_text(c.json);
    EXPECT_EQ(t ? std::string("ok") : t.error().message, c.expected) << c.json;
  }
  // A generic value cannot hold a key twice; the text reader refuses it.
  auto twice = read_item_verdict_text(R"({"verdict":"P","verdict":"P"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `verdict`");

  auto missing = read_item_verdict(nlohmann::json::parse(R"({"verdict":"N"})"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->receipts.empty());
}

TEST(HelmRubric, StoredVerdictsRoundTrip) {
  ItemVerdicts v = {{"Q1", ItemVerdict{Verdict::kP, {{4, "use \"x\""}}}}, {"Q2", ItemVerdict{Verdict::kNA, {}}}};
  const std::string text = write_item_verdicts(v);
  // Stored as an array of [id, verdict] pairs, which keeps the order of the list.
  EXPECT_EQ(text,
            R"([["Q1",{"verdict":"P","receipts":[{"turnIndex":4,"quote":"use \"x\""}]}],)"
            R"(["Q2",{"verdict":"NA","receipts":[]}]])");
  // The generic value holds the same data with sorted keys, so receipts precedes verdict and quote
  // precedes turnIndex.
  EXPECT_EQ(dadid::json::write_value(item_verdicts_to_value(v)),
            R"([["Q1",{"receipts":[{"quote":"use \"x\"","turnIndex":4}],"verdict":"P"}],)"
            R"(["Q2",{"receipts":[],"verdict":"NA"}]])");
  auto back = read_item_verdicts(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);

  auto short_pair = read_item_verdicts(R"([["Q1"]])");
  ASSERT_FALSE(short_pair);
  // A pair must have exactly two elements. The checks below also refuse a third element and an
  // object in place of the pair.
  EXPECT_EQ(short_pair.error().message, "invalid length 1, expected an array [item id, item verdict]");
  EXPECT_EQ(short_pair.error().line, 1u);
  EXPECT_FALSE(read_item_verdicts(R"([["Q1",{"verdict":"P"},1]])"));
  EXPECT_FALSE(read_item_verdicts(R"([{"Q1":{"verdict":"P"}}])"));
}

}  // namespace
