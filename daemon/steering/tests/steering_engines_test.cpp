// Handoff openers, the nudge decision, repeated-instruction patterns and the
// codify candidate: tables of the edge cases.

#include <gtest/gtest.h>

#include "daemon/steering/codify.hpp"
#include "daemon/steering/helm_day.hpp"
#include "daemon/steering/nudge.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon {
namespace {

// The text is matched from its start, after leading blanks and at most a short "ok" or "yes" with
// an optional comma; "okay" and "please" are not skipped. The match is a plain prefix that ignores
// case and word ends, so "do items 3 and 4" begins with "do it" and counts. The result is the
// pattern, not the user's wording.
TEST(HandoffOpener, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"proceed", "proceed"},
      {"  Proceed with the plan", "proceed"},
      {"proceeding with the plan", "proceed"},
      {"ok proceed", "proceed"},
      {"OK, go for it", "go for it"},
      {"yes, you choose", "you choose"},
      {"yes decide for me", "decide for me"},
      {"do items 3 and 4", "do it"},
      {"I agree with everything you said", "i agree with everything"},
      {"okay, proceed", std::nullopt},
      {"please proceed", std::nullopt},
      {"fix the bug then proceed", std::nullopt},
      {"procee", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(helm_day::handoff_opener(text), want) << text;
}

// Each row breaks one condition at a time: the prompt is not from the harness, the row is for
// today, fewer than 3 nudges have fired, and the pattern differs from the last one. A row from
// another day gives no nudge even with a count of 0, so the caller has to pass one for today.
TEST(NudgeDecide, Table) {
  using store::NudgeBudgetRow;
  const std::string today = "2026-03-01";
  const NudgeBudgetRow fresh{today, 0, std::nullopt, ""};
  struct Case {
    std::string name;
    std::string text;
    bool harness;
    NudgeBudgetRow row;
    std::optional<std::string> pattern;
  };
  const std::vector<Case> cases = {
      {"ok proceed", "ok proceed", false, fresh, "proceed"},
      {"by the harness", "ok proceed", true, fresh, std::nullopt},
      {"fired 2", "proceed", false, {today, 2, std::nullopt, ""}, "proceed"},
      {"fired 3", "proceed", false, {today, 3, std::nullopt, ""}, std::nullopt},
      {"yesterday's row", "proceed", false, {"2026-02-28", 0, std::nullopt, ""}, std::nullopt},
      {"same last pattern", "proceed", false, {today, 1, std::string("proceed"), ""}, std::nullopt},
      {"other pattern", "go for it", false, {today, 1, std::string("proceed"), ""}, "go for it"},
      {"proceed later in the text", "then proceed", false, fresh, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = nudge::decide({c.text, c.harness}, c.row, today);
    // Fatal, because the lines below dereference both optionals and rely on them being set
    // together.
    ASSERT_EQ(got.has_value(), c.pattern.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->pattern, *c.pattern) << c.name;
      EXPECT_EQ(got->copy, "that was a handoff — decision left with the agent");
      // The size is in bytes: 49 characters, of which the dash takes three bytes.
      EXPECT_EQ(got->copy.size(), 51u);
    }
  }
}

TEST(Patterns, Codifiable) {
  // 14 characters and 186 x's make exactly 200, the longest text accepted; the next row adds one
  // more and is refused.
  const std::string two_hundred = "run the tests " + std::string(186, 'x');
  ASSERT_EQ(two_hundred.size(), 200u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {two_hundred, true},
      {two_hundred + "y", false},
      {"run tests", false},
      {"run the tests", true},
      {"Please just use tabs always", true},
      {"So, how do we deploy this", false},
      {"is it ready to ship now", false},
      {"use tabs everywhere in this repo?  ", false},
      {"I fixed the login bug", false},
      {"I want you to fix the login bug", true},
      {"Okay use tabs always", false},
      {"Yes, use tabs always", false},
      {"yesterday we used tabs", false},
      {"look at this [IMAGE #1] please", false},
      {"[note] use tabs always", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(patterns::is_codifiable(text), want) << text;
}

// Word order and an added "please" don't matter, while one shared word, "run", is too little. An
// empty token set matches nothing; if it matched, a prompt without usable words would join every
// group.
TEST(Patterns, SameInstruction) {
  EXPECT_TRUE(patterns::is_same_instruction(patterns::token_set("use tabs always"), "always use tabs please"));
  EXPECT_FALSE(patterns::is_same_instruction(patterns::token_set("run unit tests"), "run all integration checks"));
  EXPECT_FALSE(patterns::is_same_instruction({}, "anything at all"));
}

TEST(Patterns, GroupsOfThreeOrMore) {
  using patterns::PromptSource;
  // The rows of each instruction are mixed with the others and include empty and non-date stamps,
  // so grouping can't rely on neighbours or on a valid time.
  const std::vector<PromptSource> sources = {
      {"always use tabs please", "s1", "2026-03-01T10:00:00.000Z"},
      {"run the whole test suite", "s1", "2026-03-01T10:01:00.000Z"},
      {"Use tabs, always!", "s2", ""},
      {"please always use tabs", "s2", "2026-03-01T09:00:00.000Z"},
      {"run the whole test suite", "s2", "2026-03-01T10:02:00.000Z"},
      {"write docs for the module", "s3", "x"},
      {"write docs for the module", "s3", "y"},
      {"write docs for the module", "s3", "z"},
      {"run the whole test suite", "s3", ""},
  };
  const auto groups = patterns::detect_repeated_instructions(sources);
  ASSERT_EQ(groups.size(), 3u);
  // Equal occurrences: ordered by text.
  EXPECT_EQ(groups[0], (patterns::RepeatedInstruction{"Use tabs, always!", "2026-03-01T10:00:00.000Z", 3, 2}));
  EXPECT_EQ(groups[1].text, "run the whole test suite");
  EXPECT_EQ(groups[1].sessions, 3u);
  EXPECT_EQ(groups[2].text, "write docs for the module");
  EXPECT_EQ(groups[2].last_seen, "z");
  // Two matching prompts stay below the minimum of three, so there is no group at all.
  EXPECT_TRUE(patterns::detect_repeated_instructions({sources[0], sources[2]}).empty());
}

// The prompt being typed is matched against earlier prompts that already form a repeated group,
// and the proposal describes that group. With four and three repeats both instructions qualify, so
// the prompt decides which one is returned.
TEST(Codify, FirstRestatedInstructionWins) {
  using patterns::PromptSource;
  std::vector<PromptSource> sources;
  for (int i = 0; i < 4; ++i) sources.push_back({"always use tabs in this repo", "s" + std::to_string(i), ""});
  for (int i = 0; i < 3; ++i) sources.push_back({"never push to main directly", "s" + std::to_string(i), ""});
  EXPECT_EQ(codify::candidate_for_prompt(std::vector<PromptSource>{}, "always use tabs"), std::nullopt);
  EXPECT_EQ(codify::candidate_for_prompt(sources, "proceed with tabs"), std::nullopt);
  const auto c = codify::candidate_for_prompt(sources, "In this repo, ALWAYS use tabs");
  ASSERT_TRUE(c.has_value());
  // The text is the stored wording, not the reordered prompt, and the count stays 4 because the
  // prompt itself is not added. The key is built with the store's own function, so the test
  // follows any change to the key format.
  EXPECT_EQ(*c, (codify::CodifyProposal{store::codify_proposals::pattern_key("always use tabs in this repo"),
                                        "always use tabs in this repo", "", 4, 4}));
  EXPECT_EQ(codify::candidate_for_prompt(sources, "please never push to main directly")->occurrences, 3u);
}

}  // namespace
}  // namespace dadid::daemon
