// What steering keeps between prompts (the analysed-prompt cache) and the
// codify message it words.

#include <gtest/gtest.h>

#include <random>

#include "daemon/model/scoring.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/prompt_cache.hpp"
#include "daemon/store/session_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"
#include "daemon/turns/derived_turn.hpp"

namespace dadid::daemon::steering {
namespace {

TEST(CodifyMessage, SaysSessionForOne) {
  codify::CodifyProposal p{"k", "use tabs always", "/h/CLAUDE.md", 3, 1};
  EXPECT_TRUE(codify::codify_message(p).starts_with(
      "Vudiri Dadid — you've told me this 3× across 1 session:\n  \"use tabs always\"\n"));
  // A rule without special characters keeps the exact text in the commands.
  EXPECT_NE(codify::codify_message(p).find("accept \"use tabs always\""), std::string::npos);
}

using protocol::AgentSessionEventKind;
using protocol::Authorship;
using Rows = std::vector<store::UserTurnRow>;

// What the detector is given when every row is read and every human prompt
// analysed, as before any memory: the prompts in order.
std::vector<patterns::AnalysedPrompt> every_human_prompt(const std::string& session_id, const Rows& rows) {
  std::vector<turns::DerivedTurn> turns;
  for (const auto& r : rows) {
    turns::DerivedTurn t;
    t.seq = r.seq;
    t.kind = r.kind;
    t.role = turns::role_of(r.kind);
    t.summary = r.summary.value_or("");
    t.observed_at = r.observed_at;
    t.authorship = r.authorship;
    turns.push_back(std::move(t));
  }
  std::vector<patterns::AnalysedPrompt> out;
  for (const auto& c : model::scoring::classified_prompt_turns(turns)) {
    if (c.authorship != Authorship::kHuman) continue;
    out.push_back(patterns::analyse_prompt({c.turn->summary, session_id, c.turn->observed_at}));
  }
  return out;
}

// The session's prompts agree with every prompt analysed afresh: the same
// count, the same newest, and the rule-like ones alike in order.
void expect_same(const SessionPrompts& got, const std::vector<patterns::AnalysedPrompt>& all, const std::string& where) {
  ASSERT_EQ(got.human, all.size()) << where;
  ASSERT_EQ(got.newest_codifiable, !all.empty() && all.back().codifiable) << where;
  std::vector<const patterns::AnalysedPrompt*> rules;
  for (const auto& p : all) {
    if (p.codifiable) rules.push_back(&p);
  }
  const auto& kept = got.codifiable->order;
  ASSERT_EQ(kept.size(), rules.size()) << where;
  ASSERT_EQ(got.codifiable->held.size(), kept.size()) << where;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i], got.codifiable->held[i].get()) << where;
    ASSERT_EQ(kept[i]->source.text, rules[i]->source.text) << where << " prompt " << i;
    ASSERT_EQ(kept[i]->source.at, rules[i]->source.at) << where;
    ASSERT_EQ(kept[i]->words, rules[i]->words) << where;
  }
}

TEST(CodifyPromptCache, AppendedRowsKeepTheEarlierAnalysesAndNoLongText) {
  const auto row = [](std::int64_t seq, const std::string& text, std::optional<Authorship> a) {
    return store::UserTurnRow{seq, AgentSessionEventKind::kTaskPrompt,
                              "2026-03-01T10:00:0" + std::to_string(seq) + ".000Z", text, a};
  };
  const std::string long_text(8000, 'w');
  const Rows first = {row(1, "always use tabs here", Authorship::kHuman), row(2, long_text, Authorship::kHuman),
                      row(3, "agent text here now", Authorship::kAgent)};
  const Rows more = {row(4, "run the whole suite", Authorship::kHuman), row(5, long_text, Authorship::kHuman)};
  const auto a = SessionPrompts::followed_by("s", nullptr, nullptr, first);
  expect_same(*a, every_human_prompt("s", first), "first");
  EXPECT_TRUE(a->newest_codifiable == false && a->human == 2u);

  const auto b = SessionPrompts::followed_by("s", a.get(), &first.back(), more);
  Rows all = first;
  all.insert(all.end(), more.begin(), more.end());
  expect_same(*b, every_human_prompt("s", all), "appended");
  EXPECT_EQ(b->codifiable->held[0], a->codifiable->held[0]) << "an earlier prompt keeps its analysis";
  for (const auto* p : b->codifiable->order) EXPECT_LT(p->source.text.size(), 200u) << "no long text is kept";

  // Rows with no new rule-like prompt share the kept prompts as they were.
  const auto c = SessionPrompts::followed_by("s", b.get(), &more.back(), {row(6, long_text, Authorship::kHuman)});
  EXPECT_EQ(c->codifiable, b->codifiable);
  EXPECT_EQ(c->human, 4u);
}

