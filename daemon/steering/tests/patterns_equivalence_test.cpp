// The repeated-instruction detector and the codify candidate against a plain
// rendering of the grouping: each prompt compared word set with word set
// against every group's first member in turn, the shortest member naming the
// group. Many random prompt sets over a small vocabulary, so that groups,
// near misses at both thresholds, duplicates, prompts that cannot be a rule,
// non-ASCII text and ties in length all occur.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "daemon/base/unicode.hpp"
#include "daemon/steering/codify.hpp"
#include "daemon/steering/patterns.hpp"
#include "daemon/store/codify_proposal_store.hpp"

namespace dadid::daemon {
namespace {

using patterns::PromptSource;
using patterns::RepeatedInstruction;
using patterns::TokenSet;

bool plain_same(const TokenSet& a, const TokenSet& b) {
  if (a.empty() || b.empty()) return false;
  std::size_t both = 0;
  for (const auto& t : a) both += b.count(t);
  const double jaccard = static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
  const double containment = static_cast<double>(both) / static_cast<double>(std::min(a.size(), b.size()));
  return jaccard >= 0.6 || containment >= 0.8;
}

std::vector<RepeatedInstruction> plain_detect(const std::vector<PromptSource>& sources) {
  struct Group {
    TokenSet first;
    std::vector<const PromptSource*> members;
  };
  std::vector<Group> groups;
  for (const auto& s : sources) {
    const auto text = unicode::trim_white_space(s.text);
    if (!patterns::is_codifiable(text)) continue;
    const auto tokens = patterns::token_set(text);
    Group* home = nullptr;
    for (auto& g : groups) {
      if (plain_same(tokens, g.first)) {
        home = &g;
        break;
      }
    }
    if (!home) home = &groups.emplace_back(Group{tokens, {}});
    home->members.push_back(&s);
  }
  std::vector<RepeatedInstruction> out;
  for (const auto& g : groups) {
    if (g.members.size() < 3) continue;
    std::string best;
    bool have_best = false;
    std::set<std::string> sessions;
    RepeatedInstruction r;
    for (const auto* m : g.members) {
      const std::string text(unicode::trim_white_space(m->text));
      const auto n = unicode::count_chars(text);
      const auto best_n = unicode::count_chars(best);
      if (!have_best || n < best_n || (n == best_n && text < best)) {
        best = text;
        have_best = true;
      }
      sessions.insert(m->session_id);
      if (!m->at.empty() && (!r.last_seen || m->at > *r.last_seen)) r.last_seen = m->at;
    }
    r.text = best;
    r.occurrences = g.members.size();
    r.sessions = sessions.size();
    out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.occurrences != b.occurrences ? a.occurrences > b.occurrences : a.text < b.text;
  });
  return out;
}

std::optional<codify::CodifyProposal> plain_candidate(const std::vector<RepeatedInstruction>& repeated,
                                                      std::string_view prompt) {
  const auto text = unicode::trim_white_space(prompt);
  for (const auto& r : repeated) {
    if (!patterns::is_codifiable(text)) break;
    if (!plain_same(patterns::token_set(text), patterns::token_set(unicode::trim_white_space(r.text)))) continue;
    return codify::CodifyProposal{store::codify_proposals::pattern_key(r.text), r.text, "", r.occurrences, r.sessions};
  }
  return std::nullopt;
}

// A prompt set of fewer than `most` prompts: fresh prompts, exact repeats and repeats with a word changed,
// dropped or added (the near misses).
std::vector<PromptSource> random_prompts(std::mt19937& rng, std::size_t most) {
  static const std::vector<std::string> words = {"use",  "tabs",  "always", "run",   "the",  "tests", "Tests", "docs",
                                                 "über", "Ärger", "日本",   "never", "push", "main",  "lint",  "keep"};
  static const std::vector<std::string> gaps = {" ", ", ", "  ", "\t", " - ", "\u00a0"};
  static const std::vector<std::string> openings = {"", "", "", "please ", "  ", "\n", "[image] ", "ok ", "\u00a0",
                                                    "I ran "};
  static const std::vector<std::string> endings = {"", "", "", "?", "!", " ", "\u3000", "."};
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto fresh = [&] {
    const std::size_t n = rng() % 20 == 0 ? 40 + rng() % 20 : rng() % 8;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pick(words));
    return out;
  };
  const auto render = [&](const std::vector<std::string>& ws) {
    std::string s = pick(openings);
    for (std::size_t i = 0; i < ws.size(); ++i) s += (i ? pick(gaps) : "") + ws[i];
    return s + pick(endings);
  };
  std::vector<std::vector<std::string>> said;
  std::vector<PromptSource> out;
  const std::size_t n = rng() % most;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> ws;
    const auto how = rng() % 4;
    if (said.empty() || how == 0) {
      ws = fresh();
    } else {
      ws = said[rng() % said.size()];
      if (how == 2 && !ws.empty()) ws[rng() % ws.size()] = pick(words);
      if (how == 3 && !ws.empty()) ws.erase(ws.begin() + static_cast<std::ptrdiff_t>(rng() % ws.size()));
      if (how == 3 && rng() % 2) ws.push_back(pick(words));
    }
    said.push_back(ws);
    const auto minute = rng() % 5;
    out.push_back({render(ws), "s" + std::to_string(rng() % 4),
                   minute == 0 ? "" : "2026-03-01T10:0" + std::to_string(minute) + ":00.000Z"});
  }
  return out;
}

TEST(PatternsEquivalence, DetectorAndCandidateMatchThePlainGrouping) {
  std::size_t groups_seen = 0;
  std::size_t candidates_seen = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed);
    // Some sets large enough that many groups share each word.
    const auto sources = random_prompts(rng, seed % 4 == 0 ? 400 : 60);
    const auto want = plain_detect(sources);
    ASSERT_EQ(patterns::detect_repeated_instructions(sources), want) << "seed " << seed;
    groups_seen += want.size();
    // The cached form the intake hands over: analysed once, seen by pointer.
    std::vector<patterns::AnalysedPrompt> analysed;
    for (const auto& s : sources) analysed.push_back(patterns::analyse_prompt(s));
    std::vector<const patterns::AnalysedPrompt*> order;
    for (const auto& a : analysed) order.push_back(&a);
    ASSERT_EQ(patterns::detect_repeated_instructions(order), want) << "seed " << seed;
    for (std::size_t k = 0; k < sources.size(); k += sources.size() / 8 + 1) {
      const auto expected = plain_candidate(want, sources[k].text);
      ASSERT_EQ(codify::candidate_for_prompt(order, sources[k].text), expected) << "seed " << seed << " prompt " << k;
      candidates_seen += expected.has_value();
    }
  }
  // The sets are shaped so that both verdicts occur often.
  EXPECT_GT(groups_seen, 200u);
  EXPECT_GT(candidates_seen, 100u);
}

}  // namespace
}  // namespace dadid::daemon
