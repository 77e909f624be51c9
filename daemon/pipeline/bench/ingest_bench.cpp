// Ingest of one git_commit event through the default pipeline (eight rules,
// stub memory) against the raw append of the same event with its audit row
// (one BEGIN IMMEDIATE each, as the event-append benchmark does), measured
// side by side in the same run, on one thread and on eight.
//
// Two events: one that no built-in rule matches (the pipeline's own cost on
// top of the append), and one that the hook sanitizer rule matches (a memory
// call and, when a card comes out, a second transaction for it).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/memory/stub_provider.hpp"
#include "daemon/pipeline/default_pipeline.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kPerThread = 25;

protocol::DadidEvent make_event(const std::string& id, bool rule_matches) {
  protocol::DadidEvent e;
  e.id = id;
  e.kind = protocol::DadidEventKind::kGitCommit;
  e.occurred_at = "2026-03-01T10:00:00Z";
  e.observed_at = "2026-03-01T10:00:01.000Z";
  e.workspace_root = "/Users/dev/src/app";
  e.repo = rule_matches ? "vivuzedirivu-integrations" : "app";
  e.branch = "main";
  e.commit = id;  // distinct commits: distinct dedupe keys, so every card is stored
  e.summary = "Refactor the ledger pool and tighten the busy time-out handling";
  e.changed_paths = {"daemon/store/sqlite/pool.cpp", "daemon/store/sqlite/pool.hpp", "daemon/store/tests/pool_test.cpp"};
  if (rule_matches) e.changed_paths.push_back("packages/cli/src/commands/setup/hooks/sanitize.ts");
  return e;
}

Result<void> raw_append(const store::LedgerPool& pool, const protocol::DadidEvent& event) {
  const std::string json = protocol::write_dadid_event(event);
  return pool.with_transaction([&](store::Connection& tx) -> Result<void> {
    if (auto r = store::EventStore::insert_event_row_with_sync_mode(tx, event, json, false); !r) return r;
    auto audit = pipeline::Pipeline::empty_audit(store::AuditAction::kPolicyApplied, event.id);
    auto a = store::AuditStore::append_with_id(tx, std::move(audit));
    if (!a) return fail(a.error());
    return {};
  });
}

// Runs `work(thread, i)` kPerThread times on each of `threads` threads;
// returns the wall time and whether every call succeeded.
template <class F>
Clock::duration run_threads(int threads, F work, std::atomic<bool>& ok) {
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!work(t, i)) ok = false;
      }
    });
  }
  for (auto& th : pool) th.join();
  return Clock::now() - t0;
}

void BM_IngestVersusRawAppend(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool rule_matches = state.range(1) != 0;
  dadid::testing::TempDir dir;
  auto pool = store::open_ledger(dir / "ledger.sqlite");
  if (!pool) {
    state.SkipWithError(pool.error().display().c_str());
    return;
  }
  auto pipe = pipeline::build_default_pipeline_with_memory(*pool, std::make_shared<memory::StubMemoryProvider>(),
                                                           nullptr);
  if (!pipe) {
    state.SkipWithError(pipe.error().display().c_str());
    return;
  }
  std::int64_t round = 0;
  std::int64_t cards = 0;
  std::atomic<bool> ok{true};
  Clock::duration ingested{};
  Clock::duration raw{};
  for (auto _ : state) {
    ++round;
    auto id = [&](const char* tag, int t, int i) {
      return std::string(tag) + std::to_string(round) + "_" + std::to_string(t) + "_" + std::to_string(i);
    };
    std::atomic<std::int64_t> round_cards{0};
    ingested += run_threads(threads, [&](int t, int i) {
      auto r = (*pipe)->ingest_event(make_event(id("evt_pipe_", t, i), rule_matches));
      if (r) round_cards += static_cast<std::int64_t>(r->size());
      return r.has_value();
    }, ok);
    cards += round_cards;
    raw += run_threads(threads, [&](int t, int i) {
      return raw_append(*pool, make_event(id("evt_raw_", t, i), rule_matches)).has_value();
    }, ok);
    if (!ok) {
      state.SkipWithError("an ingest or append failed");
      return;
    }
  }
  const double events = static_cast<double>(round * threads * kPerThread);
  const double ingest_s = std::chrono::duration<double>(ingested).count();
  const double raw_s = std::chrono::duration<double>(raw).count();
  if (ingest_s > 0 && raw_s > 0) {
    state.counters["ingest_per_s"] = events / ingest_s;
    state.counters["raw_append_per_s"] = events / raw_s;
    // Share of the raw append rate the full ingest reaches (1.0 = as fast).
    state.counters["ingest_to_raw_ratio"] = raw_s / ingest_s;
    state.counters["cards_per_event"] = static_cast<double>(cards) / events;
  }
}
BENCHMARK(BM_IngestVersusRawAppend)
    ->ArgNames({"threads", "rule_matches"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
