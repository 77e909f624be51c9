// The repeated-instruction detector and the codify candidate against a plain
// rendering of the grouping: each prompt compared word set with word set
// against every group's first member in turn, the shortest member naming the
// group. Many random prompt sets over a small vocabulary, so that groups,
// near misses at both thresholds, duplicates, prompts that cannot be a rule,
// non-ASCII text and ties in length all occur. Then the memo that groups
// again only what changed since its last call, against the detector.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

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

// A session's prompts as the intake hands them over: one immutable list per
// version, the analysed prompts shared between versions.
using Segment = std::vector<std::shared_ptr<const patterns::AnalysedPrompt>>;
using SegmentPtr = std::shared_ptr<const Segment>;

// The runs of `segments` for the memo; `order` holds what the runs point into.
std::vector<patterns::PromptRun> runs_of(const std::vector<SegmentPtr>& segments,
                                         std::vector<std::vector<const patterns::AnalysedPrompt*>>& order) {
  order.assign(segments.size(), {});
  std::vector<patterns::PromptRun> runs;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (const auto& p : *segments[i]) order[i].push_back(p.get());
    runs.push_back({segments[i], order[i]});
  }
  return runs;
}

std::vector<RepeatedInstruction> detect_flat(const std::vector<SegmentPtr>& segments) {
  std::vector<const patterns::AnalysedPrompt*> flat;
  for (const auto& s : segments) {
    for (const auto& p : *s) flat.push_back(p.get());
  }
  return patterns::detect_repeated_instructions(flat);
}

// One memo through many calls, each after a random edit of the session list
// of the kind the intake makes (a session gains prompts and comes last) and
// of every other kind (lists dropped, inserted, moved, replaced, emptied);
// with one grouping, which each call takes from where the last left it, and
// with several, which a call takes up after others have moved on.
TEST(PatternsEquivalence, MemoMatchesTheDetectorThroughRandomEdits) {
  std::size_t groups_seen = 0;
  for (std::uint32_t seed = 0; seed < 90; ++seed) {
    const std::size_t groupings = std::array<std::size_t, 3>{1, 3, patterns::GroupingMemo::kMaxGroupings}[seed % 3];
    std::mt19937 rng(seed);
    std::vector<PromptSource> pool;
    std::size_t next = 0;
    const auto fresh_prompt = [&](std::size_t session) {
      while (next >= pool.size()) {
        pool = random_prompts(rng, 300);
        next = 0;
      }
      auto src = pool[next++];
      // Mostly the session's own id; some the pool's, a few ids shared.
      if (rng() % 3 != 0) src.session_id = "seg" + std::to_string(session);
      return std::make_shared<const patterns::AnalysedPrompt>(patterns::analyse_prompt(std::move(src)));
    };
    std::size_t sessions_made = 0;
    const auto new_segment = [&](std::size_t most) {
      const std::size_t session = sessions_made++;
      Segment s;
      for (std::size_t n = rng() % (most + 1); n > 0; --n) s.push_back(fresh_prompt(session));
      return std::make_shared<const Segment>(std::move(s));
    };
    const auto grown = [&](const SegmentPtr& old, std::size_t session) {
      Segment s = *old;
      for (std::size_t n = 1 + rng() % 3; n > 0; --n) s.push_back(fresh_prompt(session));
      return std::make_shared<const Segment>(std::move(s));
    };

    patterns::GroupingMemo memo(groupings);
    std::vector<SegmentPtr> segments;
    std::vector<SegmentPtr> dropped;  // earlier segments that may come back, same owner
    for (std::size_t i = 0, n = 1 + rng() % 8; i < n; ++i) segments.push_back(new_segment(20));
    for (int step = 0; step < 120; ++step) {
      const auto pick = [&] { return rng() % segments.size(); };
      const auto how = rng() % 12;
      if (segments.empty() || how == 0) {
        // A wholly new list.
        for (auto& s : segments) dropped.push_back(s);
        segments.clear();
        for (std::size_t i = 0, n = rng() % 8; i < n; ++i) segments.push_back(new_segment(20));
      } else if (how <= 4) {
        // The intake's edit: a session gains prompts and comes last.
        const auto i = pick();
        auto s = grown(segments[i], i);
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
        segments.push_back(std::move(s));
      } else if (how == 5) {
        // Gains prompts in place.
        const auto i = pick();
        segments[i] = grown(segments[i], i);
      } else if (how == 6) {
        // Unchanged, moved to the end.
        const auto i = pick();
        auto s = segments[i];
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
        segments.push_back(std::move(s));
      } else if (how == 7) {
        const auto i = pick();
        dropped.push_back(segments[i]);
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (how == 8) {
        // A new session, maybe without prompts, anywhere.
        const auto at = rng() % (segments.size() + 1);
        segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at), new_segment(rng() % 2 ? 0 : 10));
      } else if (how == 9 && !dropped.empty()) {
        // One seen before comes back somewhere else.
        const auto at = rng() % (segments.size() + 1);
        segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at), dropped[rng() % dropped.size()]);
      } else if (how == 10) {
        // The tail goes.
        segments.resize(pick());
      }
      // else: the same list again.
      std::vector<std::vector<const patterns::AnalysedPrompt*>> order;
      const auto runs = runs_of(segments, order);
      const auto want = detect_flat(segments);
      ASSERT_EQ(memo.detect(runs), want) << "seed " << seed << " step " << step << " groupings " << groupings;
      groups_seen += want.size();
    }
  }
  // The edits leave groups that span several sessions to be taken apart.
  EXPECT_GT(groups_seen, 3000u);
}

