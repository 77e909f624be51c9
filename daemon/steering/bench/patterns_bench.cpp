// The repeated-instruction detector as the codify trigger runs it on every
// posted prompt: ~6,000 analysed prompts of 21 sessions, one huge group of
// near-identical instructions and a few hundred prompts seen once.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/steering/codify.hpp"
#include "daemon/steering/patterns.hpp"

namespace {

using dadid::daemon::patterns::AnalysedPrompt;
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

}  // namespace

BENCHMARK(BM_CodifyCandidate_RepeatedSpread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodifyCandidate_UniqueFirst)->Unit(benchmark::kMicrosecond);
