// What steering keeps between prompts (the analysed-prompt cache) and the
// codify message it words.

#include <gtest/gtest.h>

#include <random>

#include "daemon/steering/codify.hpp"
#include "daemon/steering/prompt_cache.hpp"

namespace dadid::daemon::steering {
namespace {

TEST(CodifyMessage, SaysSessionForOne) {
  codify::CodifyProposal p{"k", "use tabs always", "/h/CLAUDE.md", 3, 1};
  EXPECT_TRUE(codify::codify_message(p).starts_with(
      "Vudiri Dadid — you've told me this 3× across 1 session:\n  \"use tabs always\"\n"));
  // A rule without special characters keeps the exact text in the commands.
  EXPECT_NE(codify::codify_message(p).find("accept \"use tabs always\""), std::string::npos);
}

TEST(CodifyPromptCache, ChangedRowsAreAnalysedAgainAndTheRestKept) {
  using protocol::Authorship;
  const auto row = [](std::int64_t seq, const std::string& text, std::optional<Authorship> a) {
    return store::UserTurnRow{seq, protocol::AgentSessionEventKind::kTaskPrompt,
                              "2026-03-01T10:00:0" + std::to_string(seq) + ".000Z", text, a};
  };
  using Rows = std::vector<store::UserTurnRow>;
  const auto first = std::make_shared<const store::UserTurnRows>(Rows{row(1, "always use tabs here", Authorship::kHuman),
                                                       row(2, "run the whole suite", Authorship::kHuman),
                                                       row(3, "agent text", Authorship::kAgent)});
  // Row 1 rewritten, row 2 unchanged, row 3 now human, one appended.
  const auto second = std::make_shared<const store::UserTurnRows>(Rows{row(1, "never push to main", Authorship::kHuman),
                                                        row(2, "run the whole suite", Authorship::kHuman),
                                                        row(3, "agent text", Authorship::kHuman),
                                                        row(4, "run the whole suite", Authorship::kHuman)});
  PromptCache cache;
  const auto a = cache.prompts_of("s", first);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(cache.prompts_of("s", first), a) << "the same rows give the same prompts";
  const auto b = cache.prompts_of("s", second);
  PromptCache fresh;
  const auto want = fresh.prompts_of("s", second);
  ASSERT_EQ(b->size(), want->size());
  for (std::size_t i = 0; i < b->size(); ++i) {
    EXPECT_EQ((*b)[i].row, (*want)[i].row) << i;
    EXPECT_EQ((*b)[i].analysed->source.text, (*want)[i].analysed->source.text) << i;
    EXPECT_EQ((*b)[i].analysed->words, (*want)[i].analysed->words) << i;
    EXPECT_EQ((*b)[i].analysed->source.at, (*want)[i].analysed->source.at) << i;
  }
  ASSERT_EQ(b->size(), 4u);
  EXPECT_EQ((*b)[1].analysed, (*a)[1].analysed) << "an unchanged row keeps its analysis";
  EXPECT_NE((*b)[0].analysed, (*a)[0].analysed);
}

// Rows growing, repeating their predecessor, rewritten and changing kind or
// authorship: the cache that saw every earlier version gives what a fresh
// one gives.
TEST(CodifyPromptCache, MatchesAFreshCacheThroughRandomChanges) {
  using protocol::AgentSessionEventKind;
  using protocol::Authorship;
  using Rows = std::vector<store::UserTurnRow>;
  const std::vector<std::string> texts = {"always use tabs here", "run the whole suite", "never push to main"};
  const std::vector<AgentSessionEventKind> kinds = {AgentSessionEventKind::kTaskPrompt,
                                                    AgentSessionEventKind::kUserDecision, AgentSessionEventKind::kPlan};
  const std::vector<std::optional<Authorship>> authors = {Authorship::kHuman, Authorship::kHuman, Authorship::kAgent,
                                                          std::nullopt};
  std::size_t prompts_seen = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
    Rows rows;
    // Appended rows share the earlier rows' blocks, as the row cache's do;
    // any other change makes the rows afresh.
    auto shared = std::make_shared<const store::UserTurnRows>();
    PromptCache cache;
    for (int step = 0; step < 80; ++step) {
      const auto how = rng() % 6;
      if (how <= 2 || rows.empty()) {
        const std::int64_t seq = rows.empty() ? 1 : rows.back().seq + 1 + static_cast<std::int64_t>(rng() % 2);
        // Now and then the same text as the row before: a repeat when the seq follows.
        const auto text = how == 1 && !rows.empty() ? rows.back().summary : std::optional<std::string>(pick(texts));
        rows.push_back({seq, pick(kinds), "2026-03-01T10:00:00.000Z", text, pick(authors)});
        shared = std::make_shared<const store::UserTurnRows>(shared->followed_by({rows.back()}));
      } else {
        auto& r = rows[rng() % rows.size()];
        if (how == 3) r.summary = pick(texts);
        if (how == 4) r.kind = pick(kinds);
        if (how == 5) r.authorship = pick(authors);
        shared = std::make_shared<const store::UserTurnRows>(rows);
      }
      ASSERT_TRUE(*shared == rows);
      const auto got = cache.prompts_of("s", shared);
      PromptCache fresh;
      const auto want = fresh.prompts_of("s", shared);
      ASSERT_EQ(got->size(), want->size()) << "seed " << seed << " step " << step;
      for (std::size_t i = 0; i < got->size(); ++i) {
        ASSERT_EQ((*got)[i].row, (*want)[i].row) << "seed " << seed << " step " << step;
        ASSERT_EQ((*got)[i].analysed->source.text, (*want)[i].analysed->source.text);
        ASSERT_EQ((*got)[i].analysed->words, (*want)[i].analysed->words);
      }
      prompts_seen += got->size();
    }
  }
  EXPECT_GT(prompts_seen, 5000u);
}

}  // namespace
}  // namespace dadid::daemon::steering
