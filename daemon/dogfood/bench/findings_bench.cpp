// The findings test on a long summary that keeps it busiest: a negation up
// front, then nothing but "but " (every occurrence a whole word, no problem
// word after any of them). 8 KiB against 4 KiB in the same run, interleaved;
// a linear test gives a ratio near 2, a rescan per occurrence near 4.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "dadid_testing/percentile.hpp"
#include "daemon/dogfood/worktree_project.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using dadid::testing::percentile;

std::string summary(std::size_t bytes) {
  std::string text = "no issues found ";
  while (text.size() + 4 <= bytes) text += "but ";
  return text;
}

// Nanoseconds per call over a batch.
double time_batch(const std::string& text, int calls) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    benchmark::DoNotOptimize(dadid::daemon::dogfood::reports_findings(text));
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

void BM_FindingsTestLongSummary(benchmark::State& state) {
  const std::string small = summary(4096);
  const std::string large = summary(8192);
  if (dadid::daemon::dogfood::reports_findings(large)) state.SkipWithError("the summary must report no findings");
  for (auto _ : state) {
    std::vector<double> small_ns;
    std::vector<double> large_ns;
    for (int round = 0; round < 200; ++round) {
      small_ns.push_back(time_batch(small, 50));
      large_ns.push_back(time_batch(large, 50));
    }
    state.counters["p50_4k_ns"] = percentile(small_ns, 0.50);
    state.counters["p50_8k_ns"] = percentile(large_ns, 0.50);
    state.counters["p99_4k_ns"] = percentile(small_ns, 0.99);
    state.counters["p99_8k_ns"] = percentile(large_ns, 0.99);
    state.counters["ratio_8k_to_4k_p50"] = percentile(large_ns, 0.50) / percentile(small_ns, 0.50);
  }
}
BENCHMARK(BM_FindingsTestLongSummary)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
