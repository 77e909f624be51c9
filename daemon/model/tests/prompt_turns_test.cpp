/*
 * Pins how prompt turns are attributed to an author and which turns are picked for scoring and
 * judging. The first tests cover harness-written texts and the dropping of repeated prompts; the
 * window tests then build sessions and compare the chosen seqs. Both windows rest on the human
 * turns left after repeats are dropped: scoring takes the 18 newest, and judging fills up to 25
 * with the newest other turns. The builders give neighbouring turns different texts unless a test
 * asks for a repeat.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "daemon/model/scoring.hpp"

namespace dadid::daemon::model::scoring {
namespace {

using protocol::Authorship;
using turns::DerivedTurn;

// Without an authorship the optional stays empty, which is a different input from an explicit
// kUnknown; the tests check that both read as unknown later.
DerivedTurn turn(std::int64_t seq, std::string_view role, std::string summary,
                 std::optional<Authorship> authorship = std::nullopt) {
  DerivedTurn t;
  t.seq = seq;
  t.role = role;
  t.summary = std::move(summary);
  t.authorship = authorship;
  return t;
}

TurnInput input(std::int64_t seq, std::string kind, Authorship authorship = Authorship::kUnknown,
                std::string summary = {}) {
  // The seq goes into the default text so that neighbouring human turns are not dropped as
  // repeats. It also means that this helper cannot build a turn with an empty summary.
  if (summary.empty()) summary = "turn " + std::to_string(seq);
  return TurnInput{seq, std::move(kind), std::move(summary), authorship};
}

std::vector<std::int64_t> seqs(const std::vector<TurnInput>& turns) {
  std::vector<std::int64_t> out;
  for (const auto& t : turns) out.push_back(t.seq);
  return out;
}

// Both ends are included: range(22, 43) has 22 values.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(HarnessOpenerTest, FirstUseFromEightThreadsLoadsTheListOnce) {
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  std::atomic<int> matched{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ++go;
      // Holds each thread until all eight have started, so that their first calls fall together. A
      // late start would find the list already loaded and prove little.
      while (go.load() < 8) {
      }
      if (is_authored_by_harness("<task-notification> done")) ++matched;
      seen[i] = harness_injected_openers().data();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matched.load(), 8);
  // Equal addresses show that the threads were given one and the same list, not equal copies.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  const auto openers = harness_injected_openers();
  // Count and order are pinned through the first, sixth and last entries, so adding or moving an
  // opener means changing these lines.
  ASSERT_EQ(openers.size(), 11u);
  EXPECT_EQ(openers.front(), "<task-notification>");
  EXPECT_EQ(openers[5], "Base directory for this skill:");
  EXPECT_EQ(openers.back(), "<local-command-caveat>");
}

TEST(HarnessOpenerTest, ClassifiesPromptTexts) {
  struct Case {
    std::string_view text;
    bool injected;
  };
  // An opener must stand at the start, after leading white space that may include U+3000, and in
  // the same letter case. For the image form, trailing white space is ignored too: "[Image:]" has
  // both the seven-byte start and a closing bracket, while "[Image:" lacks the bracket.
  const Case cases[] = {
      {"  <system-reminder> keep going", true},
      {"\u3000\n<system-reminder>", true},
      {"please read <system-reminder> first", false},
      {"<SYSTEM-REMINDER> x", false},
      {"Stop hook feedback: tests failed", true},
      {"Execute ONE iteration of the loop", true},
      {"execute one iteration", false},
      {"<local-command-caveat>Caveat", true},
      {"[Image: shot.png]", true},
      {"[Image: shot.png]  \n", true},
      {"  [Image: shot.png]\u00a0", true},
      {"[Image: shot.png] and fix this", false},
      {"[Image: a] then [b]", true},  // only the first seven bytes and the last character count
      {"[Image:]", true},
      {"[Image:", false},
      {"[Image", false},
      {"[image: a]", false},
      {"", false},
      {"   ", false},
      {"fix the bug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_authored_by_harness(c.text), c.injected) << c.text;
}

TEST(ClassifiedPromptTurnsTest, EdgeCases) {
  // Adding one to this seq would overflow, so looking for its successor needs care. With
  // wrap-around the smallest seq would pass as the next one, and the last row below would lose its
  // second turn.
  constexpr auto kMaxSeq = std::numeric_limits<std::int64_t>::max();
  const auto H = Authorship::kHuman;
  const auto A = Authorship::kAgent;
  struct Case {
    std::string_view name;
    std::vector<DerivedTurn> turns;
    std::vector<std::int64_t> classified;  // seq of the classified prompt turns
    // Counted after repeats are dropped. When an agent's "same" at 1 is followed by a human's
    // "same" at 2, the human row is the one dropped and the count is 0.
    std::size_t human_count;
    std::vector<std::string> human_prompts;
  };
  // A dropped row still counts as the previous turn: in the run 1, 2, 3 of "a", seq 3 goes because
  // it follows 2, though 2 was itself dropped.
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, {}},
      {"adjacent repeat", {turn(4, "user", "go", H), turn(5, "user", "go", H)}, {4}, 1, {"go"}},
      {"repeat split by an assistant turn",
       {turn(4, "user", "go", H), turn(5, "assistant", "ok"), turn(6, "user", "go", H)}, {4, 6}, 2, {"go", "go"}},
      {"a run keeps its first row",
       {turn(1, "user", "a", H), turn(2, "user", "a", H), turn(3, "user", "a", H), turn(4, "user", "b", H)}, {1, 4},
       2, {"a", "b"}},
      {"authorship plays no part in the repeat test", {turn(1, "user", "same", A), turn(2, "user", "same", H)}, {1}, 0,
       {}},
      {"missing authorship is unknown", {turn(1, "user", "x"), turn(2, "tool", "y")}, {1}, 0, {}},
      {"only user turns count", {turn(1, "assistant", "x"), turn(2, "other", "x"), turn(3, "tool", "x")}, {}, 0, {}},
      {"the largest seq has no successor",
       {turn(kMaxSeq, "user", "go", H), turn(std::numeric_limits<std::int64_t>::min(), "user", "go", H)},
       {kMaxSeq, std::numeric_limits<std::int64_t>::min()}, 2, {"go", "go"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto classified = classified_prompt_turns(c.turns);
    std::vector<std::int64_t> got;
    for (const auto& t : classified) got.push_back(t.turn->seq);
    EXPECT_EQ(got, c.classified);
    EXPECT_EQ(authored_human_turn_count(c.turns), c.human_count);
    EXPECT_EQ(authored_human_prompts(c.turns), c.human_prompts);
  }
  const std::vector<DerivedTurn> unknown = {turn(1, "user", "x")};
  EXPECT_EQ(classified_prompt_turns(unknown).front().authorship, Authorship::kUnknown);
}

TEST(AuthoredHumanTurnsTest, LooksOnlyAtHumanUserTurns) {
  const auto H = Authorship::kHuman;
  // The agent row at 1 does not become the previous turn, so the human row at 2 is kept.
  const std::vector<TurnInput> agent_then_human = {input(1, "user", Authorship::kAgent, "same"),
                                                   input(2, "user", H, "same")};
  // This differs from classified_prompt_turns, which drops the second of these two rows. Here the
  // human turns are selected first and repeats are looked for only among them.
  const auto human = authored_human_turns(agent_then_human);
  ASSERT_EQ(human.size(), 1u);
  EXPECT_EQ(human[0]->seq, 2);
  EXPECT_EQ(seqs(select_scoreable_turns(agent_then_human)), std::vector<std::int64_t>{2});

  const std::vector<TurnInput> repeated = {input(4, "user", H, "go"), input(5, "user", H, "go"),
                                           input(7, "user", H, "go")};
  // Seq 5 repeats its neighbour 4 and is dropped; 7 has the same text but does not directly follow
  // 5, so it stays.
  EXPECT_EQ(authored_human_turns(repeated).size(), 2u);
}

TEST(TurnInputTest, CopiesTheDerivedTurnWithItsRole) {
  DerivedTurn t = turn(3, "user", "hello", Authorship::kLoop);
  // A kind that does not match the role shows which of the two is copied: the result must say
  // "user", taken from the role.
  t.kind = protocol::AgentSessionEventKind::kUserDecision;
  EXPECT_EQ(TurnInput::from_turn(t), (TurnInput{3, "user", "hello", Authorship::kLoop}));
  EXPECT_EQ(TurnInput::from_turn(turn(4, "tool", "")).authorship, Authorship::kUnknown);
}

// Human turns at the odd seqs 1, 3, ...; the other turns fill the rest.
std::vector<TurnInput> session(int human, int other) {
  std::vector<TurnInput> out;
  std::int64_t seq = 1;
  int h = 0;
  int o = 0;
  while (h < human || o < other) {
    // Once one sort of turn has run out, the other takes all remaining seqs. For session(30, 40)
    // the human turns are the odd seqs 1 to 59, and the others are the even seqs 2 to 60 and then
    // 61 to 70.
    if (h < human && (o >= other || seq % 2 == 1)) {
      out.push_back(input(seq, "user", Authorship::kHuman));
      ++h;
    } else {
      out.push_back(input(seq, o % 3 == 0 ? "assistant" : "tool"));
      ++o;
    }
    ++seq;
  }
  return out;
}

TEST(WindowTest, ThirtyHumanAndFortyOtherTurns) {
  const auto turns = session(30, 40);
  std::vector<std::int64_t> human;
  std::vector<std::int64_t> other;
  for (const auto& t : turns) (t.kind == "user" ? human : other).push_back(t.seq);

  const auto scored = select_scoreable_turns(turns);
  // The 18 newest human turns are the odd seqs 25 to 59.
  EXPECT_EQ(seqs(scored), std::vector<std::int64_t>(human.end() - 18, human.end()));

  std::vector<std::int64_t> expected(human.end() - 18, human.end());
  expected.insert(expected.end(), other.end() - 7, other.end());
  // The window is ordered by seq, not by group, so the two joined ranges have to be sorted before
  // comparing.
  std::sort(expected.begin(), expected.end());
  const auto judged = select_judge_turns(turns);
  EXPECT_EQ(judged.size(), 25u);
  EXPECT_EQ(seqs(judged), expected);
}

TEST(WindowTest, ThreeHumanAndFortyOtherTurns) {
  const auto turns = session(3, 40);
  // Human places that are not needed go to the others: 3 human turns leave 25 - 3 = 22.
  const auto judged = select_judge_turns(turns);
  ASSERT_EQ(judged.size(), 25u);
  EXPECT_EQ(std::count_if(judged.begin(), judged.end(), [](const auto& t) { return t.kind == "user"; }), 3);
  // 1, 3, 5 are the human turns; the 22 newest others are 22..43.
  std::vector<std::int64_t> expected = {1, 3, 5};
  const auto tail = range(22, 43);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(seqs(judged), expected);
  EXPECT_EQ(seqs(select_scoreable_turns(turns)), (std::vector<std::int64_t>{1, 3, 5}));
}

TEST(WindowTest, WithoutHumanTurnsJudgesTheNewestOthers) {
  std::vector<TurnInput> turns;
  for (std::int64_t s = 1; s <= 30; ++s) {
    // Every fourth turn is a user turn written by a loop. It is not human, so it competes for the
    // window like an assistant turn, and the newest 25 of 30 are 6 to 30.
    turns.push_back(s % 4 == 0 ? input(s, "user", Authorship::kLoop) : input(s, "assistant"));
  }
  EXPECT_TRUE(select_scoreable_turns(turns).empty());
  EXPECT_EQ(seqs(select_judge_turns(turns)), range(6, 30));
}

TEST(WindowTest, RepeatedAndOlderHumanTurnsNeverFillTheOtherQuota) {
  std::vector<TurnInput> turns;
  // 20 human turns, the last two a repeated row; then five tool turns.
  for (std::int64_t s = 1; s <= 19; ++s) turns.push_back(input(s, "user", Authorship::kHuman));
  // Takes the text of seq 19 to make it a repeat of its neighbour.
  turns.push_back(input(20, "user", Authorship::kHuman, "turn 19"));
  for (std::int64_t s = 21; s <= 25; ++s) turns.push_back(input(s, "tool"));
  const auto judged = select_judge_turns(turns);
  // Human: 2..19 (the 18 newest kept rows); others: 21..25 only.
  auto expected = range(2, 19);
  const auto tail = range(21, 25);
  expected.insert(expected.end(), tail.begin(), tail.end());
  // Only 18 + 5 = 23 turns are chosen. The two free places stay empty instead of going to the
  // older human turn 1 or the repeat at 20.
  EXPECT_EQ(seqs(judged), expected);
}

TEST(WindowTest, EqualSeqsKeepHumanFirstOrder) {
  // The tool turn comes first in the input, so the expected order cannot come from input order
  // alone.
  const std::vector<TurnInput> turns = {input(5, "tool"), input(5, "user", Authorship::kHuman)};
  const auto judged = select_judge_turns(turns);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[0].kind, "user");
  EXPECT_EQ(judged[1].kind, "tool");
}

TEST(RetainScoreableTest, DropsUnsentSeqsAndKeepsDuplicates) {
  const std::vector<TurnInput> sent = {input(2, "user", Authorship::kHuman), input(4, "user", Authorship::kHuman)};
  const std::vector<store::TurnScore> scores = {{4, 80, "a"}, {3, 10, "not sent"}, {2, 55, ""}, {4, 90, "again"}};
  // The answer's own order is kept, 4 before 2, and both scores for seq 4 survive; only seq 3,
  // which was not sent, is removed.
  const std::vector<store::TurnScore> expected = {{4, 80, "a"}, {2, 55, ""}, {4, 90, "again"}};
  EXPECT_EQ(retain_scoreable(sent, scores), expected);
  EXPECT_TRUE(retain_scoreable({}, scores).empty());
  EXPECT_TRUE(select_judge_turns({}).empty());
  EXPECT_TRUE(select_scoreable_turns({}).empty());
  EXPECT_TRUE(authored_human_turns({}).empty());
}

}  // namespace
}  // namespace dadid::daemon::model::scoring
