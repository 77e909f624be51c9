// Appending one repository event with its audit row (one BEGIN IMMEDIATE
// transaction each: event row, insertion number, chain read, hash, audit
// row) against a raw SQLite insert of a row of the same size, one
// transaction each too, measured side by side in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "dadid_testing/temp_dir.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/event_store.hpp"
#include "daemon/store/ledger.hpp"

namespace {

using namespace dadid::daemon;
namespace protocol = dadid::protocol;
using Clock = std::chrono::steady_clock;

protocol::DadidEvent make_event(std::int64_t n) {
  protocol::DadidEvent e;
  e.id = "evt_git_bench_" + std::to_string(n);
  e.kind = protocol::DadidEventKind::kGitCommit;
  e.occurred_at = "2026-03-01T10:00:00Z";
  e.observed_at = "2026-03-01T10:00:01.000Z";
  e.workspace_root = "/Users/dev/src/app";
  e.repo = "app";
  e.branch = "main";
  e.commit = "0123456789abcdef0123456789abcdef01234567";
  e.summary = "Refactor the ledger pool and tighten the busy time-out handling";
  e.changed_paths = {"daemon/store/sqlite/pool.cpp", "daemon/store/sqlite/pool.hpp", "daemon/store/tests/pool_test.cpp"};
  return e;
}

void BM_EventWithAuditVersusRawInsert(benchmark::State& state) {
  dadid::testing::TempDir dir;
  auto pool = store::open_ledger(dir / "ledger.sqlite");
  if (!pool) {
    state.SkipWithError(pool.error().display().c_str());
    return;
  }
  {
    auto conn = pool->acquire();
    if (!conn || !(*conn)->exec_script("CREATE TABLE raw_rows (id TEXT PRIMARY KEY NOT NULL, body TEXT NOT NULL)",
                                       "bench table")) {
      state.SkipWithError("cannot create the raw table");
      return;
    }
  }
  const std::string sample_json = protocol::write_dadid_event(make_event(0));
  // The raw row carries as many bytes as the event and audit rows together.
  const std::string raw_body(sample_json.size() * 2 + 256, 'x');

  std::int64_t n = 0;
  Clock::duration stored{};
  Clock::duration raw{};
  for (auto _ : state) {
    ++n;
    const auto event = make_event(n);
    const std::string json = protocol::write_dadid_event(event);
    const auto t0 = Clock::now();
    auto appended = pool->with_transaction([&](store::Connection& tx) -> Result<void> {
      if (auto r = store::EventStore::insert_event_row_with_sync_mode(tx, event, json, false); !r) return r;
      store::AuditRecord audit;
      audit.id = "aud_bench_" + std::to_string(n);
      audit.occurred_at = event.observed_at;
      audit.actor = "system";
      audit.action = store::AuditAction::kPolicyApplied;
      audit.target_id = event.id;
      auto a = store::AuditStore::append_with_id(tx, std::move(audit));
      if (!a) return fail(a.error());
      return {};
    });
    const auto t1 = Clock::now();
    auto inserted = pool->with_transaction([&](store::Connection& tx) -> Result<void> {
      auto st = tx.prepare("INSERT INTO raw_rows (id, body) VALUES (?, ?)", "raw insert");
      if (!st) return fail(st.error());
      if (auto b = st->bind_all(event.id, raw_body); !b) return b;
      return st->run();
    });
    const auto t2 = Clock::now();
    if (!appended || !inserted) {
      state.SkipWithError(!appended ? appended.error().display().c_str() : inserted.error().display().c_str());
      return;
    }
    stored += t1 - t0;
    raw += t2 - t1;
  }
  const double stored_s = std::chrono::duration<double>(stored).count();
  const double raw_s = std::chrono::duration<double>(raw).count();
  if (stored_s > 0 && raw_s > 0) {
    const double event_rate = static_cast<double>(n) / stored_s;
    const double raw_rate = static_cast<double>(n) / raw_s;
    state.counters["events_with_audit_per_s"] = event_rate;
    state.counters["raw_inserts_per_s"] = raw_rate;
    // Share of the raw insert rate the audited append reaches (1.0 = as fast).
    state.counters["event_to_raw_ratio"] = event_rate / raw_rate;
  }
}
BENCHMARK(BM_EventWithAuditVersusRawInsert)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