// A call that finds one grouping in use takes the next, and one that finds
// every grouping in use works its answer out afresh. The memo lets go of the
// runs it no longer sees while it holds a grouping, so a run whose last owner
// it is can make another call from there: each round goes one grouping
// deeper, the first call of a round on the first grouping, until the last
// round's deepest call finds them all in use.
TEST(PatternsEquivalence, CallsThatOverlapTakeTheNextGroupingThenAnswerAfresh) {
  constexpr std::size_t kGroupings = 3;
  std::mt19937 rng(11);
  std::vector<PromptSource> sources;
  while (sources.size() < 60) sources = random_prompts(rng, 200);
  std::vector<std::shared_ptr<const patterns::AnalysedPrompt>> analysed;
  for (const auto& s : sources) {
    analysed.push_back(std::make_shared<const patterns::AnalysedPrompt>(patterns::analyse_prompt(s)));
  }
  const auto segment_of = [&](std::size_t from, std::size_t to) {
    return std::make_shared<const Segment>(analysed.begin() + static_cast<std::ptrdiff_t>(from),
                                           analysed.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const std::vector<SegmentPtr> others = {segment_of(0, 20), segment_of(20, sources.size())};

  patterns::GroupingMemo memo(kGroupings);
  std::optional<std::vector<RepeatedInstruction>> meanwhile;
  // What letting go of the run each grouping holds does.
  std::array<std::shared_ptr<std::function<void()>>, kGroupings> on_drop;
  std::size_t calls = 0;
  std::function<void(std::size_t, std::size_t)> call = [&](std::size_t depth, std::size_t deepest) {
    ++calls;
    if (depth == kGroupings) {
      std::vector<std::vector<const patterns::AnalysedPrompt*>> order;
      meanwhile = memo.detect(runs_of(others, order));
      return;
    }
    auto then = std::make_shared<std::function<void()>>();
    const auto from = 10 * depth + calls % 7;
    std::vector<SegmentPtr> segments = {
        SegmentPtr(new Segment(analysed.begin() + static_cast<std::ptrdiff_t>(from), analysed.end()),
                   [then](const Segment* s) {
                     if (*then) std::thread(*then).join();
                     delete s;
                   }),
        segment_of(0, 10)};
    // This call lets go of what its grouping held before, and that goes a
    // grouping deeper.
    if (on_drop[depth] && depth < deepest) *on_drop[depth] = [&call, depth, deepest] { call(depth + 1, deepest); };
    on_drop[depth] = then;
    std::vector<std::vector<const patterns::AnalysedPrompt*>> order;
    const auto runs = runs_of(segments, order);
    const auto want = detect_flat(segments);
    EXPECT_EQ(memo.detect(runs), want) << "depth " << depth << " of " << deepest;
  };
  for (std::size_t deepest = 0; deepest <= kGroupings; ++deepest) {
    ASSERT_FALSE(meanwhile);
    call(0, deepest);
  }
  // Every round reached its deepest grouping; the last one found them all in use.
  EXPECT_EQ(calls, (kGroupings + 1) * (kGroupings + 2) / 2);
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(*meanwhile, detect_flat(others));
  EXPECT_FALSE(meanwhile->empty());
}

}  // namespace
}  // namespace dadid::daemon
