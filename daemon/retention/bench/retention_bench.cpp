// One retention pass over 100,000 old events, guidance and feedback rows
// each, against plain unguarded DELETEs of the same rows on a copy of the
// same ledger (children first, so foreign keys let them through). The
// ratio is the cost of the reference guards that keep a pass from failing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "daemon/retention/retention.hpp"
#include "daemon/store/ledger.hpp"
#include "daemon/store/retention_store.hpp"
#include "daemon/store/sqlite/sqlite.hpp"
#include "dadid_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dadid::daemon;

// Rows per table, so a complete pass over the three tables deletes 3 * 100,000 = 300,000 rows.
// Both benchmarks check for that sum.
constexpr int kRows = 100'000;

// Aborts rather than skipping the run, because a time measured over a failed or partial delete
// would spoil the comparison.
void die(const std::string& what) {
  std::cerr << what << "\n";
  std::abort();
}

// Created on first use and shared by the seed and its copies, so the seed survives from one
// benchmark to the next.
dadid::testing::TempDir& scratch() {
  static dadid::testing::TempDir dir;
  return dir;
}

void exec(store::Connection& conn, const std::string& sql) {
  if (auto r = conn.exec_script(sql, "bench"); !r) die(r.error().display());
}

// The prepared ledger, built once: every event has one guidance card and
// every card one feedback row, all two years old.
const fs::path& seeded_ledger() {
  // The lambda runs once per process. Its first call comes through fresh_copy() while timing is
  // paused, so seeding is not measured.
  static const fs::path path = [] {
    auto p = scratch() / "seed.sqlite";
    if (!store::open_ledger(p)) die("fixture ledger failed");
    auto conn = store::Connection::open(p);
    if (!conn) die(conn.error().display());
    const std::string n = std::to_string(kRows);
    // One transaction around the three inserts, parents before children: guidance 'g7' refers to
    // event 'e7', and feedback 'f7' to 'g7'.
    exec(**conn, "BEGIN");
    // The recursive query counts i from 1 to kRows and yields one row for each, 'e1' to 'e100000',
    // without a round trip per row.
    exec(**conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") INSERT INTO events (id, kind, occurred_at, observed_at, workspace_root, repo, branch, summary, "
                     "raw_json) SELECT 'e' || i, 'manual', '2020-01-01T00:00:00.000Z', '2020-01-01T00:00:00.000Z', "
                     "'/w', 'r', 'main', 's', '{}' FROM n");
    exec(**conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") INSERT INTO guidance (id, event_id, created_at, dedupe_key, rule_id, category, confidence, "
                     "title, raw_json) SELECT 'g' || i, 'e' || i, '2020-01-01T00:00:00.000Z', 'k' || i, 'r', 'c', "
                     "'high', 't', '{}' FROM n");
    exec(**conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                     ") INSERT INTO feedback (id, guidance_id, label, created_at, raw_json) SELECT 'f' || i, 'g' || "
                     "i, 'useful', '2020-01-01T00:00:00.000Z', '{}' FROM n");
    exec(**conn, "COMMIT");
    return p;
  }();
  return path;
}

// Gives each iteration a full ledger again, since the previous one emptied it. The -wal and -shm
// files go too: SQLite could otherwise apply a leftover log to the new copy. Removing a file that
// does not exist is no error, but copy_file would throw if the old copy were still there.
fs::path fresh_copy() {
  const auto copy = scratch() / "copy.sqlite";
  fs::remove(copy);
  fs::remove(scratch() / "copy.sqlite-wal");
  fs::remove(scratch() / "copy.sqlite-shm");
  fs::copy_file(seeded_ledger(), copy);
  return copy;
}

void BM_RetentionPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = store::LedgerPool::create(fresh_copy());
    state.ResumeTiming();
    auto pruned = retention::prune_once(pool, 30);
    if (!pruned || *pruned != 3u * kRows) die("retention pass did not delete every row");
  }
}
BENCHMARK(BM_RetentionPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainDeletes(benchmark::State& state) {
  // This is SQL text, not a timestamp: SQLite works out the cutoff when a statement runs.
  const std::string cutoff = store::retention::cutoff_expr(30);
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = store::LedgerPool::create(fresh_copy());
    state.ResumeTiming();
    std::uint64_t total = 0;
    for (const auto& [table, column] : {std::pair{"feedback", "created_at"}, {"guidance", "created_at"},
                                        {"events", "occurred_at"}}) {
      auto n = store::retention::delete_where(
          pool, std::string("DELETE FROM ") + table + " WHERE " + column + " < " + cutoff, table);
      if (!n) die(n.error().display());
      total += *n;
    }
    // The same total as in the guarded pass, so the two times cover equal work.
    if (total != 3u * kRows) die("plain deletes did not delete every row");
  }
}
BENCHMARK(BM_PlainDeletes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