// Rows appended in chunks of every size, repeating their predecessor (across
// a chunk's start too) and of every kind and author: the carried state is
// what analysing every row afresh gives.
TEST(CodifyPromptCache, CarriedOverAppendsMatchesEveryRowAnalysedAfresh) {
  const std::vector<std::string> texts = {"always use tabs here", "run the whole suite", "never push to main",
                                          "how is it going?", std::string(300, 'x') + " long",
                                          // Short once trimmed, and short in characters though not in bytes.
                                          std::string(300, ' ') + "keep the tests green" + std::string(300, '\n'),
                                          "üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü ok go"};
  const std::vector<AgentSessionEventKind> kinds = {AgentSessionEventKind::kTaskPrompt,
                                                    AgentSessionEventKind::kUserDecision};
  const std::vector<std::optional<Authorship>> authors = {Authorship::kHuman, Authorship::kHuman, Authorship::kAgent,
                                                          std::nullopt};
  std::size_t prompts_seen = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
    Rows rows;
    std::shared_ptr<const SessionPrompts> state;
    while (rows.size() < 120) {
      Rows chunk;
      const std::size_t n = 1 + rng() % 5;
      for (std::size_t i = 0; i < n; ++i) {
        const Rows* from = chunk.empty() ? &rows : &chunk;
        const std::int64_t seq = from->empty() ? 1 : from->back().seq + 1 + static_cast<std::int64_t>(rng() % 2);
        // Now and then the same text as the row before: a repeat when the seq follows.
        const bool again = rng() % 3 == 0 && !from->empty();
        const auto text = again ? from->back().summary : std::optional<std::string>(pick(texts));
        chunk.push_back({seq, pick(kinds), "2026-03-01T10:00:00.000Z", text, pick(authors)});
      }
      const store::UserTurnRow* previous = rows.empty() ? nullptr : &rows.back();
      state = SessionPrompts::followed_by("s", state.get(), previous, chunk);
      rows.insert(rows.end(), chunk.begin(), chunk.end());
      expect_same(*state, every_human_prompt("s", rows), "seed " + std::to_string(seed));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      prompts_seen += state->human;
    }
  }
  EXPECT_GT(prompts_seen, 20000u);
}

// Through a real ledger, as the codify step reads it: after each event of
// several sessions (prompts short and long, repeated, by the developer or
// not, other events between, now and then one stored out of order), the
// repeated instructions and the newest prompt are those of every prompt
// read and analysed afresh.
class CodifyPromptsFromLedger : public store::testutil::LedgerTest {};

TEST_F(CodifyPromptsFromLedger, DetectorSeesWhatAFreshReadGives) {
  const store::AgentSessionStore sessions(pool());
  const std::vector<std::string> ids = {"s0", "s1", "s2"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    protocol::AgentSession s;
    s.id = ids[i];
    s.started_at = "2026-03-0" + std::to_string(i + 1) + "T00:00:00.000Z";
    s.redaction_policy_version = "v";
    ASSERT_TRUE(sessions.upsert_session(s));
  }
  const std::vector<std::string> texts = {"always use tabs here",   "Always use tabs, here!", "always use tabs here please",
                                          "run the whole suite now", "run whole suite now",    "never push to main",
                                          "how is it going?",        "ok proceed",
                                          std::string(4000, 'y') + " always use tabs here"};
  std::mt19937 rng(7);
  PromptMemory memory;
  int proposals = 0;
  for (int n = 0; n < 240; ++n) {
    protocol::AgentSessionEvent e;
    e.id = "e" + std::to_string(n);
    e.session_id = ids[rng() % ids.size()];
    // Mostly in order; one in ten lands before events already stored.
    const int at = rng() % 10 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(n + 1)) : n;
    e.observed_at = fmt::format("2026-03-05T10:{:02}:{:02}.000Z", at / 60, at % 60);
    const bool prompt = rng() % 3 != 0;
    e.kind = prompt ? AgentSessionEventKind::kTaskPrompt : AgentSessionEventKind::kToolCall;
    e.summary = texts[rng() % texts.size()];
    if (prompt && rng() % 4 != 0) {
      e.authorship = protocol::AuthorshipVerdict{Authorship::kHuman, true, 1, false,
                                                 protocol::AuthorshipBasis::kDeclaration, protocol::PromptHost::kCodex};
    }
    ASSERT_TRUE(sessions.import_event(e));
    if (!prompt) continue;

    const auto got = recent_authored_prompts(pool(), memory, e.session_id);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Afresh: the same sessions in the same order, every row, every prompt.
    store::RecentSessionIds recent;
    std::vector<std::string> order;
    const auto listed = recent.list(pool(), 20);
    ASSERT_TRUE(listed.has_value());
    for (const auto& id : *listed) {
      if (id != e.session_id) order.push_back(id);
    }
    order.push_back(e.session_id);
    const auto rows = store::list_user_turn_rows(pool(), order);
    ASSERT_TRUE(rows.has_value());
    std::vector<std::vector<patterns::AnalysedPrompt>> analysed;
    std::vector<const patterns::AnalysedPrompt*> all;
    for (std::size_t i = 0; i < order.size(); ++i) analysed.push_back(every_human_prompt(order[i], (*rows)[i]));
    for (const auto& session : analysed) {
      for (const auto& p : session) all.push_back(&p);
    }
    const auto want = patterns::detect_repeated_instructions(all);
    const auto* newest = got->newest_rule();
    const bool want_newest = !all.empty() && all.back()->codifiable;
    ASSERT_EQ(newest != nullptr, want_newest) << "event " << n;
    if (newest) {
      EXPECT_EQ(newest->source.text, all.back()->source.text) << "event " << n;
    }
    ASSERT_EQ(repeated_instructions(memory, *got), want) << "event " << n;
    if (newest && codify::first_restated(want, newest->source.text)) ++proposals;
  }
  EXPECT_GT(proposals, 20) << "the case where a proposal is made is reached";
}

}  // namespace
}  // namespace dadid::daemon::steering
