// The repeated-instruction detector as the codify trigger runs it on every
// posted prompt: ~6,000 analysed prompts of 21 sessions, one huge group of
// near-identical instructions and a few hundred prompts seen once. Then the
// same prompts posted one at a time, the grouping worked out afresh or kept
// in the memo.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon/steering/codify.hpp"
#include "daemon/steering/patterns.hpp"

namespace {

using dadid::daemon::patterns::AnalysedPrompt;
using dadid::daemon::patterns::PromptRun;
using dadid::daemon::patterns::PromptSource;

constexpr int kSessions = 21;
constexpr int kRepeated = 5'700;
constexpr int kUnique = 300;

// A prompt seen once: common words plus words of its own, so that it shares
// a little with the others but forms a group by itself.
std::string unique_prompt(int i, std::mt19937& rng) {
  static const std::vector<std::string> common = {"the", "please", "and", "tests", "module", "keep", "with", "for"};
  std::string s = "make sure " + common[rng() % common.size()] + " " + common[rng() % common.size()];
  for (int k = 0; k < 4; ++k) s += " word" + std::to_string(i) + "x" + std::to_string(k);
  return s;
}

std::vector<AnalysedPrompt> make_prompts(bool unique_first) {
  std::mt19937 rng(7);
  std::vector<PromptSource> uniques, repeated;
  for (int i = 0; i < kUnique; ++i) uniques.push_back({unique_prompt(i, rng), "", ""});
  for (int i = 0; i < kRepeated; ++i) {
    repeated.push_back({"please refactor the module and keep the tests green " + std::to_string(i), "", ""});
  }
  std::vector<PromptSource> all;
  if (unique_first) {
    all = uniques;
    all.insert(all.end(), repeated.begin(), repeated.end());
  } else {
    // Spread the unique prompts through the repeated ones.
    std::size_t u = 0;
    for (std::size_t r = 0; r < repeated.size(); ++r) {
      all.push_back(repeated[r]);
      if (r % 19 == 18 && u < uniques.size()) all.push_back(uniques[u++]);
    }
    while (u < uniques.size()) all.push_back(uniques[u++]);
  }
  std::vector<AnalysedPrompt> out;
  out.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto src = all[i];
    src.session_id = "session-" + std::to_string(i * kSessions / all.size());
    src.at = "2026-03-01T10:" + std::to_string(10 + i / 1000) + ":00.000Z";
    out.push_back(dadid::daemon::patterns::analyse_prompt(std::move(src)));
  }
  return out;
}

void run(benchmark::State& state, bool unique_first) {
  const auto analysed = make_prompts(unique_first);
  std::vector<const AnalysedPrompt*> order;
  for (const auto& a : analysed) order.push_back(&a);
  const std::string& newest = order.back()->source.text;
  for (auto _ : state) {
    auto c = dadid::daemon::codify::candidate_for_prompt(order, newest);
    benchmark::DoNotOptimize(c);
  }
  state.counters["prompts"] = static_cast<double>(order.size());
}

void BM_CodifyCandidate_RepeatedSpread(benchmark::State& state) { run(state, false); }
void BM_CodifyCandidate_UniqueFirst(benchmark::State& state) { run(state, true); }

// Which session a posted prompt goes to, and where that leaves the sessions.
enum class Posting {
  kAnyToEnd,     // any session, which then comes last
  kListedOrder,  // any session, the others in a fixed order, it last
  kSameSession,  // the session that posted last
};

using Segment = std::vector<std::shared_ptr<const AnalysedPrompt>>;

// The sessions of `make_prompts(false)`, each list new when it changes; every
// posted prompt takes the place of its session's oldest, so that the sessions
// keep their size however long the run.
void run_posting(benchmark::State& state, Posting posting, bool memo) {
  const auto analysed = make_prompts(false);
  std::vector<Segment> by_session(kSessions);
  for (const auto& a : analysed) {
    const auto session = std::stoi(a.source.session_id.substr(std::string("session-").size()));
    by_session[static_cast<std::size_t>(session)].push_back(std::make_shared<const AnalysedPrompt>(a));
  }
  std::vector<std::shared_ptr<const Segment>> listed;  // the fixed order
  for (auto& s : by_session) listed.push_back(std::make_shared<const Segment>(std::move(s)));
  std::vector<std::size_t> order(kSessions);  // into `listed`, the posting one last
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The posted prompts, reused round: one in 20 seen once, the rest the
  // repeated instruction.
  std::mt19937 rng(3);
  std::vector<std::shared_ptr<const AnalysedPrompt>> posts;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = i % 20 == 19 ? unique_prompt(kUnique + i, rng)
                                          : "please refactor the module and keep the tests green " + std::to_string(i);
    posts.push_back(std::make_shared<const AnalysedPrompt>(
        dadid::daemon::patterns::analyse_prompt({text, "", "2026-03-01T11:00:00.000Z"})));
  }
  dadid::daemon::patterns::GroupingMemo grouping_memo;
  std::size_t posted = 0;
  std::vector<const AnalysedPrompt*> flat;
  std::vector<PromptRun> runs;
  for (auto _ : state) {
    std::size_t current = order.back();
    if (posting != Posting::kSameSession) current = rng() % kSessions;
    Segment grown(listed[current]->begin() + 1, listed[current]->end());
    grown.push_back(posts[posted++ % posts.size()]);
    listed[current] = std::make_shared<const Segment>(std::move(grown));
    if (posting == Posting::kAnyToEnd) {
      std::erase(order, current);
      order.push_back(current);
    } else if (posting == Posting::kListedOrder) {
      for (std::size_t i = 0, k = 0; i < listed.size(); ++i) {
        if (i != current) order[k++] = i;
      }
      order.back() = current;
    }
    flat.clear();
    for (const auto i : order) {
      for (const auto& p : *listed[i]) flat.push_back(p.get());
    }
    const std::string& newest = flat.back()->source.text;
    if (memo) {
      runs.clear();
      std::span<const AnalysedPrompt* const> rest = flat;
      for (const auto i : order) {
        runs.push_back({listed[i], rest.first(listed[i]->size())});
        rest = rest.subspan(listed[i]->size());
      }
      auto c = dadid::daemon::codify::first_restated(grouping_memo.detect(runs), newest);
      benchmark::DoNotOptimize(c);
    } else {
      auto c = dadid::daemon::codify::candidate_for_prompt(flat, newest);
      benchmark::DoNotOptimize(c);
    }
  }
  state.counters["prompts"] = static_cast<double>(flat.size());
}

void BM_Posting_AnyToEnd_Plain(benchmark::State& state) { run_posting(state, Posting::kAnyToEnd, false); }
void BM_Posting_AnyToEnd_Memo(benchmark::State& state) { run_posting(state, Posting::kAnyToEnd, true); }
void BM_Posting_ListedOrder_Plain(benchmark::State& state) { run_posting(state, Posting::kListedOrder, false); }
void BM_Posting_ListedOrder_Memo(benchmark::State& state) { run_posting(state, Posting::kListedOrder, true); }
void BM_Posting_SameSession_Plain(benchmark::State& state) { run_posting(state, Posting::kSameSession, false); }
void BM_Posting_SameSession_Memo(benchmark::State& state) { run_posting(state, Posting::kSameSession, true); }

}  // namespace

BENCHMARK(BM_Posting_AnyToEnd_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Posting_AnyToEnd_Memo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Posting_ListedOrder_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Posting_ListedOrder_Memo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Posting_SameSession_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Posting_SameSession_Memo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodifyCandidate_RepeatedSpread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodifyCandidate_UniqueFirst)->Unit(benchmark::kMicrosecond);
