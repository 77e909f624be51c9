// What this machine's disk and scheduler allow a group commit at best, to
// read the intake's latency figures against (see group_commit_floor.hpp):
// 64 clients in a closed loop for ten seconds. The intake load bench runs
// the same floor in its own run.

#include <benchmark/benchmark.h>

#include <chrono>

#include "dadid_testing/temp_dir.hpp"
#include "group_commit_floor.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr auto kDuration = 10s;

void BM_GroupCommitFloor(benchmark::State& state) {
  dadid::testing::TempDir dir;
  for (auto _ : state) {
    const auto floor_run = dadid::bench::group_commit_floor(dir.path(), kClients, kDuration);
    if (!floor_run.error.empty()) {
      state.SkipWithError(floor_run.error.c_str());
      break;
    }
    state.counters["requests_per_s"] = floor_run.requests_per_s;
    state.counters["p50_ms"] = floor_run.p50_ms;
    state.counters["p99_ms"] = floor_run.p99_ms;
    state.counters["max_ms"] = floor_run.max_ms;
    state.counters["sync_p50_ms"] = floor_run.sync_p50_ms;
    state.counters["sync_p99_ms"] = floor_run.sync_p99_ms;
    state.counters["mean_batch"] = floor_run.mean_batch;
  }
}

BENCHMARK(BM_GroupCommitFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
